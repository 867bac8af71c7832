// The thread registry, thread start-up through the trampoline, priorities, semaphores,
// and the unrecoverable-error exit.
#include "u9min/threads/threads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace {
// Guards the registry list and the records' `next` and `refs`. Held only for short list
// operations and the priority system calls. Constant-initialised, so usable during static
// initialisation.
u9_mutex g_registry_lock;
}  // namespace

// One record per registered thread. Library threads' records are shared by the thread
// (until it ends) and the creator's handle (until join or detach); `refs` counts both.
struct u9_thread_record {
  pthread_t thread{};           // written before the handle is handed out; read by join/detach
  uint32_t id = 0;              // kernel thread id (tid)
  uintptr_t stack_top = 0;      // the trampoline's frame
  uintptr_t stack_limit = 0;    // lowest address the thread may use
  bool joinable = false;        // false for the registered main thread
  std::atomic<bool> live{false};     // in the registry list
  u9_thread_record* next GUARDED_BY(g_registry_lock) = nullptr;
  int refs GUARDED_BY(g_registry_lock) = 0;
};

namespace {

u9_thread_record* g_registry GUARDED_BY(g_registry_lock) = nullptr;  // newest first

thread_local u9_thread_record* t_current = nullptr;

// The main thread's record lives for the whole process so that a stale current-thread
// pointer never dangles.
u9_thread_record g_main_record;

uint32_t kernel_thread_id() { return uint32_t(::gettid()); }

void link_record(u9_thread_record* record) REQUIRES(g_registry_lock) {
  record->next = g_registry;
  g_registry = record;
  record->live = true;
}

void unlink_record(u9_thread_record* record) REQUIRES(g_registry_lock) {
  for (u9_thread_record** at = &g_registry; *at; at = &(*at)->next) {
    if (*at == record) {
      *at = record->next;
      break;
    }
  }
  record->next = nullptr;
  record->live = false;
}

bool is_registered(u9_thread_record* record) REQUIRES(g_registry_lock) {
  for (u9_thread_record* r = g_registry; r; r = r->next)
    if (r == record) return true;
  return false;
}

void release_record(u9_thread_record* record) {
  bool last;
  {
    u9_lock_guard hold(g_registry_lock);
    last = --record->refs == 0;
  }
  if (last) delete record;
}

[[noreturn]] void unrecoverable_error(const u9_err& error) {
  u9_error_position where = error_position();
  char caption[200];
  if (where.file)
    format_to_buffer(caption, sizeof caption, "Unrecoverable error at %s:%d", where.file,
                     where.line);
  else
    format_to_buffer(caption, sizeof caption, "Unrecoverable error");
  // No window system: the caption and the message go to standard error. Nothing is saved.
  u9_string report;
  format_to_string(report, "%s\n%s\n", caption, error.what());
  size_t left = report.length();
  const char* at = report.c_str();
  while (left > 0) {
    ssize_t put = ::write(STDERR_FILENO, at, left);
    if (put <= 0) break;
    at += put;
    left -= size_t(put);
  }
  std::_Exit(255);
}

struct start_block {
  u9_thread_entry entry;
  uint32_t stack_size;
  void* argument;
  u9_thread_record* record;
  u9_semaphore started;
};

void* trampoline(void* raw) {
  start_block* block = static_cast<start_block*>(raw);
  u9_thread_entry entry = block->entry;
  void* argument = block->argument;
  u9_thread_record* record = block->record;
  uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  {
    u9_lock_guard hold(g_registry_lock);
    record->id = kernel_thread_id();
    record->stack_top = top;
    uint32_t usable = block->stack_size > 200 ? block->stack_size - 200 : 0;
    record->stack_limit = top - usable;
    link_record(record);
  }
  t_current = record;
  block->started.release();  // the creator continues; `block` is not touched again

  try {
    entry(argument);
  } catch (const u9_exit_thread_exception&) {
    // ends the thread like a return
  } catch (const u9_err& error) {
    unrecoverable_error(error);
  }

  t_current = nullptr;
  bool last;
  {
    u9_lock_guard hold(g_registry_lock);
    unlink_record(record);
    last = --record->refs == 0;
  }
  if (last) delete record;
  return nullptr;
}

// The OS stack the thread really gets. The requested size is a floor: glibc's name look-up
// and sanitizer-instrumented frames need far more than the sizes the callers ask for.
size_t os_stack_size(uint32_t requested) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kFloor = size_t(8) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr size_t kFloor = size_t(8) << 20;
#else
  constexpr size_t kFloor = size_t(1) << 20;
#endif
#else
  constexpr size_t kFloor = size_t(1) << 20;
#endif
  return std::max<size_t>({size_t(requested), kFloor, size_t(PTHREAD_STACK_MIN)});
}

}  // namespace

