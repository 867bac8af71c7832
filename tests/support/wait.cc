/*
 * Polls a condition every 2 milliseconds until it holds or the time limit passes, then asks it
 * once more.
 */
#include "support/wait.h"

#include <thread>

namespace support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace support
