// ConsoleInput: lines from a file descriptor (the console's standard input), with a way to
// cut a blocked read short at shut-down.
#pragma once

#include <string>

#include "u9min/threads/threads.h"

// Lines from a file descriptor, with a way to cut a blocked read short at shut-down.
// readLine() is called by the console thread (and by askYesNo from whichever thread
// dispatches); lock_ serialises them.
class ConsoleInput {
 public:
  explicit ConsoleInput(int fd);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // One line without its line feed (and a carriage return before it). False at the end of
  // input or after close().
  bool readLine(std::string& line) EXCLUDES(lock_);
  // Ends every read, now and later. Callable from any thread.
  void close();

 private:
  int fd_;
  int wake_[2];
  u9_mutex lock_;
  std::string buffer_ GUARDED_BY(lock_);
  bool eof_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
};
