// IPv4 addresses, non-blocking sockets and socket sets (waiting with epoll). The socket
// pools, connections, the UDP annex and the proxy connector are written against these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>

#include "u9min/file/stream.h"
#include "u9min/string/u9_string.h"
#include "u9min/threads/threads.h"

// An IPv4 socket address plus an optional host name. Equality compares the 4-byte address
// only (not the port, not the name).
class u9_address {
 public:
  u9_address() = default;
  // Host text kept as the name; the 4-byte address is filled when `host` is dotted.
  u9_address(const char* host, uint16_t port);
  u9_address(uint32_t ip_network_order, uint16_t port);

  // The 4 address bytes as they travel (first octet in the low byte of the value).
  uint32_t ip() const { return ip_; }
  void set_ip(uint32_t ip_network_order) { ip_ = ip_network_order; }
  uint16_t port() const;           // host order
  void set_port(uint16_t port);    // stored in network order
  uint16_t port_network() const { return port_n_; }
  const u9_string& host() const { return host_; }
  void set_host(const char* host) { host_ = host; }

  // The host name when set, else "%d.%d.%d.%d".
  void text(u9_stream& stream) const;
  std::string text() const;
  // Reverse look-up printed with "%s"; false when it fails.
  bool host_name(u9_stream& stream) const;
  std::string reverse_lookup() const;  // "" on failure

  bool operator==(const u9_address& o) const { return ip_ == o.ip_; }

 private:
  uint32_t ip_ = 0;      // network order
  uint16_t port_n_ = 0;  // network order
  u9_string host_;
};

enum : int { U9_READABLE = 1, U9_WRITABLE = 2, U9_ERROR_EVENT = 4 };
enum : int { U9_STREAM = 1, U9_DATAGRAM = 2 };

// Told the fraction of a wait's limit that has passed, after each empty 100 ms slice.
class u9_progress {
 public:
  virtual ~u9_progress() = default;
  virtual void progress(double fraction) = 0;
};

class u9_socket_set;

class u9_socket {
 public:
  u9_socket() = default;
  explicit u9_socket(int kind);  // creates; failure sets creation_failed()
  u9_socket(const u9_socket&) = delete;
  u9_socket& operator=(const u9_socket&) = delete;
  virtual ~u9_socket();

  bool create(int kind);
  void wrap(int handle, int kind);  // adopts an open descriptor
  bool creation_failed() const { return failed_; }
  bool closed() const { return closed_ || fd_ < 0; }
  int handle() const { return fd_; }
  int kind() const { return kind_; }

  void set_blocking(bool blocking);
  bool set_reuse_address();
  bool bind(const u9_address& local);  // address 0 = any
  bool listen(int backlog = 64);
  // True unless the OS reports an immediate error (in progress counts as started).
  virtual bool connect(const u9_address& address);
  // events: U9_READABLE | U9_WRITABLE | U9_ERROR_EVENT. Negative timeout = no limit.
  // Returns the events that occurred, 0 on time-out. With `progress` and a limit, the wait
  // runs in 100 ms slices and `progress` hears (elapsed + 1) / (limit + 1) after each
  // empty slice. A pending error (refused connect) is U9_ERROR_EVENT, not writability,
  // when errors are asked for; a hang-up makes the socket readable (read then gives -1).
  virtual int wait(int events, int timeout_ms, u9_progress* progress = nullptr);
  // One receive/send: count, 0 = would block, -1 = closed by the peer or broken.
  // Sends never raise SIGPIPE.
  virtual int read(void* buffer, int n);
  virtual int write(const void* buffer, int n);
  // One receive into `first`, then, once it is full, into `second`; as read() counts.
  virtual int read_pair(void* first, int first_n, void* second, int second_n);
  // One send of `first` then `second` (either may be empty), as write() counts: a frame's
  // header and body leave in one system call and one segment instead of two. `more`: bytes
  // of the same frame follow at once (MSG_MORE), so a short tail waits for them.
  virtual int write_pair(const void* first, int first_n, const void* second, int second_n, bool more = false);
  // Sends n bytes of the open file `file_fd` from `offset` straight from the page cache
  // (no copy through user memory), as write() counts; -1 also when the file ends first.
  virtual int write_file(int file_fd, uint64_t offset, int n);
  // Wraps one waiting connection into `out` (same kind, same blocking mode as this
  // listening socket); false when none could be accepted.
  bool accept(u9_socket& out);
  // Datagrams: count, 0 = nothing (or an empty datagram), -1 = broken. `from` is set only
  // when a byte arrived.
  int receive_from(void* buffer, int n, u9_address& from);
  int send_to(const void* buffer, int n, const u9_address& to);
  std::unique_ptr<u9_address> local_address() const;
  std::unique_ptr<u9_address> peer_address() const;  // null when the OS refuses
  // Pending socket error (SO_ERROR), 0 when none; for finishing a non-blocking connect.
  int pending_error() const;
  void close();

