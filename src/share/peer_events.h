// PeerEvents: what the peer connections tell the rest of the client (the downloads, the
// upload pool, the message sessions). The client core implements it and fans the calls out;
// every operation has a default so a test overrides only what it watches.
// Called on the socket-pool thread (callFailed on the worker task that made the call)
// without the peer connection list's lock held; an implementation must not block for long.
#pragma once

#include <cstdint>

class PeerConnection;
class u9_memory_stream;

class PeerEvents {
 public:
  virtual ~PeerEvents() = default;

  // A hello (0x01), hello answer (0x4C) or ID change (0x4D), given as `opcode`, stored the
  // peer's record: the downloads, the message sessions and the upload pool take it up.
  virtual void peerIdentified(PeerConnection& connection, uint8_t opcode) {}
  // A connection this client made to call a peer could not be made (its address and port
  // are the ones called); it was never listed.
  virtual void callFailed(PeerConnection& connection) {}
  // A listed peer connection ended (it has left the peer connection list).
  virtual void peerClosed(PeerConnection& connection) {}
  // Any other peer message. Returns false to drop the connection, true to keep it; the
  // default logs "Unknown msg from Connection: %d\n" and keeps it.
  virtual bool peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body);
  // The connection took in every message that had arrived (Connection::receivePassDone).
  virtual void receivePassDone(PeerConnection& connection) {}
};
