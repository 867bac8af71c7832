// A program started by a test: its standard input and output on pipes read line by line
// with time limits, or its output in a log file; killed (with its process group) when the
// object ends, so that no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
 public:
  struct Options {
    // Standard error joins standard output (the pipe, or the log file); otherwise it is
    // the test's own.
    bool merge_errors = false;
    // When set, standard output goes to this file (created or emptied) instead of a pipe.
    std::string log_path;
  };

  // Starts argv[0] (a path) with `argv`. The child leads a process group of its own.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ChildProcess(const std::vector<std::string>& argv, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed to the standard input.
  void send(const std::string& line);
  void closeInput();

  // The next line of output (without its line feed), or none when the time runs out or
  // the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Reads lines until one satisfies `match` (true); every line read is appended to `seen`.
  bool waitForLine(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool waitForLine(const std::string& text, std::vector<std::string>* seen = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The content of the log file so far ("" without one).
  std::string log() const;

  void signal(int number);
  // The exit status (128 + signal number when a signal ended it), or none when the process
  // has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; its group goes too.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string log_path_;
  std::string buffer_;  // output read and not yet returned as lines
  std::optional<int> status_;
};

// A program run to its end: its exit status (-1 when it did not end within the limit) and
// what it wrote on standard output (standard error stays the test's own).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string firstLine() const { return out.substr(0, out.find('\n')); }
};
ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace support
