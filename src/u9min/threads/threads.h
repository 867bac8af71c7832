// The runtime floor: library modules started by level, the thread registry, locks,
// semaphores, and the client clock (milliseconds since the program started).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <semaphore>

#include "u9min/threads/thread_annotations.h"

// A static object that links itself into the module list at construction (head first, so
// the list runs in reverse order of construction) and is started by level 0..9.
class u9_module {
 public:
  u9_module();
  u9_module(const u9_module&) = delete;
  u9_module& operator=(const u9_module&) = delete;
  virtual ~u9_module();
  virtual int level() const { return 9; }
  virtual void start() {}
  virtual void stop() {}

  u9_module* next_ = nullptr;  // guarded by: construction happens during static init
};

void library_start();  // levels 0..9, each in list order; sets the started flag after level 0
void library_stop();   // levels 9..0; clears the flag
bool library_started();

// A registered library thread. The handle is the registry's identity for the thread; it
// stays valid (joinable) after the thread ends until u9_join_thread or u9_detach_thread.
using u9_thread_handle = struct u9_thread_record*;
using u9_thread_entry = void (*)(void* argument);

// Starts a thread with the given stack size. When it returns the thread is registered.
// Returns null when the OS refuses. A u9_err escaping `entry` ends the process with the
// unrecoverable-error report (exit status 255); u9_exit_thread_exception ends the thread.
u9_thread_handle start_thread(u9_thread_entry entry, uint32_t stack_size, void* argument);
// Waits for the thread to end and releases its handle.
void u9_join_thread(u9_thread_handle handle);
// Releases the handle; the thread ends on its own.
void u9_detach_thread(u9_thread_handle handle);
[[noreturn]] void exit_thread();
// Levels 0 (highest) .. 4 (idle). Level 5+ or an unregistered handle: false, no change.
bool set_thread_priority(u9_thread_handle handle, int level);
// The registry record of the calling thread, null when it is not a library thread.
u9_thread_handle current_thread();
// Number of live registered threads (the main thread included once registered).
int registered_thread_count();
// The kernel thread id of a registered thread (0 for null), for diagnostics and tests.
uint32_t u9_thread_id(u9_thread_handle handle);

// The mutex of the code base: not re-entrant, checked by clang's thread-safety analysis.
// BasicLockable, so std::condition_variable_any waits on it.
class CAPABILITY("mutex") u9_mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// A critical section: re-entrant, one thread may enter it again while it holds it. Used
// only where a holder calls back into code that takes the same lock (a list walked under
// its lock by code that reads the list again).
class CAPABILITY("re-entrant mutex") u9_critical_section {
 public:
  void enter() ACQUIRE() { mutex_.lock(); }
  void leave() RELEASE() { mutex_.unlock(); }
  bool try_enter() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // BasicLockable, for std::unique_lock and std::condition_variable_any.
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a u9_mutex or a critical section for its scope.
class SCOPED_CAPABILITY u9_lock_guard {
 public:
  explicit u9_lock_guard(u9_mutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
  explicit u9_lock_guard(u9_critical_section& cs) ACQUIRE(cs) : cs_(&cs) { cs.enter(); }
  ~u9_lock_guard() RELEASE() {
    if (mutex_) mutex_->unlock();
    if (cs_) cs_->leave();
  }
  u9_lock_guard(const u9_lock_guard&) = delete;
  u9_lock_guard& operator=(const u9_lock_guard&) = delete;

 private:
  u9_mutex* mutex_ = nullptr;
  u9_critical_section* cs_ = nullptr;
};

// Holds a u9_mutex for its scope, with unlock() and lock() in between, as
// std::condition_variable_any needs of its lock.
class SCOPED_CAPABILITY u9_unique_lock {
 public:
  explicit u9_unique_lock(u9_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~u9_unique_lock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  u9_unique_lock(const u9_unique_lock&) = delete;
  u9_unique_lock& operator=(const u9_unique_lock&) = delete;

 private:
  u9_mutex& mutex_;
  bool held_ = true;
};

// Counting semaphore starting at 0.
class u9_semaphore {
 public:
  // timeout_ms 0 waits without limit. True when signalled, false on time-out.
  bool wait(uint32_t timeout_ms);
  void release();

 private:
  std::counting_semaphore<0x7FFFFFFF> sem_{0};
};

// A time value: 32-bit milliseconds since the program started (the client clock).
class u9_time {
 public:
  u9_time() = default;
  explicit u9_time(uint32_t ms) : ms_(ms) {}
  static u9_time current();
  void now() { *this = current(); }
  void advance(uint32_t ms) { ms_ += ms; }
  uint32_t ms() const { return ms_; }
  // Differences and comparisons wrap like the 32-bit tick count they come from.
  int32_t minus(u9_time earlier) const { return int32_t(ms_ - earlier.ms_); }
  bool earlier_than(u9_time o) const { return minus(o) < 0; }
  bool earlier_or_equal(u9_time o) const { return minus(o) <= 0; }
  bool later_than(u9_time o) const { return minus(o) > 0; }
  bool later_or_equal(u9_time o) const { return minus(o) >= 0; }
  // Milliseconds from this value to now.
  uint32_t elapsed_ms() const { return current().ms_ - ms_; }

 private:
  uint32_t ms_ = 0;
};

// The client clock: milliseconds since the program started.
uint32_t client_clock_ms();
// Same origin, microsecond resolution, for byte budgets that need sub-millisecond time.
uint64_t client_clock_us();

void sleep_seconds(uint32_t n);
void sleep_ms(uint32_t n);
uint64_t cycle_counter();

// Allocation that raises "out of memory" (source u9min/memory/malloc4) on failure.
void* u9_alloc(size_t n);
void* u9_realloc(void* block, size_t n);
void u9_free(void* block);
