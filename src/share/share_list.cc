#include "share/share_list.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "u9min/file/atomic_file.h"
#include "settings/message_sink.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

constexpr size_t kMaxEncodedString = 65534;

}  // namespace

void ShareList::Entries::append(std::string path) {
  const size_t at = dirs_.size();
  ++steps_;
  auto [chain, fresh] = index_.try_emplace(path, Chain{at, at});
  if (!fresh) {
    next_equal_[chain->second.last] = at;
    chain->second.last = at;
  }
  dirs_.push_back(std::move(path));
  removed_.push_back(false);
  next_equal_.push_back(kNone);
}

bool ShareList::Entries::contains(const std::string& path) const {
  ++steps_;
  return index_.count(path) != 0;
}

bool ShareList::Entries::removeFirst(const std::string& path) {
  ++steps_;
  auto chain = index_.find(path);
  if (chain == index_.end()) return false;
  const size_t at = chain->second.first;
  removed_[at] = true;
  ++holes_;
  if (next_equal_[at] == kNone) {
    index_.erase(chain);
  } else {
    chain->second.first = next_equal_[at];
  }
  if (holes_ * 2 > dirs_.size()) compact();
  return true;
}

void ShareList::Entries::copyTo(std::vector<std::string>& out) const {
  out.reserve(out.size() + size());
  for (size_t i = 0; i < dirs_.size(); ++i) {
    if (!removed_[i]) out.push_back(dirs_[i]);
  }
  steps_ += dirs_.size();
}

void ShareList::Entries::compact() {
  Entries live;
  live.dirs_.reserve(size());
  for (size_t i = 0; i < dirs_.size(); ++i) {
    if (!removed_[i]) live.append(std::move(dirs_[i]));
  }
  live.steps_ += steps_ + dirs_.size();
  *this = std::move(live);
}

bool ShareList::load(const std::string& path, const std::string& incoming) {
  Entries read;
  bool ok = true;
  FileOpen outcome;
  // One system call per block, not per string.
  if (std::unique_ptr<u9_buffered_reader> in = open_buffered_regular_file(path.c_str(), &outcome)) {
    try {
      while (in->position() < in->size()) read.append(read_string(*in).str());
    } catch (const u9_err&) {
      messageSink().debug("Error loading shared directory list.\n");
      ok = false;
      // The next save writes only the entries read so far: the rest stays in this copy.
      keepDamagedFile(path);
    }
  } else if (outcome != FileOpen::absent) {
    // A directory, FIFO or device in its place (never waited on), or an unreadable file.
    messageSink().alert("Error loading: %s", path.c_str());
    ok = false;
  }
  if (!read.contains(incoming)) read.append(incoming);
  u9_lock_guard hold(lock_);
  read.addSteps(dirs_.steps());
  dirs_ = std::move(read);
  return ok;
}

bool ShareList::save(const std::string& path) const {
  std::vector<std::string> dirs = entries();
  bool ok = saveFileAtomically(path, [&dirs](u9_stream& out) {
    for (const std::string& dir : dirs) write_string(out, u9_string(dir));
    return true;
  });
  if (!ok) messageSink().debug("**U9 error in ShareList::save()\n");
  return ok;
}

void ShareList::copyTo(std::vector<std::string>& out) const {
  u9_lock_guard hold(lock_);
  dirs_.copyTo(out);
}

std::vector<std::string> ShareList::entries() const {
  std::vector<std::string> out;
  copyTo(out);
  return out;
}

size_t ShareList::size() const {
  u9_lock_guard hold(lock_);
  return dirs_.size();
}

void ShareList::set(const std::vector<std::string>& paths, const std::string& incoming) {
  Entries next;
  for (const std::string& p : paths) {
    if (p.size() <= kMaxEncodedString && !next.contains(p)) next.append(p);
  }
  if (!next.contains(incoming)) next.append(incoming);
  u9_lock_guard hold(lock_);
  next.addSteps(dirs_.steps());
  dirs_ = std::move(next);
}

bool ShareList::add(const std::string& path) {
  if (path.size() > kMaxEncodedString) return false;
  u9_lock_guard hold(lock_);
  if (dirs_.contains(path)) return false;
  dirs_.append(path);
  return true;
}

void ShareList::remove(const std::string& path) {
  u9_lock_guard hold(lock_);
  dirs_.removeFirst(path);
}

uint64_t ShareList::steps() const {
  u9_lock_guard hold(lock_);
  return dirs_.steps();
}

namespace {

// Depth first, in name order, without recursion (a deep tree cannot exhaust a small thread
// stack). Below the root nothing is reached through a symbolic link: the directory is
// opened with O_NOFOLLOW and listed from that descriptor, so a link swapped in after the
// listing above cannot lead the walk out of the tree either. A directory is listed once,
// however often it is reached (bind mounts).
void walkTree(const std::string& root, std::vector<std::string>& out, std::vector<std::string>* unreadable) {
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    const bool is_root = path == root;  // every other path is longer
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (is_root ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Gone in the meantime, not a directory, or a link below the root: nothing to share.
      // Anything else (no permission, a path too long) is said.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && unreadable) unreadable->push_back(path);
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) {
      ::close(fd);
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      if (unreadable) unreadable->push_back(path);
      continue;
    }
    out.push_back(path);
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      // Entries the listing knows to be anything but a directory are not opened at all.
      if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);  // closes fd
    std::sort(names.begin(), names.end());
    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (auto it = names.rbegin(); it != names.rend(); ++it) stack.push_back(prefix + *it);
  }
}

}  // namespace

void addDirectoryTree(const std::string& path, std::vector<std::string>& out, std::vector<std::string>* unreadable) {
  walkTree(path, out, unreadable);
}
