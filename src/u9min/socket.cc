/*
 * Implements u9_socket over POSIX IPv4 sockets. Each method checks fd_, makes one system call and
 * folds its result through map_transfer into the library's convention: a count, 0 for "try again",
 * -1 for gone. create and wrap close any earlier descriptor first, so one object can be reused.
 * wait polls the single descriptor and translates events through socket_events.h, while add_to and
 * remove_from hand the socket to a u9_socket_set.
 */
#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "u9min/socket.h"
#include "u9min/socket_events.h"

namespace {

// ip() and port_network() are already in network order, so both are copied without conversion.
sockaddr_in to_sockaddr(const u9_address& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address.ip();
  out.sin_port = address.port_network();
  return out;
}

std::unique_ptr<u9_address> from_sockaddr(const sockaddr_in& in) {
  // set_port takes host order, hence the ntohs on the stored network-order port.
  auto address = std::make_unique<u9_address>(in.sin_addr.s_addr, 0);
  address->set_port(ntohs(in.sin_port));
  return address;
}

// EINTR counts as "would block", so an interrupted call reports 0 (retry) rather than a broken
// connection.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The result of one receive or send: the count, 0 for "try again", -1 for gone.
int map_transfer(ssize_t result, bool zero_means_closed) {
  // For example, recv returning 0 on a stream is the peer's orderly close (-1), while recvfrom
  // returning 0 is an empty datagram (0). errno must still belong to the failed call, so nothing
  // may run between the system call and this.
  if (result > 0) return int(result);
  if (result == 0) return zero_means_closed ? -1 : 0;
  return would_block(errno) ? 0 : -1;
}

}  // namespace

u9_socket::u9_socket(int kind) { create(kind); }

u9_socket::~u9_socket() { close(); }

