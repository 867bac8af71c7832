#include "settings/message_sink.h"

#include <cstring>
#include <string>

#include "u9min/string/text.h"

namespace {

StreamSink& stdoutSink() {
  static StreamSink sink(stdout);
  return sink;
}

std::atomic<MessageSink*> g_sink{nullptr};

// Formats into a line of at most MessageSink::kMaxLine characters.
void formatLine(char (&line)[MessageSink::kMaxLine + 1], const char* format, va_list args) {
  int n = vsnprintf(line, sizeof line, format, args);
  if (n < 0) line[0] = '\0';
}

}  // namespace

void MessageSink::vprint(const char* format, va_list args) {
  char line[kMaxLine + 1];
  formatLine(line, format, args);
  show(line);
}

void MessageSink::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

void MessageSink::alert(const char* format, ...) {
  char line[kMaxLine + 1];
  va_list args;
  va_start(args, format);
  formatLine(line, format, args);
  va_end(args);
  showAlert(line);
}

void MessageSink::debug(const char* format, ...) {
  if (!verbose()) return;
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

void StreamSink::show(const char* text) {
  // Messages carry names and texts from servers and peers: what reaches the terminal is
  // escaped, so none of them can move the cursor or change the terminal.
  const std::string shown = escape_for_terminal(text);
  u9_lock_guard hold(lock_);
  fwrite(shown.data(), 1, shown.size(), out_);
  if (shown.empty() || shown.back() != '\n') fputc('\n', out_);
  fflush(out_);
}

MessageSink& messageSink() {
  MessageSink* sink = g_sink.load(std::memory_order_acquire);
  return sink ? *sink : stdoutSink();
}

MessageSink* setMessageSink(MessageSink* sink) {
  MessageSink* old = g_sink.exchange(sink, std::memory_order_acq_rel);
  return old ? old : &stdoutSink();
}
