// ConsoleTerminal: the console on a terminal. It puts the terminal's input in raw mode (no
// echo, key by key; the interrupt and suspend keys still raise their signals), edits the
// typed line with a LineEditor, and is the message sink while it lives: a message that
// arrives while a line is typed erases the row, is printed, and the prompt and the typed
// text are drawn again below it, so status lines never break the typed line.
//
// While standard error is the same terminal, the library's log lines take the same way.
//
// Threads: the console's reader thread calls beginLine()/key(); any thread of the client
// prints through the sink. lock_ guards the editor and orders every write to the terminal.
// The saved mode is restored by the destructor, by endInput(), by the fatal signals' handlers
// (then the signal goes on as before) and while the program is suspended (ctrl-Z).
#pragma once

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "console/internal/line_editor.h"
#include "settings/message_sink.h"
#include "u9min/threads/threads.h"

class ConsoleTerminal : public MessageSink {
 public:
  // Null unless both descriptors are terminals, the program is in the terminal's foreground
  // and the input's mode could be set. At most one lives at a time (the signal handlers
  // know it). `err_fd`, when it is the same terminal, carries the library's log through it.
  static std::unique_ptr<ConsoleTerminal> open(int in_fd, int out_fd, int err_fd);
  ~ConsoleTerminal() override;
  ConsoleTerminal(const ConsoleTerminal&) = delete;
  ConsoleTerminal& operator=(const ConsoleTerminal&) = delete;

  // Draws `prompt` and starts an empty line.
  void beginLine(const std::string& prompt, bool remember) EXCLUDES(lock_);
  // One byte typed; for kLine the line is in `line`.
  LineEditor::Event key(char byte, std::string& line) EXCLUDES(lock_);
  // The line is given up (shut-down): its row is left as it is, and what follows starts
  // on the next one.
  void cancelLine() EXCLUDES(lock_);
  // No more input will be read: the terminal's own mode comes back.
  void endInput() EXCLUDES(lock_);
  // The terminal came back after a suspension: raw mode again, and the row redrawn.
  // Returns false when nothing was suspended since the last call.
  bool resumeIfContinued() EXCLUDES(lock_);

  // The descriptor that becomes readable when the program was continued after ctrl-Z; the
  // reader polls it beside the input and then calls resumeIfContinued().
  int continuedFd() const { return continued_[0]; }

 protected:
  void show(const char* text) override EXCLUDES(lock_);

 private:
  class LogStream;

  ConsoleTerminal(int in_fd, int out_fd, const termios& saved);
  void writeLocked(const std::string& bytes) REQUIRES(lock_);
  void updateWidthLocked() REQUIRES(lock_);

  const int in_fd_;
  const int out_fd_;
  const termios saved_;
  int continued_[2] = {-1, -1};  // self-pipe written by the SIGCONT handler
  u9_mutex lock_;
  std::unique_ptr<LogStream> log_;  // the log stream while it is installed
  LineEditor editor_ GUARDED_BY(lock_);
  bool raw_ GUARDED_BY(lock_) = true;  // the input is in raw mode
};
