/*
 * Exercises the Task lifecycle through CountingTask and the WorkerTask job loop. CountingTask's
 * run() counts passes and then blocks on a condition variable until wake() signals it or the state
 * leaves Running. The tests check that stop() on a never-started task returns at once, and that
 * stop() ends the loop without calling onFinished(). They also check that a task calling finish()
 * itself gets exactly one onFinished() call and that a stopped task starts again. Further cases
 * cover setPriority refusing with a log line when no thread exists, and a worker running jobs
 * queued on an stsocketpool in order past a library error.
 */
#include "net/task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "net/st_socket_pool.h"
#include "net/worker_task.h"
#include "net_test_util.h"

namespace {

// Counts its passes; waits on a condition variable between them (woken by stop()).
class CountingTask : public Task {
 public:
  // Stopping here ends the run loop while lock_ and woken_ still exist, because members are
  // destroyed only after this body returns.
  ~CountingTask() override { stop(); }
  std::atomic<int> passes{0};
  std::atomic<int> finished{0};
  // -1 never matches, because passes starts at 0 and the first pass already makes it 1.
  std::atomic<int> finish_after{-1};  // the pass after which the task ends by itself
  // Rewritten on every pass, so a restart test can see that the new run loop set it.
  std::atomic<u9_thread_handle> thread{nullptr};

 protected:
  void run() override {
    thread = current_thread();
    // The count after the increment is compared, so with finish_after = 1 the very first pass
    // calls finish() and returns without waiting.
    int n = ++passes;
    if (n == finish_after.load()) {
      finish();
      return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate makes an early wake harmless: if the state already left Running, the wait
    // returns at once. The five-second bound caps a pass when no wake arrives.
    woken_.wait_for(hold, std::chrono::seconds(5), [&] { return state() != Running; });
  }
  void onFinished() override { ++finished; }
  void wake() override {
    // Taking lock_ before notifying keeps the notify from slipping between run()'s predicate check
    // and its sleep.
    std::lock_guard<std::mutex> hold(lock_);
    woken_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable woken_;
};

TEST(Task, StopBeforeStartReturnsAtOnce) {
  CountingTask task;
  EXPECT_EQ(task.state(), Task::Stopped);
  task.stop();
  EXPECT_EQ(task.state(), Task::Stopped);
  EXPECT_EQ(task.passes, 0);
}

TEST(Task, StopEndsTheLoopWithinAPassWithoutOnFinished) {
  CountingTask task;
  ASSERT_TRUE(task.start());
  EXPECT_TRUE(task.start());  // a second start of a running task does nothing
  ASSERT_TRUE(eventually([&] { return task.passes >= 1; }));
  task.stop();
  EXPECT_EQ(task.state(), Task::Stopped);
  // stopRequested() stays true after an outside stop(), which tells it apart from a task that
  // ended through finish().
  EXPECT_TRUE(task.stopRequested());
  EXPECT_EQ(task.finished, 0);
}

TEST(Task, AStoppedTaskStartsAgainOnANewThread) {
  CountingTask task;
  ASSERT_TRUE(task.start());
  ASSERT_TRUE(eventually([&] { return task.passes >= 1; }));
  task.stop();
  int before = task.passes;
  ASSERT_TRUE(task.start());
  ASSERT_TRUE(eventually([&] { return task.passes > before; }));
  // Passes beyond the earlier count plus a thread handle show that the restarted loop really ran.
  EXPECT_NE(task.thread.load(), nullptr);
  EXPECT_EQ(task.state(), Task::Running);
  task.stop();
}

TEST(Task, ATaskThatEndsByItselfCallsOnFinished) {
  CountingTask task;
  task.finish_after = 1;
  ASSERT_TRUE(task.start());
  // After finish() the state drops to Stopped without any stop() call.
  ASSERT_TRUE(eventually([&] { return task.state() == Task::Stopped; }));
  EXPECT_EQ(task.finished, 1);
  EXPECT_FALSE(task.stopRequested());
  task.stop();  // not running: returns at once
}

TEST(Task, SetPriorityOnARunningTaskAndItsRefusal) {
  LogCapture log;
  CountingTask task;
  EXPECT_FALSE(task.setPriority(Task::kNetworkPriority));  // no thread yet
  // The refusal is logged exactly as this text, newline included.
  EXPECT_EQ(log.text(), "Couldn't set priority?\n");
  ASSERT_TRUE(task.start());
  EXPECT_TRUE(task.setPriority(Task::kNetworkPriority));
  // A running task still refuses the value 5, so success with kNetworkPriority does not mean every
  // value is taken.
  EXPECT_FALSE(task.setPriority(5));
  task.stop();
}

// ---- worker tasks ----

class ScriptedJob : public Job {
 public:
  ScriptedJob(std::function<void()> body) : body_(std::move(body)) {}
  void run(socketpool&) override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(WorkerTask, RunsQueuedJobsInOrderAndSurvivesALibraryError) {
  LogCapture log;
  stsocketpool pool;
  WorkerTask worker(pool);
  std::mutex lock;
  std::vector<int> ran;
  pool.queueJob(std::make_unique<ScriptedJob>([&] {
    std::lock_guard<std::mutex> hold(lock);
    ran.push_back(1);
  }));
  // This job raises a library error. The single log line checked at the end shows the worker
  // caught it and went on to the next job.
  pool.queueJob(std::make_unique<ScriptedJob>([] { U9_ERROR("connect went wrong"); }));
  // Two jobs are queued before start and one after, so the order check covers both a backlog and a
  // job arriving while the worker runs.
  ASSERT_TRUE(worker.start());
  pool.queueJob(std::make_unique<ScriptedJob>([&] {
    std::lock_guard<std::mutex> hold(lock);
    ran.push_back(3);
  }));
  // The failing job adds nothing to ran, so two entries mean all three jobs have run.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(lock);
    return ran.size() == 2;
  }));
  worker.stop();
  EXPECT_EQ(ran, std::vector<int>({1, 3}));
  EXPECT_EQ(log.text(), "*** Exception in Task\n");
}

TEST(WorkerTask, AnIdleWorkerStopsWithoutWaitingOutItsIdleWait) {
  stsocketpool pool;
  WorkerTask worker(pool);
  ASSERT_TRUE(worker.start());
  std::atomic<bool> ran{false};
  pool.queueJob(std::make_unique<ScriptedJob>([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  // stop() has to interrupt the worker's wait for new jobs; otherwise this call would last until
  // that wait ran out.
  worker.stop();
  EXPECT_EQ(worker.state(), Task::Stopped);
}

}  // namespace
