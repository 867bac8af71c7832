// A fresh directory under the system's temporary directory, removed with everything in it
// when the object ends; plus whole-file reads and writes for the files tests make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The whole content of `path`; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::filesystem::path& path);
// Replaces `path` with exactly `data`.
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data);
void writeFile(const std::filesystem::path& path, std::string_view data);

class ScratchDir {
 public:
  // `prefix` starts the directory's name (it shows which test left one behind after a crash).
  explicit ScratchDir(const std::string& prefix = "tn");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` (which may hold subdirectories) inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  void write(const std::string& name, const std::vector<uint8_t>& data) const { writeFile(path_ / name, data); }
  void write(const std::string& name, std::string_view data) const { writeFile(path_ / name, data); }
  void write(const std::string& name, const char* data) const { write(name, std::string_view(data)); }
  std::vector<uint8_t> read(const std::string& name) const { return readFile(path_ / name); }
  std::string readText(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace support
