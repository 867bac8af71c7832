// Outputs of the index service that keep what it sends, for tests that drive the service
// without sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "index_service.h"
#include "index_test_util.h"

class FakeSession : public SessionOutput {
 public:
  void send(std::unique_ptr<Packet> packet) override { frames.push_back(frameOf(*packet)); }
  std::vector<Bytes> take() { return std::exchange(frames, {}); }
  std::vector<Bytes> frames;
};

class FakeDatagrams : public DatagramOutput {
 public:
  // Datagrams beyond `accept` are refused, as the server's limiter refuses them.
  bool send(std::unique_ptr<UDPPacket> packet) override {
    if (sent.size() >= accept) return false;
    sent.push_back(datagramOf(*packet));
    to.emplace_back(packet->ip(), packet->port());
    return true;
  }
  size_t accept = SIZE_MAX;
  std::vector<Bytes> sent;
  std::vector<std::pair<uint32_t, uint32_t>> to;
};
