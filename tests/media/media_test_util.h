// Helpers of the media tag tests: the tags of a Meta as (display name, text) pairs, and the
// real encoders and probes that make and measure media files at test time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/meta.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"
#include "u9min/memory/memory_stream.h"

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

// Big-endian numbers of 16, 32 and 64 bits, and a little-endian one of 64.
inline support::Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline support::Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline support::Bytes be64(uint64_t v) { return support::join({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }
inline support::Bytes le64(uint64_t v) { return support::join({support::le32(uint32_t(v)), support::le32(uint32_t(v >> 32))}); }

// The first `count` bytes of `bytes`: a file cut short.
inline support::Bytes prefix(const support::Bytes& bytes, size_t count) {
  return support::Bytes(bytes.begin(), bytes.begin() + std::min(count, bytes.size()));
}

// A stream over a copy of `bytes`, at 0: a file as the readers see it.
inline std::unique_ptr<u9_memory_stream> streamOf(const support::Bytes& bytes) {
  auto stream = std::make_unique<u9_memory_stream>();
  if (!bytes.empty()) stream->write(bytes.data(), uint32_t(bytes.size()));
  stream->seek(0);
  return stream;
}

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
