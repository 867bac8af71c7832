// u9_file over a POSIX descriptor. Reads and writes go through pread/pwrite at the
// recorded position, so the recorded position is the only file pointer that matters.
#include "u9min/file/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "u9min/memory/memory_stream.h"

u9_file::u9_file(int fd, uint32_t size_bytes) : fd_(fd), size_(size_bytes) {}

u9_file::~u9_file() {
  if (view_) ::munmap(view_, view_length_);
  if (fd_ >= 0) ::close(fd_);
}

void u9_file::flush() { ::fsync(fd_); }

uint32_t u9_file::read(void* buffer, uint32_t count) {
  ssize_t got;
  do {
    got = ::pread(fd_, buffer, count, off_t(position_));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  position_ += uint32_t(got);
  return uint32_t(got);
}

uint32_t u9_file::write(const void* buffer, uint32_t count) {
  // Positions are 32-bit: a write that would pass 4 GiB is cut at the limit.
  uint64_t room = uint64_t(UINT32_MAX) - position_;
  if (count > room) count = uint32_t(room);
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t put = ::pwrite(fd_, bytes + done, count - done, off_t(position_) + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += uint32_t(put);
  }
  position_ += done;
  if (position_ > size_) size_ = position_;
  return done;
}

uint32_t u9_file::seek(uint32_t position) {
  position_ = position;
  return position_;
}

void* u9_file::map(uint32_t offset, uint32_t length, int mode) {
  if (view_ || length == 0) return nullptr;
  // mmap needs a page-aligned offset: map from the page start and hand out the
  // address of `offset` inside it.
  long page = ::sysconf(_SC_PAGESIZE);
  uint32_t lead = offset % uint32_t(page);
  bool writable = (mode & 2) != 0;
  // A read-only view past the end would fault on access; refuse it instead.
  if (!writable && uint64_t(offset) + length > size_) return nullptr;
  if (writable && uint64_t(offset) + length > size_) {
    // A writable mapping may extend the file, as a file mapping of that size would.
    if (::ftruncate(fd_, off_t(offset) + length) != 0) return nullptr;
    size_ = offset + length;
  }
  int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, size_t(lead) + length, protection, MAP_SHARED, fd_,
                      off_t(offset - lead));
  if (base == MAP_FAILED) return nullptr;
  view_ = base;
  view_length_ = lead + length;
  return static_cast<char*>(base) + lead;
}

bool u9_file::unmap(void* view, uint32_t length) {
  if (!view_) return false;
  int rc = ::munmap(view_, view_length_);
  view_ = nullptr;
  view_length_ = 0;
  return rc == 0;
}

namespace {

FileIdentity identityOf(const struct stat& info) {
  return FileIdentity{uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size), int64_t(info.st_mtim.tv_sec),
                      int64_t(info.st_mtim.tv_nsec)};
}

