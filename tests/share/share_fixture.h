// Helpers of the shared-directory and known-file tests: the shared test support under the
// names these tests use, and a sink that records what the client shows.
#pragma once

#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace share_test {

using support::Bytes;
using support::bytes;
using support::join;
using support::readFile;
using support::ScratchDir;
using support::text;
using support::writeFile;

// Installed for its life; alerts apart from the lines.
class RecordingSink : public support::CaptureSink {
 public:
  explicit RecordingSink(bool verbose = false) : CaptureSink(Options{.verbose = verbose}) {}
};

}  // namespace share_test
