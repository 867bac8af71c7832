#include "console/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include "settings/base_lock.h"
#include "settings/message_sink.h"
#include "settings/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a second start looks again for the socket of a client that is still starting.
constexpr std::chrono::milliseconds kStartingRetry{100};
// How long the door stops accepting after it ran out of descriptors or memory.
constexpr std::chrono::milliseconds kListenerPause{200};

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// The socket's address: its path when that fits in sun_path, else the same file reached
// through the directory's descriptor, which is short whatever the directory's path.
bool socketAddress(const std::string& base_dir, int dir_fd, UnixAddress& out) {
  std::string path = joinPath(base_dir, kInstanceSocketName);
  if (path.size() >= sizeof out.addr.sun_path) {
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kInstanceSocketName;
  }
  if (path.size() >= sizeof out.addr.sun_path) return false;
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  out.length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int openDirectory(const std::string& base_dir) { return ::open(base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// True when the process at the other end of the Unix-domain socket `fd` runs as this user.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
         cred.uid == ::geteuid();
}

// A non-blocking connection to `address`: the descriptor, or -1 with errno set. A listener
// whose backlog is full gives EAGAIN rather than a wait.
int connectNonBlocking(const UnixAddress& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or poll failed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends `line` and reads the one-line answer into `answer`; false when none came whole in
// time (or it was longer than a request line).
bool request(int fd, const std::string& line, Clock::time_point deadline, std::string& answer) {
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  answer.clear();
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return true;
      if (answer.size() >= kMaxInstanceLine) return false;
      answer.push_back(c);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
}

// One accepted connection of the door, with the bytes of its unfinished line.
struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string in;
  int lines = 0;
};

}  // namespace

std::unique_ptr<InstanceDoor> InstanceDoor::open(const std::string& base_dir, Hooks hooks, std::string& error) {
  const std::string path = joinPath(base_dir, kInstanceSocketName);
  const int dir_fd = openDirectory(base_dir);
  if (dir_fd < 0) {
    error = "Can't open " + base_dir + ": " + std::strerror(errno);
    return nullptr;
  }
  auto fail = [&](const std::string& reason, int fd = -1) -> std::unique_ptr<InstanceDoor> {
    error = reason;
    if (fd >= 0) ::close(fd);
    ::close(dir_fd);
    return nullptr;
  };
  UnixAddress address;
  if (!socketAddress(base_dir, dir_fd, address)) return fail("The path of " + path + " is too long for a socket.");

  // A socket under the name is a killed client's when nobody answers on it; anything else
  // there is not ours to remove.
  struct stat st;
  if (::fstatat(dir_fd, kInstanceSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " is not a socket: a second start cannot hand its link over.");
    const int probe = connectNonBlocking(address);
    if (probe >= 0 || errno == EAGAIN) {
      if (probe >= 0) ::close(probe);
      return fail("Another program answers on " + path + ": a second start cannot hand its link over.");
    }
    if (errno != ECONNREFUSED) return fail("Can't probe " + path + ": " + std::strerror(errno));
    if (::unlinkat(dir_fd, kInstanceSocketName, 0) != 0 && errno != ENOENT) {
      return fail("Can't remove the stale " + path + ": " + std::strerror(errno));
    }
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("Can't make a socket: ") + std::strerror(errno));
  // The file's mode keeps other users out; SO_PEERCRED is checked on every connection all
  // the same, for the moment between bind and chmod.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    return fail("Can't listen on " + path + ": " + std::strerror(errno), fd);
  }
  if (::fchmodat(dir_fd, kInstanceSocketName, 0600, 0) != 0 || ::listen(fd, 16) != 0 ||
      ::fstatat(dir_fd, kInstanceSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::string reason = "Can't listen on " + path + ": " + std::strerror(errno);
    ::unlinkat(dir_fd, kInstanceSocketName, 0);
    return fail(reason, fd);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string reason = std::string("Can't make a pipe: ") + std::strerror(errno);
    ::unlinkat(dir_fd, kInstanceSocketName, 0);
    return fail(reason, fd);
  }
  std::unique_ptr<InstanceDoor> door(new InstanceDoor(fd, dir_fd, wake[0], wake[1], std::move(hooks)));
  door->socket_dev_ = st.st_dev;
  door->socket_ino_ = st.st_ino;
  door->thread_ = std::thread([d = door.get()] { d->run(); });
  return door;
}

InstanceDoor::InstanceDoor(int listen_fd, int dir_fd, int wake_read, int wake_write, Hooks hooks)
    : listen_fd_(listen_fd), dir_fd_(dir_fd), wake_read_(wake_read), wake_write_(wake_write), hooks_(std::move(hooks)) {}

InstanceDoor::~InstanceDoor() {
  const char stop = 0;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // A later client may have put its own socket under the name (after this one's lock was
  // lost with a deleted directory, say): only the file this door made goes.
  struct stat st;
  if (::fstatat(dir_fd_, kInstanceSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlinkat(dir_fd_, kInstanceSocketName, 0);
  }
  for (int fd : {listen_fd_, dir_fd_, wake_read_, wake_write_}) ::close(fd);
}

void InstanceDoor::run() {
  std::deque<Connection> connections;  // oldest first; this thread's own
  auto drop = [&](size_t i) {
    ::close(connections[i].fd);
    connections.erase(connections.begin() + std::ptrdiff_t(i));
  };
  // Takes up one request line; false when the connection is to end.
  auto serve = [&](Connection& c, const std::string& line) {
    if (c.lines == kMaxInstanceLines) return false;
    ++c.lines;
    try {
      if (line == "show" || line == "open") {
        if (hooks_.show) hooks_.show(line == "open");
      } else if (line.rfind("link ", 0) == 0) {
        std::string refused = hooks_.link ? hooks_.link(line.substr(5)) : std::string();
        if (!refused.empty()) {
          // One line, and no longer than a request line.
          for (char& ch : refused) {
            if (ch == '\n' || ch == '\r') ch = ' ';
          }
          if (refused.size() > kMaxInstanceLine - 10) refused.resize(kMaxInstanceLine - 10);
          const std::string answer = "refused " + refused + "\n";
          return ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(answer.size());
        }
      } else {
        return false;
      }
    } catch (const std::exception& e) {
      messageSink().alert("*** Exception in the instance socket: %s", e.what());
      return false;
    }
    return ::send(c.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3;
  };
  // Reads what `c` sent and serves its complete lines; false when it is to end.
  auto receive = [&](Connection& c) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.in.append(chunk, size_t(n));
      size_t end;
      while ((end = c.in.find('\n')) != std::string::npos) {
        if (end + 1 > kMaxInstanceLine) return false;
        std::string line = c.in.substr(0, end);
        c.in.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!serve(c, line)) return false;
      }
      if (c.in.size() >= kMaxInstanceLine) return false;
    }
  };

  // Out of descriptors, accept fails while the listener stays readable: the listener is
  // left out of the poll for a moment rather than spinning on it.
  Clock::time_point listener_paused_until{};
  std::vector<pollfd> polled;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool listening = now >= listener_paused_until;
    std::optional<Clock::time_point> wake_at;
    if (!listening) wake_at = listener_paused_until;
    polled.assign({{wake_read_, POLLIN, 0}, {listen_fd_, short(listening ? POLLIN : 0), 0}});
    for (const Connection& c : connections) {
      polled.push_back({c.fd, POLLIN, 0});
      wake_at = std::min(wake_at.value_or(c.deadline), c.deadline);
    }
    int timeout_ms = -1;
    if (wake_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
      timeout_ms = int(std::clamp<long long>(left, 0, kInstanceTimeout.count()));
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) break;
    if (polled[0].revents) break;

    // The connections first, while polled[] still matches them; the last first, so that
    // dropping one leaves the indices before it as they are.
    const Clock::time_point after = Clock::now();
    for (size_t i = connections.size(); i-- > 0;) {
      Connection& c = connections[i];
      const bool keep = (polled[i + 2].revents == 0 || receive(c)) && after < c.deadline;
      if (!keep) drop(i);
    }
    if (!(polled[1].revents & POLLIN)) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          listener_paused_until = Clock::now() + kListenerPause;
        }
        break;
      }
      if (!sameUser(fd)) {
        ::close(fd);
        continue;
      }
      if (connections.size() >= kMaxInstanceConnections) drop(0);
      connections.push_back(Connection{fd, Clock::now() + kInstanceTimeout, {}, 0});
    }
  }
  while (!connections.empty()) drop(connections.size() - 1);
}