// The one way a regular file is opened for reading: the open never blocks, the type and
// size come from the opened descriptor. Returns the descriptor (blocking again) or -1, and
// the status of what was opened in `info`.
int openRegular(const char* path, int extra_flags, uint64_t max_bytes, FileOpen& result, struct stat& info) {
  result = FileOpen::opened;
  if (!path) {
    result = FileOpen::absent;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENXIO: a FIFO or socket without a reader; ELOOP: a link where none is followed;
    // EISDIR cannot happen with O_RDONLY.
    result = errno == ENOENT || errno == ENOTDIR    ? FileOpen::absent
             : errno == ENXIO || errno == ELOOP     ? FileOpen::not_regular
                                                    : FileOpen::unreadable;
    return -1;
  }
  if (::fstat(fd, &info) != 0) {
    result = FileOpen::unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    result = FileOpen::not_regular;
  } else if (uint64_t(info.st_size) > std::min<uint64_t>(max_bytes, UINT32_MAX)) {
    // Sizes are 32-bit in records and on the wire: a file of 4 GiB or more is refused.
    result = FileOpen::too_large;
  } else {
    // Reads of a regular file never wait; the flag only kept the open itself from blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

bool read_identity(const char* path, FileIdentity& identity, bool* regular) {
  struct stat info;
  if (!path || ::lstat(path, &info) != 0) return false;
  identity = identityOf(info);
  if (regular) *regular = S_ISREG(info.st_mode);
  return true;
}

bool read_identity(int fd, FileIdentity& identity) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  identity = identityOf(info);
  return true;
}

int open_regular_nofollow(const char* path, FileIdentity& identity, FileOpen* outcome) {
  FileOpen result;
  struct stat info;
  const int fd = openRegular(path, O_NOFOLLOW, UINT32_MAX, result, info);
  if (fd >= 0) identity = identityOf(info);
  if (outcome) *outcome = result;
  return fd;
}

std::unique_ptr<u9_file> open_regular_file(const char* path, FileOpen* outcome, uint64_t max_bytes) {
  FileOpen result;
  struct stat info;
  const int fd = openRegular(path, 0, max_bytes, result, info);
  if (outcome) *outcome = result;
  return fd >= 0 ? std::make_unique<u9_file>(fd, uint32_t(info.st_size)) : nullptr;
}

u9_buffered_reader::u9_buffered_reader(std::unique_ptr<u9_file> file) : file_(std::move(file)) {}

uint32_t u9_buffered_reader::read(void* buffer, uint32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const uint64_t block_end = uint64_t(block_start_) + block_length_;
    if (position_ >= block_start_ && position_ < block_end) {
      const uint32_t n = uint32_t(std::min<uint64_t>(count - done, block_end - position_));
      std::memcpy(out + done, block_.data() + (position_ - block_start_), n);
      done += n;
      position_ += n;
      continue;
    }
    file_->seek(position_);
    if (count - done >= kBlockBytes) {
      // A large read goes straight into the caller's buffer.
      const uint32_t got = file_->read(out + done, count - done);
      done += got;
      position_ += got;
      break;
    }
    if (block_.empty()) block_.resize(kBlockBytes);
    block_start_ = position_;
    block_length_ = file_->read(block_.data(), kBlockBytes);
    if (block_length_ == 0) break;
  }
  return done;
}

uint32_t u9_buffered_reader::seek(uint32_t position) {
  position_ = position;
  return position_;
}

std::unique_ptr<u9_buffered_reader> open_buffered_regular_file(const char* path, FileOpen* outcome,
                                                               uint64_t max_bytes) {
  std::unique_ptr<u9_file> file = open_regular_file(path, outcome, max_bytes);
  if (!file) return nullptr;
  return std::make_unique<u9_buffered_reader>(std::move(file));
}

std::unique_ptr<u9_memory_stream> read_regular_file(const char* path, FileOpen* outcome, uint64_t max_bytes) {
  std::unique_ptr<u9_file> file = open_regular_file(path, outcome, max_bytes);
  if (!file) return nullptr;
  auto content = std::make_unique<u9_memory_stream>();
  content->reserve(file->size());
  std::vector<uint8_t> piece(1024 * 1024);
  for (uint32_t got; (got = file->read(piece.data(), uint32_t(piece.size()))) != 0;) content->write(piece.data(), got);
  if (content->length() != file->size()) {
    if (outcome) *outcome = FileOpen::unreadable;
    return nullptr;
  }
  content->seek(0);
  return content;
}

std::optional<std::string> read_regular_text_nofollow(const char* path, uint64_t max_bytes) {
  FileOpen result;
  struct stat info;
  const int fd = openRegular(path, O_NOFOLLOW, max_bytes, result, info);
  if (fd < 0) return std::nullopt;
  std::string text(size_t(info.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != text.size()) return std::nullopt;
  return text;
}

std::unique_ptr<u9_file> open_file(const char* path, int mode) {
  if (!path) return nullptr;
  if (mode == U9_FILE_READ) return open_regular_file(path);
  // Everything but plain reading opens read-write: write access alone still lets the
  // library read back and map, and truncating needs write access. O_NONBLOCK keeps a FIFO
  // or device at the path from holding the open up; it is refused below.
  int flags = O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (mode & U9_FILE_CREATE) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat info;
  // Only regular files are data files; sizes are 32-bit in records and on the wire, so a
  // file of 4 GiB or more is refused too.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > UINT32_MAX) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<u9_file>(fd, uint32_t(info.st_size));
}

uint64_t free_disk_space(const char* path) {
  struct statvfs info;
  if (!path || ::statvfs(path, &info) != 0) return 0;
  return uint64_t(info.f_bavail) * info.f_frsize;
}
