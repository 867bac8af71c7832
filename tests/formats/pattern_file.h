// Generated test files: deterministic content of any size, in a temporary directory
// removed with the object. Shared by the formats and hash tool tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Byte i of every pattern file: varies within a block and between parts, so that a digest
// taken over a wrong range never agrees by accident.
inline uint8_t patternByte(uint64_t i) { return uint8_t((i * 0x9E3779B1u) >> 13) ^ uint8_t(i >> 16); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tn_formats_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // A file of `size` pattern bytes.
  std::string makePatternFile(const std::string& name, uint64_t size) const {
    const std::string path = file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t at = 0; at < size;) {
      const size_t n = size_t(std::min<uint64_t>(chunk.size(), size - at));
      for (size_t k = 0; k < n; ++k) chunk[k] = patternByte(at + k);
      if (::write(fd, chunk.data(), n) != ssize_t(n)) throw std::runtime_error("short write");
      at += n;
    }
    ::close(fd);
    return path;
  }

  // A sparse file of `size` bytes (no data blocks written).
  std::string makeSparseFile(const std::string& name, uint64_t size) const {
    const std::string path = file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) throw std::runtime_error("cannot make " + path);
    ::close(fd);
    return path;
  }

 private:
  std::filesystem::path path_;
};
