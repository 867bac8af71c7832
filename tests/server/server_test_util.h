// Helpers of the server-link tests on top of the shared test support: memory streams of
// literal bytes, and a sink that records alerts among the messages, as the console shows them.
#pragma once

#include <cstdint>
#include <memory>

#include "support/capture_sink.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/wire_bytes.h"
#include "u9min/memory/memory_stream.h"

namespace server_test {

using support::Bytes;
using support::bytes;
using support::eventually;
using support::join;
using support::LogCapture;
using support::readFile;
using support::ScratchDir;
using support::text;
using support::writeFile;

inline Bytes streamBytes(u9_memory_stream& s) { return Bytes(s.data(), s.data() + s.length()); }

// A memory stream holding `bytes`, positioned at 0.
inline std::unique_ptr<u9_memory_stream> streamOf(const Bytes& bytes) {
  auto s = std::make_unique<u9_memory_stream>();
  if (!bytes.empty()) s->write(bytes.data(), uint32_t(bytes.size()));
  s->seek(0);
  return s;
}

// Installed for its life; alerts are kept among the lines.
class RecordingSink : public support::CaptureSink {
 public:
  RecordingSink() : CaptureSink(Options{.alerts_in_lines = true}) {}
};

}  // namespace server_test