bool u9_socket::create(int kind) {
  // Closing first keeps a repeated create from leaking the previous descriptor.
  close();
  kind_ = kind;
  // Any kind other than U9_STREAM gives a datagram socket. SOCK_CLOEXEC keeps child processes from
  // inheriting it.
  fd_ = ::socket(AF_INET, (kind == U9_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  failed_ = fd_ < 0;
  closed_ = failed_;
  return !failed_;
}

void u9_socket::wrap(int handle, int kind) {
  close();
  fd_ = handle;
  kind_ = kind;
  failed_ = false;
  // A negative handle is adopted as closed; failed_ is cleared either way.
  closed_ = handle < 0;
}

void u9_socket::set_blocking(bool blocking) {
  // Does nothing when there is no descriptor or F_GETFL fails; the other file flags are preserved.
  if (fd_ < 0) return;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  ::fcntl(fd_, F_SETFL, flags);
}

bool u9_socket::set_reuse_address() {
  int on = 1;
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool u9_socket::bind(const u9_address& local) {
  sockaddr_in address = to_sockaddr(local);
  return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool u9_socket::listen(int backlog) { return fd_ >= 0 && ::listen(fd_, backlog) == 0; }

bool u9_socket::connect(const u9_address& address) {
  if (fd_ < 0) return false;
  sockaddr_in remote = to_sockaddr(address);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return true;
  // On a non-blocking socket these mean the connect has started or already finished. Its outcome
  // is learned later through wait and pending_error.
  return errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINTR || errno == EALREADY ||
         errno == EISCONN;
}

int u9_socket::wait(int events, int timeout_ms, u9_progress* progress) {
  pollfd entry{};
  entry.fd = fd_;
  entry.events = poll_events_for(events);
  // Without progress reports: one wait for the whole limit. With them: slices of 100 ms,
  // reporting (elapsed + 1) / (limit + 1) after each empty slice.
  constexpr int kSliceMs = 100;
  // Slicing needs both progress and a limit. With progress but no limit, the loop waits in 100 ms
  // slices and never reports. For a 1000 ms limit, the first empty slice reports (100+1)/(1000+1)
  // ≈ 0.10. The +1 also keeps a 0 ms limit from dividing by zero.
  bool sliced = progress && timeout_ms >= 0;
  uint64_t started_us = client_clock_us();
  for (;;) {
    // Elapsed time is measured anew each round, so retries after EINTR and each slice wait only
    // for what remains of the limit.
    int elapsed_ms = int((client_clock_us() - started_us) / 1000);
    int wait_ms;
    if (timeout_ms < 0)
      wait_ms = progress ? kSliceMs : -1;
    else
      wait_ms = std::max(0, timeout_ms - elapsed_ms);
    if (sliced) wait_ms = std::min(wait_ms, kSliceMs);
    entry.revents = 0;
    int rc = ::poll(&entry, 1, wait_ms);
    // EINTR loops again; any other poll failure is reported as a time-out (0).
    if (rc < 0 && errno != EINTR) return 0;
    if (rc > 0) {
      // This can be 0 only when errors were not asked for. In that case the sleep keeps a
      // condition that makes poll return at once from spinning the loop.
      int occurred = library_events_for(entry.revents, events);
      if (occurred) return occurred;
      ::poll(nullptr, 0, wait_ms);  // nothing asked for can happen: let the time pass
    }
    elapsed_ms = int((client_clock_us() - started_us) / 1000);
    if (sliced && rc == 0)
      progress->progress((double(elapsed_ms) + 1.0) / (double(timeout_ms) + 1.0));
    // The limit is checked after each wait; a negative limit never ends the loop here.
    if (timeout_ms >= 0 && elapsed_ms >= timeout_ms) return 0;
  }
}

int u9_socket::read(void* buffer, int n) {
  if (fd_ < 0) return -1;
  // A non-positive count returns 0 without a system call.
  if (n <= 0) return 0;
  return map_transfer(::recv(fd_, buffer, size_t(n), 0), true);
}

int u9_socket::write(const void* buffer, int n) {
  if (fd_ < 0) return -1;
  if (n <= 0) return 0;
  return map_transfer(::send(fd_, buffer, size_t(n), MSG_NOSIGNAL), true);
}

int u9_socket::read_pair(void* first, int first_n, void* second, int second_n) {
  if (fd_ < 0) return -1;
  // Negative lengths are clamped to 0; if both parts are empty, no call is made.
  iovec parts[2] = {{first, size_t(std::max(first_n, 0))}, {second, size_t(std::max(second_n, 0))}};
  if (parts[0].iov_len + parts[1].iov_len == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return map_transfer(::recvmsg(fd_, &message, 0), true);
}

int u9_socket::write_pair(const void* first, int first_n, const void* second, int second_n, bool more) {
  if (fd_ < 0) return -1;
  iovec parts[2] = {{const_cast<void*>(first), size_t(std::max(first_n, 0))},
                    {const_cast<void*>(second), size_t(std::max(second_n, 0))}};
  if (parts[0].iov_len + parts[1].iov_len == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return map_transfer(::sendmsg(fd_, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0)), true);
}

int u9_socket::write_file(int file_fd, uint64_t offset, int n) {
  if (fd_ < 0 || file_fd < 0) return -1;
  if (n <= 0) return 0;
  // sendfile advances the local copy `at`, not the caller's offset.
  off_t at = off_t(offset);
  const ssize_t put = ::sendfile(fd_, file_fd, &at, size_t(n));
  // 0 with bytes asked for: the file is shorter than it was. sendfile has no MSG_NOSIGNAL:
  // the sockets module ignores SIGPIPE, so a broken connection reports EPIPE (-1).
  return map_transfer(put, true);
}

bool u9_socket::accept(u9_socket& out) {
  if (fd_ < 0) return false;
  // The accepted socket keeps the listening socket's blocking mode, as it did on the
  // platform the callers were written for (Linux would otherwise make it blocking).
  int flags = ::fcntl(fd_, F_GETFL);
  // If F_GETFL fails, the accepted socket is made blocking.
  int extra = (flags >= 0 && (flags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0;
  int handle = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | extra);
  if (handle < 0) return false;
  // out takes this socket's kind; wrap closes whatever out held before.
  out.wrap(handle, kind_);
  return true;
}

int u9_socket::receive_from(void* buffer, int n, u9_address& from) {
  if (fd_ < 0) return -1;
  if (n <= 0) return 0;
  sockaddr_in source{};
  socklen_t length = sizeof source;
  ssize_t got =
      ::recvfrom(fd_, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&source), &length);
  // An empty datagram is not a closed connection: it reads as "nothing".
  int result = map_transfer(got, false);
  // On 0 or -1, `from` keeps its previous value.
  if (result > 0) {
    from.set_ip(source.sin_addr.s_addr);
    from.set_port(ntohs(source.sin_port));
  }
  return result;
}

int u9_socket::send_to(const void* buffer, int n, const u9_address& to) {
  if (fd_ < 0) return -1;
  // A zero count still sends, as an empty datagram; only a negative count is skipped.
  if (n < 0) return 0;
  sockaddr_in remote = to_sockaddr(to);
  ssize_t put = ::sendto(fd_, buffer, size_t(n), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  return map_transfer(put, false);
}

std::unique_ptr<u9_address> u9_socket::local_address() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The result carries only the address and port, with no host name.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return nullptr;
  return from_sockaddr(local);
}

std::unique_ptr<u9_address> u9_socket::peer_address() const {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return nullptr;
  return from_sockaddr(peer);
}

int u9_socket::pending_error() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (fd_ < 0) return EBADF;
  // Reading SO_ERROR also clears the pending error, so a second call returns 0.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void u9_socket::close() {
  // fd_ becomes -1, so a second close makes no system call.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

void u9_socket::add_to(u9_socket_set& set, int events) { set.add(*this, events); }

void u9_socket::remove_from(u9_socket_set& set) { set.remove(*this); }
