// ClientIdAllocator: the client IDs the server hands out at login. A client that the server
// could reach at its own address gets that address as its ID (a high ID, above 0xFFFFFF);
// any other gets a low ID in 1..0xFFFFFF that no other logged-in client holds.
//
// Not thread-safe: the server's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

class ClientIdAllocator {
 public:
  static constexpr uint32_t kLowIdMax = 0xFFFFFF;

  // The high ID for an address (network order, first octet in the low byte), or 0 when the
  // address would read as a low ID (its last octet is 0) and so cannot serve as one.
  static uint32_t highId(uint32_t ip) { return ip > kLowIdMax ? ip : 0; }
  static bool isLowId(uint32_t id) { return id <= kLowIdMax; }

  // A low ID no logged-in client holds, or 0 when all 0xFFFFFF are taken.
  uint32_t allocateLow();
  // Gives a low ID back; other values are ignored.
  void release(uint32_t id);
  size_t lowInUse() const { return used_.size(); }

 private:
  std::unordered_set<uint32_t> used_;
  uint32_t next_ = 1;  // where the search for a free low ID starts
};
