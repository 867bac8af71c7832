/*
 * Starts a program with posix_spawn in a process group of its own, with standard input on a pipe
 * and standard output on a pipe or in a log file. Output read from the pipe collects in buffer_
 * and readLine hands it out line by line; waitForLine builds on readLine. wait polls waitpid and
 * keeps the status in status_, which signal, stop and the destructor check so that an ended
 * process is neither signalled nor reaped twice. runProgram puts these together for a run to its
 * end, with output in a scratch file.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "support/scratch_dir.h"

extern char** environ;

namespace support {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options)
    : log_path_(std::move(options.log_path)) {
  // An empty argv leaves pid_ at -1, so started() is false and the other calls do nothing.
  if (argv.empty()) return;
  // A child that has gone must not end the test with SIGPIPE on the next send.
  ::signal(SIGPIPE, SIG_IGN);
  // -1 marks an unused end: with a log file `out` stays {-1, -1}, so out_ ends at -1 and readLine
  // returns none at once.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps the test's own pipe ends out of this child and any other spawned program; the
  // dup2 actions below give the child copies that are not close-on-exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (log_path_.empty() && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (log_path_.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    // The file is opened inside the child, so the test never holds it open; the 0666 mode is
    // reduced by the umask.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }
  // This action runs after the standard output action, so standard error goes to whichever target
  // standard output got.
  if (options.merge_errors) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's pid its group id, so kill(-pid_) in stop and the destructor reaches
  // every program it starts.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn may leave pid_ unspecified on failure, so it is set to -1; the pipes are still
  // tidied below.
  if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  in_ = in[1];
  // The parent must not keep the write end of the output pipe, or read would never see end of
  // output after the child exits.
  if (out[1] >= 0) ::close(out[1]);
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  // A child still running is killed, group first so that programs it started end as well; waitpid
  // then reaps it so that no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::send(const std::string& line) {
  const std::string data = line + "\n";
  // A short or failed write closes the input, so later sends do nothing; with SIGPIPE ignored, a
  // child that has gone shows up here as a failed write.
  if (in_ >= 0 && ::write(in_, data.data(), data.size()) != ssize_t(data.size())) closeInput();
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Lines already in buffer_ come first, even after the output has ended or the time is up; only
// then does it poll within what is left of the deadline.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back round; the loop recomputes the time left and
    // returns none once it reaches 0.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // At end of output or on a read error the pipe is closed, then the lines still buffered are
    // returned and none after them; a last line without a line feed is never returned.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, size_t(n));
  }
}

// Each readLine gets only the time left, so the whole search keeps to one `limit`; lines that do
// not match stay in `seen` for the test to print.
bool ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> line = readLine(left);
    if (!line) return false;
    if (seen) seen->push_back(*line);
    if (match(*line)) return true;
  }
  return false;
}

bool ChildProcess::waitForLine(const std::string& text, std::vector<std::string>* seen,
                               std::chrono::milliseconds limit) {
  return waitForLine([&](const std::string& l) { return l == text; }, seen, limit);
}

// The file is read anew on each call, so this shows what the child has written so far, even while
// it runs.
std::string ChildProcess::log() const {
  if (log_path_.empty()) return {};
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A kept status is returned without calling waitpid again, since the pid has already been
  // reaped.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG with a 5 ms sleep keeps to the limit instead of blocking; a child ended by SIGKILL
    // (9) gives 128 + 9 = 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  signal(SIGTERM);
  // When SIGTERM has not ended it within `grace`, SIGKILL follows and a wait of up to 10 s reaps
  // it and sets status_, so the destructor has nothing left to do.
  if (!wait(grace)) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  ::kill(-pid_, SIGKILL);
}

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ScratchDir dir("tn-run");
  ProgramRun run;
  {
    // The inner block ends the child, killing it if it is still running at the limit, before `dir`
    // ends.
    ChildProcess child(argv, {.merge_errors = false, .log_path = dir.file("out.txt")});
    // A child that has not ended within the limit gives -1, yet its output so far is still
    // returned.
    run.status = child.wait(limit).value_or(-1);
    run.out = child.log();
  }
  return run;
}

}  // namespace support
