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

bool contains(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

bool ShareList::load(const std::string& path, const std::string& incoming) {
  std::vector<std::string> read;
  bool ok = true;
  FileOpen outcome;
  if (std::unique_ptr<u9_file> file = open_regular_file(path.c_str(), &outcome)) {
    try {
      while (file->position() < file->size()) read.push_back(read_string(*file).str());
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
  if (!contains(read, incoming)) read.push_back(incoming);
  u9_lock_guard hold(lock_);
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
  out.insert(out.end(), dirs_.begin(), dirs_.end());
}

std::vector<std::string> ShareList::entries() const {
  u9_lock_guard hold(lock_);
  return dirs_;
}

size_t ShareList::size() const {
  u9_lock_guard hold(lock_);
  return dirs_.size();
}

void ShareList::set(const std::vector<std::string>& paths, const std::string& incoming) {
  std::vector<std::string> next;
  for (const std::string& p : paths) {
    if (p.size() <= kMaxEncodedString && !contains(next, p)) next.push_back(p);
  }
  if (!contains(next, incoming)) next.push_back(incoming);
  u9_lock_guard hold(lock_);
  dirs_ = std::move(next);
}

bool ShareList::add(const std::string& path) {
  if (path.size() > kMaxEncodedString) return false;
  u9_lock_guard hold(lock_);
  if (contains(dirs_, path)) return false;
  dirs_.push_back(path);
  return true;
}

void ShareList::remove(const std::string& path) {
  u9_lock_guard hold(lock_);
  auto it = std::find(dirs_.begin(), dirs_.end(), path);
  if (it != dirs_.end()) dirs_.erase(it);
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
