#include "core/command_runner.h"

#include <exception>
#include <memory>
#include <utility>

#include "u9min/threads/error.h"

namespace {

// What runAndWait() waits on: set when the job carrying it has gone, run or dropped.
struct Completion {
  u9_mutex lock;
  std::condition_variable_any changed;  // with lock: done was set
  bool done GUARDED_BY(lock) = false;
  bool ran GUARDED_BY(lock) = false;
};

// Held by the queued job only: its destruction, after the job ran or when it is dropped
// unrun, is what ends the wait.
class CompletionSignal {
 public:
  explicit CompletionSignal(std::shared_ptr<Completion> completion) : completion_(std::move(completion)) {}
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;
  ~CompletionSignal() {
    {
      u9_lock_guard hold(completion_->lock);
      completion_->done = true;
    }
    completion_->changed.notify_all();
  }
  void ran() {
    u9_lock_guard hold(completion_->lock);
    completion_->ran = true;
  }

 private:
  std::shared_ptr<Completion> completion_;
};

}  // namespace

CommandRunner::~CommandRunner() { shutdown(); }

bool CommandRunner::start() {
  {
    u9_lock_guard hold(queue_lock_);
    accepting_ = true;
  }
  if (Task::start()) return true;
  u9_lock_guard hold(queue_lock_);
  accepting_ = false;
  return false;
}

void CommandRunner::shutdown() {
  {
    u9_lock_guard hold(queue_lock_);
    accepting_ = false;
  }
  stop();
  std::deque<Job> dropped;
  {
    u9_lock_guard hold(queue_lock_);
    dropped.swap(queue_);
  }
  // `dropped` goes here, outside the lock: the waits on those jobs end.
}

bool CommandRunner::post(Job job) {
  {
    u9_lock_guard hold(queue_lock_);
    if (!accepting_) return false;
    queue_.push_back(std::move(job));
  }
  queue_changed_.notify_all();
  return true;
}

bool CommandRunner::runAndWait(Job job) {
  if (onRunnerThread()) {
    job();
    return true;
  }
  auto completion = std::make_shared<Completion>();
  auto signal = std::make_shared<CompletionSignal>(completion);
  // `job` outlives the queued copy: this call returns only once that copy has gone.
  bool posted = post([signal, &job] {
    signal->ran();
    job();
  });
  signal.reset();
  if (!posted) return false;
  u9_unique_lock hold(completion->lock);
  completion->changed.wait(hold, [&]() REQUIRES(completion->lock) { return completion->done; });
  return completion->ran;
}

size_t CommandRunner::pending() const {
  u9_lock_guard hold(queue_lock_);
  return queue_.size();
}

bool CommandRunner::onRunnerThread() const {
  u9_lock_guard hold(queue_lock_);
  return runner_ == std::this_thread::get_id();
}

void CommandRunner::run() {
  Job job;
  {
    u9_unique_lock hold(queue_lock_);
    queue_changed_.wait(hold, [&]() REQUIRES(queue_lock_) { return !queue_.empty() || stopRequested(); });
    if (stopRequested()) return;
    job = std::move(queue_.front());
    queue_.pop_front();
    runner_ = std::this_thread::get_id();
  }
  try {
    job();
  } catch (const std::exception&) {
    log_printf("*** Exception in Task\n");
  }
  job = nullptr;
  u9_lock_guard hold(queue_lock_);
  runner_ = std::thread::id();
}

void CommandRunner::wake() {
  {
    // Taking the lock orders the stop request before the waiter's next check.
    u9_lock_guard hold(queue_lock_);
  }
  queue_changed_.notify_all();
}
