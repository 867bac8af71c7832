#include <algorithm>
#include <cerrno>

#include "u9min/socket.h"
#include "u9min/socket_events.h"

namespace {

// The list for each event bit, in the order of lists_.
constexpr int kListEvents[3] = {U9_READABLE, U9_WRITABLE, U9_ERROR_EVENT};

}  // namespace

void u9_socket_set::add(const u9_socket& socket, int events) {
  int handle = socket.handle();
  if (handle < 0) return;
  for (int i = 0; i < 3; ++i) {
    if (!(events & kListEvents[i])) continue;
    std::vector<int>& list = lists_[i];
    if (list.empty()) list.reserve(64);
    if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
  }
}

void u9_socket_set::remove(const u9_socket& socket) {
  int handle = socket.handle();
  for (std::vector<int>& list : lists_) list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

void u9_socket_set::clear() {
  for (std::vector<int>& list : lists_) list.clear();
}

int u9_socket_set::select(int timeout_ms) {
  // Working copy: every distinct handle once, with the union of the lists it is in.
  std::vector<std::pair<int, int>> wanted;
  for (int i = 0; i < 3; ++i)
    for (int handle : lists_[i]) wanted.emplace_back(handle, kListEvents[i]);
  std::sort(wanted.begin(), wanted.end());
  poll_.clear();
  asked_.clear();
  occurred_.clear();
  for (const auto& [handle, events] : wanted) {
    if (!poll_.empty() && poll_.back().fd == handle) {
      asked_.back() |= events;
    } else {
      poll_.push_back(pollfd{handle, 0, 0});
      asked_.push_back(events);
    }
  }
  for (size_t i = 0; i < poll_.size(); ++i) poll_[i].events = poll_events_for(asked_[i]);
  occurred_.assign(poll_.size(), 0);

  uint64_t started_us = client_clock_us();
  int rc;
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      int elapsed_ms = int((client_clock_us() - started_us) / 1000);
      wait_ms = std::max(0, timeout_ms - elapsed_ms);
    }
    rc = ::poll(poll_.data(), nfds_t(poll_.size()), timeout_ms < 0 ? -1 : wait_ms);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc <= 0) return rc;

  int hits = 0;
  for (size_t i = 0; i < poll_.size(); ++i) {
    occurred_[i] = library_events_for(poll_[i].revents, asked_[i]);
    hits += __builtin_popcount(unsigned(occurred_[i]));
  }
  return hits;
}

int u9_socket_set::is_set(const u9_socket& socket, int events) const {
  int handle = socket.handle();
  auto at = std::lower_bound(poll_.begin(), poll_.end(), handle,
                             [](const pollfd& entry, int fd) { return entry.fd < fd; });
  if (at == poll_.end() || at->fd != handle) return 0;
  return occurred_[size_t(at - poll_.begin())] & events;
}

size_t u9_socket_set::count(int events) const {
  size_t total = 0;
  for (int i = 0; i < 3; ++i)
    if (events & kListEvents[i]) total += lists_[i].size();
  return total;
}
