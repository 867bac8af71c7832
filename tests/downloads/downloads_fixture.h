// Helpers of the partial-file tests: byte literals, file bytes, a scratch directory with a
// temporary and an incoming directory, and an owner that records what the file tells it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/gap_counter.h"
#include "downloads/part_file_owner.h"

namespace downloads_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "4aa78d..." -> the bytes.
inline Bytes hex(const std::string& digits) {
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes filled(size_t count, char c) { return Bytes(count, uint8_t(c)); }

inline Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A scratch tree: temp/ for partial files, incoming/ for finished ones.
class ScratchDirs {
 public:
  ScratchDirs() {
    std::string pattern = (fs::temp_directory_path() / "tn-downloads-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directory(root_ / "temp");
    fs::create_directory(root_ / "incoming");
  }
  ~ScratchDirs() {
    std::error_code ignored;
    fs::permissions(root_ / "temp", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  ScratchDirs(const ScratchDirs&) = delete;
  ScratchDirs& operator=(const ScratchDirs&) = delete;

  const fs::path& root() const { return root_; }
  fs::path temp() const { return root_ / "temp"; }
  fs::path incoming() const { return root_ / "incoming"; }
  // The names in a directory, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path root_;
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
