// The one wait-until of the tests: for state that other threads or processes change without
// a notification the test could wait on.
#pragma once

#include <chrono>
#include <functional>

namespace support {

// Polls `done` with a short sleep between tries until it holds (true) or `limit` has passed
// (then `done`'s last answer, asked once more after the limit).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace support
