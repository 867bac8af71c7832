// Helpers of the media tag tests: the tags of a Meta as (display name, text) pairs, and the
// real encoders and probes that make and measure media files at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/meta.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

using Tags = std::vector<std::pair<std::string, std::string>>;

// Every tag in list order: (display name, value as text).
inline Tags tagsOf(const Meta& meta) {
  Tags out;
  for (const auto& tag : meta.tags()) {
    char text[256] = "";
    tag->toText(text, sizeof text);
    out.emplace_back(tag->displayName(), text);
  }
  return out;
}

// `count` copies of `byte`.
inline support::Bytes fill(size_t count, uint8_t byte = 0) { return support::Bytes(count, byte); }

// A text field of `width` bytes: `text`, then `pad` bytes.
inline support::Bytes field(const std::string& text, size_t width, uint8_t pad = 0) {
  support::Bytes out(text.begin(), text.end());
  out.resize(width, pad);
  return out;
}

// `total` bytes of back-to-back frames of `frame_bytes` each, every one `header` followed by
// zeros, the last one cut where the bytes end: an MPEG audio stream as the frame scan sees it.
inline support::Bytes frames(const support::Bytes& header, size_t frame_bytes, size_t total) {
  support::Bytes out(total, 0);
  for (size_t at = 0; at < total; at += frame_bytes) {
    for (size_t i = 0; i < header.size() && at + i < total; ++i) out[at + i] = header[i];
  }
  return out;
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `command` through the shell; its standard output, and its exit status.
inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether `tool` is on the PATH. The tests that need an encoder fail with this message
// when it is missing: CI installs them (scripts/bootstrap.sh --test).
inline ::testing::AssertionResult toolInstalled(const std::string& tool) {
  if (runCommand("command -v " + tool + " >/dev/null 2>&1").status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << tool << " is not installed; scripts/bootstrap.sh --test installs it";
}

// Runs `command` and fails the test (returning false) unless it exits 0.
inline bool runOrFail(const std::string& command) {
  const CommandResult result = runCommand(command + " 2>&1");
  EXPECT_EQ(result.status, 0) << command << "\n" << result.out;
  return result.status == 0;
}
