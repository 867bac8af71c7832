// ConsoleInput: lines from a file descriptor (the console's standard input), with a way to
// cut a blocked read short at shut-down.
#pragma once

#include <string>

#include "u9min/threads/threads.h"

class ConsoleTerminal;

// Lines from a file descriptor, with a way to cut a blocked read short at shut-down. On a
// terminal (a ConsoleTerminal given) the bytes are keys of the line editor, which draws a
// prompt and the typed line; otherwise they are split at line feeds as they come.
// readLine() is called by the console thread (and by askYesNo from whichever thread
// dispatches); lock_ serialises them.
class ConsoleInput {
 public:
  // What a line is read for: a command (the "> " prompt, kept in the history) or the
  // answer to a question (no prompt, not kept).
  enum class Purpose { kCommand, kAnswer };

  // `terminal`, when given, outlives this object.
  explicit ConsoleInput(int fd, ConsoleTerminal* terminal = nullptr);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // One line without its line feed (and a carriage return before it). False at the end of
  // input or after close().
  bool readLine(std::string& line, Purpose purpose = Purpose::kCommand) EXCLUDES(lock_);
  // Ends every read, now and later. Callable from any thread.
  void close();

 private:
  bool readTypedLine(std::string& line, Purpose purpose) REQUIRES(lock_);
  // Waits for input (or close()) and appends what came to buffer_; sets eof_ or closed_.
  void fill() REQUIRES(lock_);

  int fd_;
  ConsoleTerminal* const terminal_;
  int wake_[2];
  u9_mutex lock_;
  std::string buffer_ GUARDED_BY(lock_);
  bool eof_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
};
