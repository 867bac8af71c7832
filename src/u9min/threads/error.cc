// The error convention: positions are per thread, handlers are process-wide and
// replaceable (the error handler keeps its default, which throws u9_err).
#include "u9min/threads/error.h"

#include <atomic>
#include <mutex>

#include "u9min/file/console_stream.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/threads.h"

namespace {

// Room for a formatted error or warning message, NUL included.
constexpr uint32_t kMessageBytes = 500;

thread_local u9_error_position t_position;

void default_warning(const u9_string& message) {
  u9_error_position where = error_position();
  if (where.file)
    log_printf("Warning (%s:%d) : %s\n", where.file, where.line, message.c_str());
  else
    log_printf("Warning %s\n", message.c_str());
}

void default_alert(const u9_string& message) { log_printf("%S", &message); }

std::atomic<u9_message_handler> g_warning_handler{nullptr};  // null: default_warning
std::atomic<u9_message_handler> g_alert_handler{nullptr};    // null: default_alert
std::atomic<u9_stream*> g_log_stream{nullptr};               // null: the console stream

// Serialises writes onto the log stream: streams carry no lock of their own.
u9_mutex& log_mutex() {
  static u9_mutex mutex;
  return mutex;
}

}  // namespace

void u9_error_op::operator()(const char* format, ...) const {
  char message[kMessageBytes];
  va_list args;
  va_start(args, format);
  vformat_to_buffer(message, kMessageBytes, format, args);
  va_end(args);
  throw u9_err(message);
}

void u9_warning_op::operator()(const char* format, ...) const {
  char message[kMessageBytes];
  va_list args;
  va_start(args, format);
  vformat_to_buffer(message, kMessageBytes, format, args);
  va_end(args);
  u9_message_handler handler = g_warning_handler.load();
  (handler ? handler : default_warning)(u9_string(message));
}

u9_error_op error_at(const char* source_file, int line) {
  t_position.file = source_file;
  t_position.line = line;
  return u9_error_op();
}

u9_warning_op warning_at(const char* source_file, int line) {
  t_position.file = source_file;
  t_position.line = line;
  return u9_warning_op();
}

u9_error_position error_position() { return t_position; }

void clear_error_position() { t_position = u9_error_position(); }

void alert(const char* format, ...) {
  u9_string message;
  va_list args;
  va_start(args, format);
  vformat_to_string(message, format, args);
  va_end(args);
  u9_message_handler handler = g_alert_handler.load();
  (handler ? handler : default_alert)(message);
}

void log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(format, args);
  va_end(args);
}

void log_vprintf(const char* format, va_list args) {
  // Formatted in memory first so that the line reaches the stream in one write.
  u9_string text;
  vformat_to_string(text, format, args);
  u9_lock_guard hold(log_mutex());
  u9_stream& out = log_stream();
  out.write(text.c_str(), uint32_t(text.length()));
  out.flush();
}

void set_warning_handler(u9_message_handler handler) { g_warning_handler.store(handler); }
void set_alert_handler(u9_message_handler handler) { g_alert_handler.store(handler); }

void set_log_stream(u9_stream* stream) {
  u9_lock_guard hold(log_mutex());
  g_log_stream.store(stream);
}

u9_stream& log_stream() {
  u9_stream* stream = g_log_stream.load();
  return stream ? *stream : u9_console_stream::instance();
}
