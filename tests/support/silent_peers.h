// SilentPeers: peers that take every connection and never say a word, as many a source that
// a server names behaves (its client hangs, or something else listens on its port). Each
// listens on its own loopback address, so that a downloader takes each for another client.
//
// Threads: one thread accepts, reads and discards whatever arrives, and closes a connection
// once its other end has; the counts may be read from any thread. The destructor stops the
// thread and closes every socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace support {

class SilentPeers {
 public:
  // One listener on each address of `ips` (127.x.y.z, network order, first octet in the
  // low byte) at a port the system picks. Throws std::runtime_error when an address is not
  // loopback or nothing can listen on it.
  explicit SilentPeers(const std::vector<uint32_t>& ips);
  ~SilentPeers();
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;

  size_t size() const { return ips_.size(); }
  uint32_t ip(size_t i) const { return ips_[i]; }
  uint16_t port(size_t i) const { return ports_[i]; }

  // Connections accepted so far, over all listeners.
  int accepted() const { return accepted_.load(); }
  // Connections whose other end closed them.
  int closedByPeer() const { return closed_by_peer_.load(); }

 private:
  void run();

  std::vector<uint32_t> ips_;
  std::vector<uint16_t> ports_;
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends the thread
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_peer_{0};
  std::thread thread_;  // depends-on: listeners_, wake_
};

}  // namespace support