HandOverResult handOverToRunningClient(const std::string& base_dir, const std::string& link, bool open_page,
                                       std::string* why) {
  if (link.size() + 6 > kMaxInstanceLine || link.find_first_of("\r\n") != std::string::npos) {
    return HandOverResult::kBadLink;
  }
  const int dir_fd = openDirectory(base_dir);
  if (dir_fd < 0) return HandOverResult::kNoAnswer;
  UnixAddress address;
  const int fd = socketAddress(base_dir, dir_fd, address) ? connectNonBlocking(address) : -1;
  ::close(dir_fd);
  if (fd < 0) return HandOverResult::kNoAnswer;
  // The link goes only to a client of this user.
  HandOverResult result = HandOverResult::kNotTakenUp;
  const Clock::time_point deadline = Clock::now() + kInstanceTimeout;
  std::string answer;
  bool refused = false;
  bool taken = sameUser(fd);
  if (taken && !link.empty()) {
    taken = request(fd, "link " + link + "\n", deadline, answer);
    refused = taken && answer.rfind("refused ", 0) == 0;
    if (refused && why) *why = answer.substr(8);
    taken = taken && (refused || answer == "ok");
  }
  if (taken && request(fd, open_page ? "open\n" : "show\n", deadline, answer) && answer == "ok") {
    result = refused ? HandOverResult::kRefused : HandOverResult::kHanded;
  }
  ::close(fd);
  return result;
}

