// The library's single error convention. An error is raised at a source position:
// error_at() records the file and line in the calling thread's error position and returns
// the error operation, which formats the message (stream_printf directives) into a
// 500-byte buffer and hands it to the error handler. The error handler always throws
// u9_err. Warnings and alerts go to replaceable handlers and never throw.
#pragma once

#include <cstdarg>
#include <exception>

#include "u9min/string/u9_string.h"

class u9_stream;

// The exception every library error travels as. Caught around each unit of work.
class u9_err : public std::exception {
 public:
  explicit u9_err(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const u9_string& message() const { return message_; }

 private:
  u9_string message_;
};

// Ends a library thread from inside (exit_thread); the trampoline catches it.
class u9_exit_thread_exception {
 public:
  explicit u9_exit_thread_exception(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

struct u9_error_op {
  [[noreturn]] void operator()(const char* format, ...) const;
};
struct u9_warning_op {
  void operator()(const char* format, ...) const;
};

// Records (file, line) as this thread's error position and returns the operation.
u9_error_op error_at(const char* source_file, int line);
u9_warning_op warning_at(const char* source_file, int line);

// This thread's last recorded error position (file null when none was recorded).
struct u9_error_position {
  const char* file = nullptr;
  int line = 0;
};
u9_error_position error_position();
void clear_error_position();

// Formats onto a u9_string and passes it to the alert handler.
void alert(const char* format, ...);
// Formats onto the current log output stream.
void log_printf(const char* format, ...);
void log_vprintf(const char* format, va_list args);

using u9_message_handler = void (*)(const u9_string& message);
void set_warning_handler(u9_message_handler handler);  // null restores the default
void set_alert_handler(u9_message_handler handler);    // null restores the default
void set_log_stream(u9_stream* stream);                // null restores the console stream
u9_stream& log_stream();

// "src/u9min/file/file.cc" -> "u9min/file/file.cc": the position as the library reports it.
constexpr const char* u9_source_name(const char* path) {
  const char* best = path;
  for (const char* p = path; *p; ++p) {
    if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/') best = p + 4;
  }
  return best;
}

#define U9_ERROR(...) ::error_at(::u9_source_name(__FILE__), __LINE__)(__VA_ARGS__)
#define U9_WARNING(...) ::warning_at(::u9_source_name(__FILE__), __LINE__)(__VA_ARGS__)
// With an explicit source name, for the positions the library documents
// ("u9min/file/file", "u9min/string/string", "u9min/memory/growarry", ...).
#define U9_ERROR_AT(source, ...) ::error_at(source, __LINE__)(__VA_ARGS__)