  void add_to(u9_socket_set& set, int events);
  void remove_from(u9_socket_set& set);

  u9_critical_section& lock() { return lock_; }  // for the owner's use

 protected:
  u9_critical_section lock_;
  int fd_ = -1;
  bool closed_ = true;
  int kind_ = U9_STREAM;
  bool failed_ = false;
};

// Waits on many sockets at once. Belongs to the one thread that selects on it.
// Registrations are kept in the kernel between waits (epoll, level-triggered), so a wait
// costs what the ready sockets cost, not what the registered ones do; there is no cap on
// the number of handles. A socket must be removed before it is closed (a closed handle
// simply stops being reported).
class u9_socket_set {
 public:
  u9_socket_set();
  u9_socket_set(const u9_socket_set&) = delete;
  u9_socket_set& operator=(const u9_socket_set&) = delete;
  ~u9_socket_set();

  // Adds the handle to each list named by `events` (a handle is kept once per list).
  void add(const u9_socket& socket, int events);
  // Deletes the handle from all three lists.
  void remove(const u9_socket& socket);
  void clear();
  // Negative timeout = no limit. Returns the number of (socket, list) hits, as select
  // counts them; 0 on time-out, -1 when the OS call fails.
  int select(int timeout_ms);
  // Which of `events` the last select reported for the socket.
  int is_set(const u9_socket& socket, int events) const;
  // Handles in the lists named by `events`.
  size_t count(int events) const;

 private:
  struct Entry {
    int asked = 0;     // library events registered for the handle (0: not in the set)
    int occurred = 0;  // library events the last select reported
  };
  // Tells the kernel the handle's new mask; `was` is the mask it had.
  void control(int handle, int was, int now);

  int epoll_fd_ = -1;
  std::vector<Entry> entries_;      // indexed by handle
  size_t list_sizes_[3] = {};       // handles in the readable, writable and error lists
  size_t registered_ = 0;           // handles with a non-zero mask
  std::vector<int> reported_;       // handles whose `occurred` the last select set
  std::vector<struct epoll_event> ready_;  // the kernel's answer, sized to registered_
};

// Host information: the local host's name and IPv4 addresses.
std::string local_host_name();
std::vector<u9_address> local_host_addresses();

// Name resolution for outgoing connections. With `proxy_resolves` (a SOCKS 5 or HTTPS
// proxy is configured) no look-up is made: the result carries the text as its host name,
// address 0, port 0. Otherwise a dotted address converts directly and a name is looked
// up (first IPv4 answer). Null when the look-up fails. A name under the reserved top-level
// domain "invalid" never resolves: it is answered here without asking any name server.
std::unique_ptr<u9_address> resolve_host(const char* text, bool proxy_resolves);
// Whether `name` lies under the reserved top-level domain "invalid" (a final dot allowed).
bool reserved_invalid_name(std::string_view name);

// Text of an IP in network order, "%d.%d.%d.%d".
std::string ip_text(uint32_t ip_network_order);
