#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "u9min/socket.h"
#include "u9min/socket_events.h"

namespace {

// The list for each event bit, in the order of list_sizes_.
constexpr int kListEvents[3] = {U9_READABLE, U9_WRITABLE, U9_ERROR_EVENT};

// epoll's readiness bits are poll's, so the one translation serves both.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLPRI == POLLPRI && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP);

}  // namespace

u9_socket_set::u9_socket_set() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

u9_socket_set::~u9_socket_set() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void u9_socket_set::control(int handle, int was, int now) {
  if (epoll_fd_ < 0) return;
  epoll_event ev{};
  ev.events = uint32_t(poll_events_for(now));
  ev.data.fd = handle;
  if (now == 0) {
    // Fails harmlessly when the handle was closed first: the kernel dropped it then.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, handle, nullptr);
    return;
  }
  // A handle closed while registered left the kernel's set, and its number may be back
  // as a new socket; a handle the kernel still holds under that number is modified.
  if (::epoll_ctl(epoll_fd_, was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &ev) == 0) return;
  if (was && errno == ENOENT) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, handle, &ev);
  } else if (!was && errno == EEXIST) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, handle, &ev);
  }
}

void u9_socket_set::add(const u9_socket& socket, int events) {
  const int handle = socket.handle();
  events &= U9_READABLE | U9_WRITABLE | U9_ERROR_EVENT;
  if (handle < 0 || events == 0) return;
  if (size_t(handle) >= entries_.size()) entries_.resize(size_t(handle) + 1);
  Entry& entry = entries_[size_t(handle)];
  const int was = entry.asked;
  const int now = was | events;
  // Told to the kernel even when the mask is unchanged: the number may now name another
  // socket (one closed without being removed, and its number reused), which the kernel
  // does not hold yet.
  for (int i = 0; i < 3; ++i) {
    if ((now & kListEvents[i]) && !(was & kListEvents[i])) ++list_sizes_[i];
  }
  if (was == 0) ++registered_;
  entry.asked = now;
  control(handle, was, now);
}

void u9_socket_set::remove(const u9_socket& socket) {
  const int handle = socket.handle();
  if (handle < 0 || size_t(handle) >= entries_.size()) return;
  Entry& entry = entries_[size_t(handle)];
  if (entry.asked == 0) return;
  for (int i = 0; i < 3; ++i) {
    if (entry.asked & kListEvents[i]) --list_sizes_[i];
  }
  --registered_;
  control(handle, entry.asked, 0);
  // What the last select reported stays readable until the next one, as it did.
  entry.asked = 0;
}

void u9_socket_set::clear() {
  for (size_t handle = 0; handle < entries_.size(); ++handle) {
    if (entries_[handle].asked) control(int(handle), entries_[handle].asked, 0);
    entries_[handle].asked = 0;
  }
  for (size_t& n : list_sizes_) n = 0;
  registered_ = 0;
}

int u9_socket_set::select(int timeout_ms) {
  for (int handle : reported_) {
    if (size_t(handle) < entries_.size()) entries_[size_t(handle)].occurred = 0;
  }
  reported_.clear();
  if (epoll_fd_ < 0) return -1;
  // Room for every registered handle, so one wait reports all that are ready.
  if (ready_.size() < std::max<size_t>(registered_, 1)) ready_.resize(std::max<size_t>(registered_, 1));

  const uint64_t started_us = client_clock_us();
  int rc;
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      const int elapsed_ms = int((client_clock_us() - started_us) / 1000);
      wait_ms = std::max(0, timeout_ms - elapsed_ms);
    }
    rc = ::epoll_wait(epoll_fd_, ready_.data(), int(ready_.size()), timeout_ms < 0 ? -1 : wait_ms);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc <= 0) return rc;

  int hits = 0;
  for (int i = 0; i < rc; ++i) {
    const int handle = ready_[size_t(i)].data.fd;
    if (handle < 0 || size_t(handle) >= entries_.size()) continue;
    Entry& entry = entries_[size_t(handle)];
    entry.occurred = library_events_for(short(ready_[size_t(i)].events), entry.asked);
    if (entry.occurred == 0) continue;
    reported_.push_back(handle);
    hits += __builtin_popcount(unsigned(entry.occurred));
  }
  return hits;
}

int u9_socket_set::is_set(const u9_socket& socket, int events) const {
  const int handle = socket.handle();
  if (handle < 0 || size_t(handle) >= entries_.size()) return 0;
  return entries_[size_t(handle)].occurred & events;
}

size_t u9_socket_set::count(int events) const {
  size_t total = 0;
  for (int i = 0; i < 3; ++i)
    if (events & kListEvents[i]) total += list_sizes_[i];
  return total;
}
