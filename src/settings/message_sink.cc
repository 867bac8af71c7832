#include "settings/message_sink.h"

#include <cstring>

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
  u9_lock_guard hold(lock_);
  size_t n = strlen(text);
  fwrite(text, 1, n, out_);
  if (n == 0 || text[n - 1] != '\n') fputc('\n', out_);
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
