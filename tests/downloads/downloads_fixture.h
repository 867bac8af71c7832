// Helpers of the partial-file tests: the shared test support under the names these tests
// use, a scratch directory with a temporary and an incoming directory, and an owner that
// records what the file tells it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/gap_counter.h"
#include "downloads/part_file_owner.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace downloads_test {

namespace fs = std::filesystem;
using support::Bytes;
using support::bytes;
using support::hex;
using support::join;
using support::readFile;
using support::text;
using support::writeFile;


inline Bytes filled(size_t count, char c) { return Bytes(count, uint8_t(c)); }

// A scratch tree: temp/ for partial files, incoming/ for finished ones.
class ScratchDirs {
 public:
  ScratchDirs() {
    fs::create_directory(temp());
    fs::create_directory(incoming());
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path temp() const { return root() / "temp"; }
  fs::path incoming() const { return root() / "incoming"; }
  // The names in a directory, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  support::ScratchDir dir_{"tn-downloads"};
};

// The download side of a partial file: the texts of the string table it uses, the
// messages shown, the gap counter, and how often it heard of verified parts.
class RecordingOwner : public PartFileOwner {
 public:
  explicit RecordingOwner(uint32_t limit = UINT32_MAX) : counter_(limit) {}

  const char* text(int id) const override {
    static const std::map<int, const char*> texts = {
        {18, "Couldn't create temp file. Check temp directory in options."},
        {38, "Corruption found in"},
        {39, "at"},
        {40, "Corrupted Download"},
        {41, "could not be moved to"},
        {42, "Couldn't load partials"},
    };
    auto it = texts.find(id);
    return it == texts.end() ? "" : it->second;
  }
  void show(const std::string& message) override {
    std::lock_guard hold(lock_);
    messages_.push_back(message);
  }
  GapCounter& gapCounter() override { return counter_; }
  void partsVerified() override {
    std::lock_guard hold(lock_);
    ++verified_calls_;
  }

  std::vector<std::string> messages() {
    std::lock_guard hold(lock_);
    return messages_;
  }
  int verifiedCalls() {
    std::lock_guard hold(lock_);
    return verified_calls_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;  // guarded by lock_
  int verified_calls_ = 0;             // guarded by lock_
  GapCounter counter_;
};

}  // namespace downloads_test
