// PartIo: the file operations of partial downloads, in one place so that the threads that
// call them can be checked. The PartFile's writes come from the socket-pool thread; reads
// for hashing, flushes to disk, record saves and the move of a finished file belong to the
// download worker (or the background hasher); reads for uploads come from the upload side.
// A test derives from it to record which thread does what; the default is plain POSIX.
//
// Every operation is safe to call from any thread; it holds no lock of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class u9_stream;

class PartIo {
 public:
  virtual ~PartIo() = default;

  // Positional write of all `n` bytes (retried on short writes and EINTR).
  virtual bool writeAt(int fd, const void* bytes, size_t n, uint64_t offset);
  // Positional read of all `n` bytes; `for_hash`: the part check reads, not an upload.
  virtual bool readAt(int fd, void* out, size_t n, uint64_t offset, bool for_hash);
  // Flushes a data file's bytes to disk.
  virtual bool sync(int fd);
  // A record file saved whole: written beside, flushed, renamed over, directory flushed.
  virtual bool save(const std::string& path, const std::function<bool(u9_stream&)>& write);

  // The process's plain POSIX layer.
  static PartIo& standard();
};
