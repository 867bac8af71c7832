// Helpers of the share tests: the shared test support under the names these tests use, a
// sink that records what the client shows, and a peer connection without a socket whose
// queued messages a test reads back.
#pragma once

#include "formats/packet.h"
#include "share/peer_connection.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace share_test {

using support::Bytes;
using support::bytes;
using support::join;
using support::readFile;
using support::ScratchDir;
using support::text;
using support::writeFile;

// Installed for its life; alerts apart from the lines.
class RecordingSink : public support::CaptureSink {
 public:
  explicit RecordingSink(bool verbose = false) : CaptureSink(Options{.verbose = verbose}) {}
};

// A connection to a peer whose queued messages the test reads back; deliver() plays the
// wire: the oldest message leaves and its sender hears of it.
class RecordingPeer : public PeerConnection {
 public:
  RecordingPeer(PeerConnectionList& list, const ClientRecord& peer)
      : PeerConnection(list, peer, peer.clientId(), peer.port()) {}

  // The whole body of each queued message (opcode first), oldest first.
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    while (auto packet = popPacket()) out.push_back(bodyOf(*packet));
    return out;
  }
  std::vector<uint8_t> opcodes() {
    std::vector<uint8_t> out;
    for (const Bytes& b : take()) out.push_back(b[0]);
    return out;
  }
  // The oldest queued message leaves; its body, or nothing when none is queued.
  Bytes deliver() {
    std::unique_ptr<Packet> packet = popPacket();
    if (!packet) return {};
    Bytes body = bodyOf(*packet);
    packet->onSent();
    return body;
  }

 private:
  static Bytes bodyOf(const Packet& packet) {
    return Bytes(packet.body().data(), packet.body().data() + packet.bodyLength());
  }
};

}  // namespace share_test
