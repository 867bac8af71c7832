/*
 * Checks how the library raises errors and routes warnings, alerts and log text. A formatted
 * message is thrown while the file and line are recorded per thread. Warnings and alerts go to a
 * replaceable handler or, without one, to the log stream.
 */
#include "u9min/threads/error.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "u9min/file/console_stream.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/test_errors.h"
#include "u9min/test_streams.h"

namespace {

// Points the log at a memory stream for the test and restores the defaults after it.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { set_log_stream(&log_); }
  // Null handlers and a null log stream put back the defaults, so one test's capture cannot leak
  // into the next.
  void TearDown() override {
    set_log_stream(nullptr);
    set_warning_handler(nullptr);
    set_alert_handler(nullptr);
  }
  std::string logged() { return bytes_of(log_); }

  u9_memory_stream log_{512};
};

// remember takes no captures, so what it receives is kept in this global for the test to read.
std::string g_handled;
void remember(const u9_string& message) { g_handled = message.str(); }

}  // namespace

TEST(Error, ThrowsFormattedMessageAndRecordsPosition) {
  // Clearing first keeps a position left by an earlier test from passing these checks.
  clear_error_position();
  std::string message = error_of([] { error_at("u9min/x/y", 42)("bad %s #%d", "thing", 7); });
  EXPECT_EQ(message, "bad thing #7");
  EXPECT_STREQ(error_position().file, "u9min/x/y");
  EXPECT_EQ(error_position().line, 42);
}

TEST(Error, MacroRecordsThisSourceFile) {
  int line = 0;
  try {
    // The macro stands on the next line, so its expected line is one more than this one.
    line = __LINE__ + 1;
    U9_ERROR("at %d", 1);
  } catch (const u9_err& e) {
    EXPECT_STREQ(e.what(), "at 1");
    EXPECT_EQ(e.message().str(), "at 1");
  }
  // The position stays recorded after the exception has been caught.
  EXPECT_EQ(error_position().line, line);
  EXPECT_NE(std::string(error_position().file).find("error_test.cc"), std::string::npos);
}

// The name is cut after the src directory at compile time, and a path without one stays whole.
TEST(Error, SourceNameStartsBelowSrc) {
  static_assert(std::string_view(u9_source_name("/work/main/src/u9min/file/file.cc")) ==
                "u9min/file/file.cc");
  static_assert(std::string_view(u9_source_name("plain.cc")) == "plain.cc");
}

TEST(Error, MessageIsCutToTheBuffer) {
  std::string huge(2000, 'm');
  std::string message = error_of([&] { U9_ERROR("%s", huge.c_str()); });
  // The message buffer keeps 499 of the 2000 characters.
  EXPECT_EQ(message, std::string(499, 'm'));
}

TEST(Error, PositionsArePerThread) {
  std::barrier both_raised(2);
  int lines[2] = {};
  auto worker = [&](int index) {
    try {
      error_at(index ? "second" : "first", 100 + index)("x");
    } catch (const u9_err&) {
    }
    // Both threads raise before either reads, so a position shared between threads would give both
    // the same line.
    both_raised.arrive_and_wait();
    lines[index] = error_position().line;
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(lines[0], 100);
  EXPECT_EQ(lines[1], 101);
}

TEST_F(LogCapture, DefaultWarningFormats) {
  warning_at("u9min/net/pool", 12)("slow %d", 3);
  warning_at(nullptr, 0)("no place");
  // With a null file the bracketed place is left out.
  EXPECT_EQ(logged(), "Warning (u9min/net/pool:12) : slow 3\nWarning no place\n");
}

TEST_F(LogCapture, ReplacedWarningHandlerGetsTheMessage) {
  set_warning_handler(remember);
  warning_at("f", 1)("value %u", 9u);
  EXPECT_EQ(g_handled, "value 9");
  EXPECT_EQ(logged(), "");
  set_warning_handler(nullptr);
  warning_at("f", 2)("back");
  EXPECT_EQ(logged(), "Warning (f:2) : back\n");
}

TEST_F(LogCapture, AlertAndLogPrintf) {
  alert("disk %s", "full");
  log_printf("|%d|", 5);
  // Alerts and log_printf write the text as formatted, with no prefix and no newline.
  EXPECT_EQ(logged(), "disk full|5|");
  set_alert_handler(remember);
  alert("to %s", "handler");
  EXPECT_EQ(g_handled, "to handler");
  EXPECT_EQ(logged(), "disk full|5|");
}

TEST(LogStream, DefaultsToTheConsole) {
  set_log_stream(nullptr);
  // A null log stream selects the console.
  EXPECT_NE(dynamic_cast<u9_console_stream*>(&log_stream()), nullptr);
}
