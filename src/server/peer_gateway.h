// PeerGateway: what the server link asks of the peer connections. The client core
// implements it over its PeerConnectionList, so that the server link knows nothing else of
// the peers. Called on the socket-pool thread (server messages) and the EventLoop thread
// (login), without any of the server link's locks held.
#pragma once

#include <cstdint>

class ClientRecord;

class PeerGateway {
 public:
  virtual ~PeerGateway() = default;
  // A server asks this client to call the peer back (0x35): connect to it.
  virtual void callPeer(const ClientRecord& peer) = 0;
  // The server could not reach a low-ID client for a callback (TCP 0x36, UDP 0x9E). `peer`
  // holds the low ID and the server that said so (its address and TCP port).
  virtual void callbackFailed(const ClientRecord& peer) = 0;
  // This client logged in with a new ID at the server `server_ip`: every identified peer
  // connection learns it (0x4D).
  virtual void clientIdChanged(uint32_t client_id, uint32_t server_ip) = 0;
};
