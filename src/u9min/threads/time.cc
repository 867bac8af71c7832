// The client clock and sleeping. The origin is taken while static objects are
// constructed, so every time value counts from the program's start.
#include <thread>

#include "u9min/threads/threads.h"

namespace {

using steady = std::chrono::steady_clock;

steady::time_point program_start() {
  static const steady::time_point start = steady::now();
  return start;
}

// Fixes the origin during static initialisation rather than at the first clock read.
[[maybe_unused]] const steady::time_point g_origin = program_start();

}  // namespace

u9_time u9_time::current() { return u9_time(client_clock_ms()); }

uint32_t client_clock_ms() {
  auto elapsed = steady::now() - program_start();
  // Wraps like the 32-bit tick count it stands for.
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint64_t client_clock_us() {
  auto elapsed = steady::now() - program_start();
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void sleep_seconds(uint32_t n) { std::this_thread::sleep_for(std::chrono::seconds(n)); }

void sleep_ms(uint32_t n) { std::this_thread::sleep_for(std::chrono::milliseconds(n)); }

uint64_t cycle_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return uint64_t(steady::now().time_since_epoch().count());
#endif
}