std::optional<int> handOverIfRunning(const std::string& base_dir, const std::string& link, bool open_page,
                                     std::chrono::milliseconds starting_wait) {
  const Clock::time_point deadline = Clock::now() + starting_wait;
  for (;;) {
    // Asked again each round: a client that was stopping may have let the directory go.
    const BaseLock lock = tryLockBaseDirectory(base_dir);
    if (lock.result != BaseLockResult::kBusy) {
      if (lock.fd >= 0) ::close(lock.fd);
      return std::nullopt;
    }
    std::string why;
    switch (handOverToRunningClient(base_dir, link, open_page, &why)) {
      case HandOverResult::kRefused:
        messageSink().print("Trellisnode is already running: it refused the link: %s", why.c_str());
        return 1;
      case HandOverResult::kHanded:
        messageSink().print("%s", link.empty() ? "Trellisnode is already running: asked it to show itself."
                                               : "Trellisnode is already running: the link was handed to it.");
        if (open_page) {
          messageSink().print("Its page opens in the browser; without a desktop, open file://%s/%s within two minutes.",
                              base_dir.c_str(), kPageLaunchFileName);
        }
        return 1;
      case HandOverResult::kBadLink:
        messageSink().alert("Trellisnode is already running in %s; the link cannot be handed over (too long, or more than one line).",
                            base_dir.c_str());
        return 1;
      case HandOverResult::kNotTakenUp:
        messageSink().alert("Trellisnode is already running in %s, but did not answer.", base_dir.c_str());
        return 1;
      case HandOverResult::kNoAnswer:
        break;
    }
    if (Clock::now() >= deadline) {
      messageSink().alert("Trellisnode is already running in %s.", base_dir.c_str());
      return 1;
    }
    std::this_thread::sleep_for(kStartingRetry);
  }
}
