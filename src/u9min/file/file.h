// u9_file: a u9_stream over an operating-system file, with 32-bit positions and sizes
// (files of 4 GiB or more are outside the model), and at most one mapped view at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "u9min/file/stream.h"

class u9_memory_stream;

enum : int {
  U9_FILE_READ = 1,
  U9_FILE_WRITE = 2,
  U9_FILE_CREATE = 8,  // an existing file is truncated
};

class u9_file : public u9_stream {
 public:
  // Adopts an open descriptor; `size_bytes` is the size the OS reported at opening.
  u9_file(int fd, uint32_t size_bytes);
  ~u9_file() override;

  void flush() override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t seek(uint32_t position) override;
  uint32_t size() override { return size_; }
  uint32_t position() override { return position_; }
  void* map(uint32_t offset, uint32_t length, int mode) override;
  bool unmap(void* view, uint32_t length) override;

  int fd() const { return fd_; }

 private:
  int fd_;
  void* view_ = nullptr;  // the one mapped view, if any
  uint32_t view_length_ = 0;
  uint32_t position_ = 0;
  uint32_t size_;
};

// A read-only stream over a file that reads it a block at a time: a reader's many small
// reads cost one system call per block, and memory stays one block whatever the file's
// size (where read_regular_file holds the whole file). Owns the file; size() is the size
// the file had when it was opened.
class u9_buffered_reader : public u9_stream {
 public:
  static constexpr uint32_t kBlockBytes = 64 * 1024;

  explicit u9_buffered_reader(std::unique_ptr<u9_file> file);

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override { return 0; }
  uint32_t seek(uint32_t position) override;
  uint32_t size() override { return file_->size(); }
  uint32_t position() override { return position_; }

 private:
  std::unique_ptr<u9_file> file_;
  std::vector<uint8_t> block_;  // file bytes [block_start_, block_start_ + block_length_)
  uint32_t block_start_ = 0;
  uint32_t block_length_ = 0;
  uint32_t position_ = 0;
};

// mode 1 opens an existing regular file read-only (null if absent or not a regular file,
// see open_regular_file); with bit 3 the file is created
// anew (truncated); otherwise it is opened if present and created if not. Never raises.
// Also refuses (null) a file of 4 GiB or more.
std::unique_ptr<u9_file> open_file(const char* path, int mode);

// Why open_regular_file gave no file.
enum class FileOpen {
  opened,
  absent,       // nothing at the path
  not_regular,  // a directory, FIFO, socket or device (or a link to one)
  too_large,    // larger than the caller's ceiling, or 4 GiB or more
  unreadable,   // present but not readable (permissions, I/O)
};

// Opens `path` read-only only when it is a regular file no larger than `max_bytes`. The open
// never blocks (O_NONBLOCK: a FIFO without a writer or a device cannot hold the caller up)
// and the type is taken from the opened descriptor (fstat), so a swap after a check cannot
// slip another kind of file in. `outcome` (when given) tells why null was returned.
std::unique_ptr<u9_file> open_regular_file(const char* path, FileOpen* outcome = nullptr,
                                           uint64_t max_bytes = UINT32_MAX);

// Which file a path led to (device, inode) and which version of it (size, modification
// time to the nanosecond), as a status read gives them: a file whose identity is unchanged
// still holds the bytes that were read from it before, as far as the system can tell (a
// write changes the modification time). All zero: not known.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size_bytes = 0;
  int64_t modified_s = 0;   // seconds since 1970
  int64_t modified_ns = 0;  // within that second
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names itself (a symbolic link is not followed), and whether
// it is a regular file. False when it cannot be read.
bool read_identity(const char* path, FileIdentity& identity, bool* regular = nullptr);
// The identity of an open descriptor; false when it cannot be read.
bool read_identity(int fd, FileIdentity& identity);

// Opens `path` read-only as open_regular_file does (never blocking, type from the opened
// descriptor, below 4 GiB), but never through a symbolic link at its last component: a link
// there is refused as not_regular. Returns the descriptor (the caller's to close) and the
// identity of what it opened, or -1.
int open_regular_nofollow(const char* path, FileIdentity& identity, FileOpen* outcome = nullptr);

// open_regular_file, read through a u9_buffered_reader; null as open_regular_file gives it.
std::unique_ptr<u9_buffered_reader> open_buffered_regular_file(const char* path, FileOpen* outcome = nullptr,
                                                               uint64_t max_bytes = UINT32_MAX);

// The whole content of a regular file (open_regular_file with the same arguments) as a
// memory stream positioned at 0, so that a reader's many small reads cost no system call
// each; null when the file cannot be opened or read whole.
std::unique_ptr<u9_memory_stream> read_regular_file(const char* path, FileOpen* outcome = nullptr,
                                                    uint64_t max_bytes = UINT32_MAX);

// The whole content of a regular file of at most `max_bytes`, opened as
// open_regular_nofollow opens it (never blocking, never through a symbolic link at its last
// component); nothing when it cannot be opened so or read whole.
std::optional<std::string> read_regular_text_nofollow(const char* path, uint64_t max_bytes);

// Free bytes on the volume holding `path`, 0 when the OS call fails.
uint64_t free_disk_space(const char* path);
