#include "formats/part_hasher.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "formats/md4.h"
#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

namespace {

// Bytes asked of the file per read: few system calls, constant memory, and a buffer that
// stays in the second-level cache between the copy from the page cache and the digest
// (1 MiB reads measured slower than openssl's small ones for that reason).
constexpr size_t kReadChunk = 128 * 1024;

constexpr uint64_t kNoFailure = UINT64_MAX;

// The progress of one pooled run, shared by the calling thread and its workers.
struct PoolState {
  u9_mutex lock;
  std::condition_variable_any progress;  // with lock: a part finished, or a worker ended
  size_t next GUARDED_BY(lock) = 0;      // the next part that no worker has taken
  size_t finished GUARDED_BY(lock) = 0;  // parts digested, in any order
  unsigned running GUARDED_BY(lock) = 0;  // workers that have not ended
  bool stop GUARDED_BY(lock) = false;     // take no further part
  uint64_t failed_at GUARDED_BY(lock) = kNoFailure;  // the lowest offset of a failed read
};

}  // namespace

PartHasher::PartHasher(int fd, uint64_t size_bytes, uint64_t part_bytes)
    : fd_(fd), size_bytes_(size_bytes), part_bytes_(part_bytes) {}

unsigned PartHasher::workersFor(size_t parts) {
  unsigned processors = 0;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = unsigned(CPU_COUNT(&allowed));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  if (processors == 0) processors = 1;
  return unsigned(std::min<size_t>(processors, parts));
}

size_t PartHasher::bufferSize() const {
  const uint64_t longest = std::min<uint64_t>(part_bytes_, size_bytes_);
  return size_t(std::min<uint64_t>(kReadChunk, std::max<uint64_t>(longest, 1)));
}

bool PartHasher::hashOne(size_t index, uint8_t* buffer, size_t buffer_size, MD4Hash& out,
                         uint64_t& failed_at) const {
  const uint64_t start = uint64_t(index) * part_bytes_;
  const uint64_t end = std::min(start + part_bytes_, size_bytes_);
  MD4Context context;
  for (uint64_t at = start; at < end;) {
    const size_t ask = size_t(std::min<uint64_t>(buffer_size, end - at));
    const ssize_t got = ::pread(fd_, buffer, ask, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // the file ended early (it shrank), or a read failed
      failed_at = at;
      return false;
    }
    context.update(buffer, size_t(got));
    at += uint64_t(got);
  }
  context.final(out.bytes);
  return true;
}

std::vector<MD4Hash> PartHasher::run(unsigned workers, const std::function<bool()>& carryOn) const {
  const size_t parts = partCount();
  if (workers <= 1 || parts <= 1) return runHere(carryOn);
  return runPool(unsigned(std::min<size_t>(workers, parts)), carryOn);
}

std::vector<MD4Hash> PartHasher::runHere(const std::function<bool()>& carryOn) const {
  const size_t parts = partCount();
  std::vector<MD4Hash> digests(parts);
  const size_t buffer_size = bufferSize();
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_size);
  for (size_t i = 0; i < parts; ++i) {
    if (i > 0 && carryOn && !carryOn()) U9_ERROR("hashing cancelled");
    uint64_t failed_at = 0;
    if (!hashOne(i, buffer.get(), buffer_size, digests[i], failed_at)) {
      U9_ERROR("read error after %u of %u bytes", uint32_t(failed_at), uint32_t(size_bytes_));
    }
  }
  return digests;
}

std::vector<MD4Hash> PartHasher::runPool(unsigned workers, const std::function<bool()>& carryOn) const {
  const size_t parts = partCount();
  // Each element is written by the one worker that took its part and read here only after
  // every worker has ended.
  std::vector<MD4Hash> digests(parts);
  PoolState state;

  auto work = [&] {
    const size_t buffer_size = bufferSize();
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_size);
    u9_unique_lock hold(state.lock);
    while (!state.stop && state.next < parts) {
      const size_t index = state.next++;
      hold.unlock();
      uint64_t failed_at = kNoFailure;
      const bool ok = hashOne(index, buffer.get(), buffer_size, digests[index], failed_at);
      hold.lock();
      ++state.finished;
      if (!ok) {
        state.stop = true;
        state.failed_at = std::min(state.failed_at, failed_at);
      }
      state.progress.notify_all();
    }
    --state.running;
    state.progress.notify_all();
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  // Whatever ends this run (an error, cancellation, carryOn raising), no worker outlives it.
  struct JoinAll {
    PoolState& state;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      {
        u9_lock_guard hold(state.lock);
        state.stop = true;
      }
      for (std::thread& thread : threads) thread.join();
    }
  } join_all{state, threads};

  for (unsigned i = 0; i < workers; ++i) {
    {
      u9_lock_guard hold(state.lock);
      ++state.running;
    }
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      u9_lock_guard hold(state.lock);
      --state.running;
      break;  // the workers that did start take every part
    }
  }
  if (threads.empty()) return runHere(carryOn);

  bool cancelled = false;
  uint64_t failed_at;
  {
    u9_unique_lock hold(state.lock);
    size_t asked_after = 0;  // finished parts when carryOn was last asked
    for (;;) {
      state.progress.wait(hold, [&]() REQUIRES(state.lock) {
        return state.running == 0 || (!state.stop && state.finished != asked_after);
      });
      if (state.running == 0) break;
      asked_after = state.finished;
      if (carryOn && asked_after < parts) {
        hold.unlock();
        const bool go_on = carryOn();
        hold.lock();
        if (!go_on) {
          cancelled = true;
          state.stop = true;
        }
      }
    }
    failed_at = state.failed_at;
  }
  if (failed_at != kNoFailure) {
    U9_ERROR("read error after %u of %u bytes", uint32_t(failed_at), uint32_t(size_bytes_));
  }
  if (cancelled) U9_ERROR("hashing cancelled");
  return digests;
}