u9_thread_handle start_thread(u9_thread_entry entry, uint32_t stack_size, void* argument) {
  auto* record = new u9_thread_record;
  record->joinable = true;
  {
    u9_lock_guard hold(g_registry_lock);  // not yet shared: for the analysis only
    record->refs = 2;  // the thread and the creator's handle
  }
  start_block block{entry, stack_size, argument, record, {}};

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete record;
    return nullptr;
  }
  pthread_attr_setstacksize(&attributes, os_stack_size(stack_size));
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, trampoline, &block);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete record;
    return nullptr;
  }
  record->thread = thread;
  block.started.wait(0);  // the thread is registered when this returns
  return record;
}

void u9_join_thread(u9_thread_handle handle) {
  if (!handle) return;
  if (!handle->joinable) return;
  if (pthread_equal(handle->thread, pthread_self()))
    pthread_detach(handle->thread);  // joining oneself would never return
  else
    pthread_join(handle->thread, nullptr);
  release_record(handle);
}

void u9_detach_thread(u9_thread_handle handle) {
  if (!handle || !handle->joinable) return;
  pthread_detach(handle->thread);
  release_record(handle);
}

void exit_thread() { throw u9_exit_thread_exception(0); }

bool set_thread_priority(u9_thread_handle handle, int level) {
  // Nice values for levels 0..3, highest first; level 4 is the idle policy.
  static const int kNice[4] = {-10, 0, 5, 10};
  if (!handle || level < 0 || level > 4) return false;
  u9_lock_guard hold(g_registry_lock);
  if (!is_registered(handle)) return false;
  pid_t tid = pid_t(handle->id);
  sched_param param{};
  param.sched_priority = 0;
  if (level == 4) return sched_setscheduler(tid, SCHED_IDLE, &param) == 0;
  int policy = sched_getscheduler(tid);
  if (policy == SCHED_IDLE && sched_setscheduler(tid, SCHED_OTHER, &param) != 0) return false;
  // Raising above the current priority may be refused without privileges: best effort.
  return setpriority(PRIO_PROCESS, id_t(tid), kNice[level]) == 0;
}

u9_thread_handle current_thread() {
  u9_thread_record* record = t_current;
  return record && record->live ? record : nullptr;
}

int registered_thread_count() {
  u9_lock_guard hold(g_registry_lock);
  int count = 0;
  for (u9_thread_record* r = g_registry; r; r = r->next) ++count;
  return count;
}

uint32_t u9_thread_id(u9_thread_handle handle) { return handle ? handle->id : 0; }

namespace {

// Registers the calling thread as the main thread (threads module, level 1).
void register_main_thread() {
  if (current_thread()) return;
  u9_lock_guard hold(g_registry_lock);
  if (g_main_record.live) return;  // another thread already holds the main record
  g_main_record.thread = pthread_self();
  g_main_record.id = kernel_thread_id();
  g_main_record.stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  g_main_record.joinable = false;
  link_record(&g_main_record);
  t_current = &g_main_record;
}

void unregister_main_thread() {
  u9_lock_guard hold(g_registry_lock);
  if (g_main_record.live) unlink_record(&g_main_record);
}

}  // namespace

bool u9_semaphore::wait(uint32_t timeout_ms) {
  if (timeout_ms == 0) {
    sem_.acquire();
    return true;
  }
  return sem_.try_acquire_for(std::chrono::milliseconds(timeout_ms));
}

void u9_semaphore::release() { sem_.release(); }

// ---- Library modules ----------------------------------------------------------------

namespace {

u9_module* g_modules = nullptr;  // head of the module list; changed during static init only
std::atomic<bool> g_started{false};

// Registers the main thread so that threads started from level 2 on find the registry.
class threads_module : public u9_module {
 public:
  int level() const override { return 1; }
  void start() override { register_main_thread(); }
  void stop() override { unregister_main_thread(); }
};

// The socket layer needs no start-up on Linux; what it must prevent is a write on a
// broken connection killing the process. Sends use MSG_NOSIGNAL; ignoring SIGPIPE covers
// every other write. The previous disposition comes back at stop.
class sockets_module : public u9_module {
 public:
  int level() const override { return 9; }
  void start() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
  }
  void stop() override {
    if (saved_) sigaction(SIGPIPE, &previous_, nullptr);
    saved_ = false;
  }

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};

// Both live in this file so that linking library_start always brings them in.
threads_module g_threads_module;
sockets_module g_sockets_module;

}  // namespace

u9_module::u9_module() {
  next_ = g_modules;
  g_modules = this;
}

u9_module::~u9_module() {
  for (u9_module** at = &g_modules; *at; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

void library_start() {
  for (int level = 0; level <= 9; ++level) {
    for (u9_module* m = g_modules; m; m = m->next_)
      if (m->level() == level) m->start();
    if (level == 0) g_started = true;
  }
}

void library_stop() {
  for (int level = 9; level >= 0; --level) {
    for (u9_module* m = g_modules; m; m = m->next_)
      if (m->level() == level) m->stop();
  }
  g_started = false;
}

bool library_started() { return g_started; }
