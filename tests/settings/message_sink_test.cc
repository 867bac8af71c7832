/*
 * Checks how messages reach the user: a StreamSink writes each print or alert to its stream as
 * exactly one newline-ended line, while a CaptureSink, for as long as it exists, is what
 * messageSink() returns and collects the lines instead. Formatting follows printf rules with a
 * 255-character cut, and debug lines appear only once verbose is set.
 */
#include "settings/message_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/capture_sink.h"

using support::CaptureSink;

namespace {

std::string captured(const std::function<void(MessageSink&)>& use) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  {
    StreamSink sink(out);
    use(sink);
  }
  // The sink is destroyed before fclose. open_memstream makes buffer and size final only on flush
  // or close, and the buffer it allocates must be released with free.
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

TEST(MessageSink, EachMessageIsOneLine) {
  EXPECT_EQ(captured([](MessageSink& s) {
              s.print("%s %s", "127.0.0.1", "added");
              // A message already ending in a newline gets no second one, and an empty message
              // still yields an empty line.
              s.print("Unrecognized command. type ? for help\n");
              s.print("%s", "");
              s.alert("Error loading: %s", "/x/friend.met");
            }),
            "127.0.0.1 added\nUnrecognized command. type ? for help\n\nError loading: /x/friend.met\n");
}

TEST(MessageSink, FormatsWithCRulesAndCutsAt255Characters) {
  CaptureSink sink;
  messageSink().print("Total: %.2f (%.2f) %d%%", 1.5, 5.0, 42);
  // 400 characters go in and only the first 255 come out.
  messageSink().print("%s", std::string(400, 'x').c_str());
  std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Total: 1.50 (5.00) 42%");
  EXPECT_EQ(lines[1], std::string(255, 'x'));
}

TEST(MessageSink, DebugLinesOnlyWhenVerbose) {
  CaptureSink sink;
  messageSink().debug("hidden");
  messageSink().setVerbose(1);
  messageSink().debug("shown %d", 1);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"shown 1"});
}

TEST(MessageSink, RemovingTheSinkRestoresStandardOutput) {
  MessageSink* before = &messageSink();
  {
    CaptureSink sink;
    EXPECT_EQ(&messageSink(), &sink);
  }
  EXPECT_EQ(&messageSink(), before);
}

}  // namespace
