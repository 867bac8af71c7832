// Generated test files: deterministic content of any size, made in a scratch directory.
// Shared by the formats and hash tool tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

// Byte i of every pattern file: varies within a block and between parts, so that a digest
// taken over a wrong range never agrees by accident.
inline uint8_t patternByte(uint64_t i) { return uint8_t((i * 0x9E3779B1u) >> 13) ^ uint8_t(i >> 16); }

// A file `name` in `dir` of `size` pattern bytes; returns its path.
inline std::string makePatternFile(const support::ScratchDir& dir, const std::string& name, uint64_t size) {
  const std::string path = dir.file(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < size;) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), size - at));
    for (size_t k = 0; k < n; ++k) chunk[k] = patternByte(at + k);
    if (::write(fd, chunk.data(), n) != ssize_t(n)) {
      ::close(fd);
      throw std::runtime_error("short write");
    }
    at += n;
  }
  ::close(fd);
  return path;
}

// A sparse file `name` in `dir` of `size` bytes (no data blocks written); returns its path.
inline std::string makeSparseFile(const support::ScratchDir& dir, const std::string& name, uint64_t size) {
  const std::string path = dir.file(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool made = fd >= 0 && ::ftruncate(fd, off_t(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (!made) throw std::runtime_error("cannot make " + path);
  return path;
}
