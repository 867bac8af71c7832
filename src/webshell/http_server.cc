/*
 * Serves HTTP/1.x on one IPv4 socket with one I/O thread and a pool of worker threads. The I/O
 * thread polls an eventfd, the listening socket and every connection, reads heads and bodies, and
 * passes each complete request to the front callback, which answers it at once, holds it until a
 * time, or queues it for the workers. Workers run the handler, push the answer onto done_ under
 * lock_ and write the eventfd; the I/O thread then takes the answers and writes them, or starts a
 * stream it pulls and pings until it ends. Each connection is a state machine whose state chooses
 * what it polls for and which deadline applies; lock_ guards the job and result queues shared with
 * the workers.
 */
#include "webshell/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr int kListenBacklog = 128;
// After the process ran out of descriptors, the listening socket rests this long.
constexpr std::chrono::milliseconds kDescriptorRest{100};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A line starting with ':' is a comment in the event-stream format, written to an idle stream so
// its connection keeps seeing traffic.
constexpr std::string_view kStreamPing = ": idle\n\n";

}  // namespace

struct HttpServer::Connection {
  enum class State { kHead, kBody, kHeld, kWorking, kWriting, kStreaming };

  // The address arrives in network order, which is what inet_ntop expects for the dotted text.
  Connection(uint64_t id_, int fd_, uint32_t ip_, Clock::time_point now) : id(id_), fd(fd_), ip(ip_), since(now) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    addr = text;
  }
  // Destroying a connection closes its socket and calls its stream's ended hook, so erasing it
  // from connections_ ends its stream at that moment.
  ~Connection() {
    ::close(fd);
    if (ended) ended();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether a newer connection may take its place: nothing of it is being answered.
  bool evictable() const { return state == State::kHead || state == State::kBody || state == State::kHeld; }

  const uint64_t id;
  const int fd;
  const uint32_t ip;
  std::string addr;
  State state = State::kHead;
  bool dead = false;
  // kHead without a byte: idle since; kHead/kBody: the request's first byte; kWriting and
  // kStreaming: the last progress of the answer.
  Clock::time_point since;
  bool begun = false;  // a byte of the current request has come
  std::string in;      // received, not yet taken
  std::string out;     // to send, from `sent` on
  size_t sent = 0;
  HttpRequest request;
  BodyFraming framing;
  std::unique_ptr<ChunkedDecoder> chunked;
  bool keep_alive = true;
  bool head_only = false;
  bool close_after = false;  // once `out` is written
  // kHeld: when decide() asks the front again.
  Clock::time_point hold_until;
  HttpResponse::Pull pull;
  std::function<void()> ended;
  Clock::time_point last_write;  // streams: for the ping
  // Set once pull returns none; flush() then reports failure after the last byte is sent, and the
  // connection is closed.
  bool stream_over = false;
};

HttpServer::HttpServer(Limits limits, Front front, Handler handler)
    : limits_(limits),
      front_(std::move(front)),
      handler_(std::move(handler)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HttpServer::listen(const std::string& address, uint16_t port, std::string& error, int* error_number) {
  if (error_number) *error_number = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  if (wake_fd_ < 0) {
    error = "no event descriptor";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int one = 1;
  // SO_REUSEADDR lets the port be bound again while connections from an earlier socket on it are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, kListenBacklog) != 0) {
    error = std::strerror(errno);
    if (error_number) *error_number = errno;
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof local;
  // Reads back the port actually bound, which is the kernel's choice when `port` is 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  // A second listen() replaces the earlier socket.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = ntohs(local.sin_port);
  return true;
}

void HttpServer::start() {
  stopping_.store(false);
  io_thread_ = std::thread([this] { ioLoop(); });
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void HttpServer::stop() {
  // Never started: only the listening socket is closed.
  if (!io_thread_.joinable() && workers_.empty()) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  {
    u9_lock_guard hold(lock_);
    // stopping_ is set under lock_, so a worker between testing its predicate and waiting cannot
    // miss the notify_all below.
    stopping_.store(true);
  }
  job_ready_.notify_all();
  wake();
  if (io_thread_.joinable()) io_thread_.join();
  // A worker returns only once the queue is empty, so every queued request is still handled before
  // the join completes.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Streams answered after the I/O thread ended were never opened on a connection.
  std::vector<Done> left;
  {
    u9_lock_guard hold(lock_);
    // The results are swapped out under the lock and their ended hooks run outside it.
    left.swap(done_);
    jobs_.clear();
  }
  for (Done& d : left) {
    if (d.response.ended) d.response.ended();
  }
  // The port is free again once stop() returns.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServer::wake() {
  // eventfd adds to a counter, so several wakes before the I/O thread reads collapse into one
  // readable event.
  const uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

// ---- workers ----

void HttpServer::workerLoop() {
  for (;;) {
    Job job;
    {
      u9_unique_lock hold(lock_);
      // Wakes for a new job or for stop; with jobs still queued, stopping does not end the loop.
      job_ready_.wait(hold, [&]() REQUIRES(lock_) { return stopping_.load() || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    HttpResponse response;
    try {
      handler_(job.request, response);
    } catch (const std::exception&) {
      response = HttpResponse{};
      response.status = 500;
      response.setContent("The request failed.\n", "text/plain");
    }
    {
      u9_lock_guard hold(lock_);
      done_.push_back(Done{job.id, std::move(response)});
    }
    // The eventfd is written after the lock is released, and the I/O thread then collects the
    // result in takeResults().
    wake();
  }
}

// ---- the I/O thread ----

void HttpServer::ioLoop() {
  std::vector<pollfd> fds;
  std::vector<Connection*> order;
  Clock::time_point listen_rest_until{};
  while (!stopping_.load()) {
    const Clock::time_point now = Clock::now();
    fds.clear();
    order.clear();
    // Slot 0 is the eventfd, slot 1 the listening socket, and connections follow from slot 2 in
    // `order`; a -1 descriptor makes poll skip its slot, which is how the listening socket rests
    // and held or working connections stay listed unpolled.
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    fds.push_back(pollfd{now >= listen_rest_until ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : connections_) {
      short events = 0;
      switch (c->state) {
        case Connection::State::kHead:
        case Connection::State::kBody: events = POLLIN; break;
        case Connection::State::kWriting: events = POLLOUT; break;
        // A stream always polls for reading, to notice the peer closing, and for writing only
        // while text is unsent.
        case Connection::State::kStreaming: events = short(POLLIN | (c->out.size() > c->sent ? POLLOUT : 0)); break;
        case Connection::State::kHeld:
        case Connection::State::kWorking: break;
      }
      fds.push_back(pollfd{events ? c->fd : -1, events, 0});
      order.push_back(c.get());
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline() - now).count();
    // The cast truncates, so 2.7 ms becomes 2 and the added 1 makes 3, never waking just before
    // the deadline; a past deadline gives 0 and the wait never exceeds a second.
    const int timeout = int(std::clamp<long long>(wait + 1, 0, 1000));
    // EINTR goes on to the next round; any other poll failure ends the loop.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stopping_.load()) break;

    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      // The eventfd is nonblocking, so reading until failure resets its counter without blocking.
      while (::read(wake_fd_, &count, sizeof count) > 0) {
      }
      takeResults();
      for (const auto& c : connections_) {
        // Every stream is offered a pull on any wake, not only after worker results.
        if (!c->dead && c->state == Connection::State::kStreaming) pullStream(*c);
      }
    }
    for (size_t i = 0; i < order.size(); ++i) {
      Connection& c = *order[i];
      // Connection slots start at 2, after the eventfd and the listening socket.
      const short revents = fds[i + 2].revents;
      if (c.dead || revents == 0) continue;
      if (revents & (POLLERR | POLLNVAL)) {
        c.dead = true;
        continue;
      }
      // POLLHUP is handled as readable so recv returns 0 and the connection is marked dead.
      if (revents & (POLLIN | POLLHUP)) {
        if (!readFrom(c)) {
          c.dead = true;
          continue;
        }
        // Bytes read in other states wait in `in` until the connection is back in kHead.
        if (c.state == Connection::State::kHead || c.state == Connection::State::kBody) parse(c);
      }
      if ((revents & POLLOUT) && !c.dead && !flush(c)) c.dead = true;
    }
    if (fds[1].revents & POLLIN) {
      acceptAll();
      // acceptAll returns only after accept4 fails, so errno holds that failure; out of
      // descriptors, the listening socket rests for kDescriptorRest, since it would stay readable
      // and keep poll returning at once.
      if (errno == EMFILE || errno == ENFILE) listen_rest_until = Clock::now() + kDescriptorRest;
    }
    checkTimes();
    // A request that came behind the one just answered (pipelined) is taken up now.
    for (const auto& c : connections_) {
      // A request that arrived behind an answered one (pipelined) is taken up here.
      if (!c->dead && c->state == Connection::State::kHead && !c->in.empty()) parse(*c);
    }
    // Dead connections are destroyed here, closing their sockets and ending their streams.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->dead; });
    open_connections_.store(connections_.size());
  }
  connections_.clear();
  open_connections_.store(0);
}

void HttpServer::acceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors (the caller rests the socket)
    }
    errno = 0;
    // A peer that is not IPv4 is counted under address 0.
    admit(fd, peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0);
  }
}

void HttpServer::admit(int fd, uint32_t ip) {
  size_t total = 0, same = 0;
  Connection* oldest = nullptr;
  Connection* oldest_same = nullptr;
  for (const auto& c : connections_) {
    // Connections already marked dead are left out of the counts, as they are erased at the end of
    // this round.
    if (c->dead) continue;
    ++total;
    if (c->ip == ip) ++same;
    if (!c->evictable()) continue;
    if (!oldest || c->since < oldest->since) oldest = c.get();
    if (c->ip == ip && (!oldest_same || c->since < oldest_same->since)) oldest_same = c.get();
  }
  Connection* victim = nullptr;
  // The per-address limit is checked first: with max_per_address 4 and four connections from this
  // address, the new one replaces that address's oldest evictable connection, or is closed at once
  // when all four are busy; otherwise the overall limit replaces the oldest evictable connection
  // from any address.
  if (same >= limits_.max_per_address) {
    victim = oldest_same;
    if (!victim) {
      ::close(fd);
      return;
    }
  } else if (total >= limits_.max_connections) {
    victim = oldest;
    if (!victim) {
      ::close(fd);
      return;
    }
  }
  // The victim is only marked; it is closed when the loop erases dead connections.
  if (victim) victim->dead = true;
  const int one = 1;
  // TCP_NODELAY sends small answers without waiting to coalesce them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connections_.push_back(std::make_unique<Connection>(next_id_++, fd, ip, Clock::now()));
}

bool HttpServer::readFrom(Connection& c) {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      // A stream's peer has nothing to say: what it sends is dropped.
      if (c.state != Connection::State::kStreaming) c.in.append(buffer, size_t(n));
      // One successful recv per round; poll is level-triggered, so the rest is reported next
      // round.
      return true;
    }
    // Zero bytes means the peer closed its side.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN means nothing more now, not a failure; any other error kills the connection.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void HttpServer::parse(Connection& c) {
  if (c.state == Connection::State::kHead) {
    if (c.in.empty()) return;
    // since restarts at the request's first byte, so head_deadline counts from then rather than
    // from the idle period before it.
    if (!c.begun) {
      c.begun = true;
      c.since = Clock::now();
    }
    bool too_large = false;
    const std::optional<size_t> end = findHeadEnd(c.in, limits_.max_head_bytes, too_large);
    // too_large is checked before the end, so a complete head past max_head_bytes also gets 431.
    if (too_large) return refuse(c, 431, "The request's head is too large.\n");
    if (!end) return;
    c.request = HttpRequest{};
    if (!parseRequestHead(std::string_view(c.in).substr(0, *end), c.request)) return refuse(c, 400, "Bad request.\n");
    // Only the head is removed; any body bytes already received stay in `in`.
    c.in.erase(0, *end);
    c.request.remote_ip = c.ip;
    c.request.remote_addr = c.addr;
    c.keep_alive = c.request.keepAlive();
    c.head_only = c.request.method == "HEAD";
    c.framing = bodyFraming(c.request, limits_.max_body_bytes);
    if (c.framing.kind == BodyFraming::kBad) return refuse(c, 400, "Bad request: its body cannot be delimited.\n");
    if (c.framing.kind == BodyFraming::kTooLarge) return refuse(c, 413, "The request's body is too large.\n");
    if (c.framing.kind == BodyFraming::kChunked) c.chunked = std::make_unique<ChunkedDecoder>(limits_.max_body_bytes);
    if (c.framing.kind != BodyFraming::kNone && equalsIgnoringCase(c.request.header("Expect"), "100-continue")) {
      // "100 Continue" is sent directly, before the body is read; a partial or failed send is not
      // retried.
      [[maybe_unused]] ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
    c.state = Connection::State::kBody;
  }
  if (c.state != Connection::State::kBody) return;
  if (c.framing.kind == BodyFraming::kLength) {
    // At most the announced length is taken; bytes beyond it stay in `in` as the next request.
    const size_t take = std::min(c.framing.length - c.request.body.size(), c.in.size());
    c.request.body.append(c.in, 0, take);
    c.in.erase(0, take);
    if (c.request.body.size() < c.framing.length) return;
  } else if (c.framing.kind == BodyFraming::kChunked) {
    size_t consumed = 0;
    const ChunkedDecoder::Status status = c.chunked->feed(c.in, consumed, c.request.body);
    c.in.erase(0, consumed);
    if (status == ChunkedDecoder::Status::kTooLarge) return refuse(c, 413, "The request's body is too large.\n");
    if (status == ChunkedDecoder::Status::kBad) return refuse(c, 400, "Bad request: a broken chunk.\n");
    if (status == ChunkedDecoder::Status::kMore) return;
    c.chunked.reset();
  }
  decide(c);
}

void HttpServer::decide(Connection& c) {
  HttpResponse response;
  // The front may fill `response` only when it answers at once.
  const Decision decision = front_(c.request, response);
  switch (decision.kind) {
    case Decision::kAnswered:
      answer(c, std::move(response));
      return;
    case Decision::kHold:
      c.state = Connection::State::kHeld;
      // checkTimes() calls decide() again at hold_until with the same request, and the front may
      // hold it once more.
      c.hold_until = decision.until;
      return;
    case Decision::kToWorker: {
      c.state = Connection::State::kWorking;
      {
        u9_lock_guard hold(lock_);
        // The request is moved into the job; the result is matched back to this connection by its
        // id.
        jobs_.push_back(Job{c.id, std::move(c.request)});
      }
      job_ready_.notify_one();
      return;
    }
  }
}

void HttpServer::refuse(Connection& c, int status, const char* text) {
  c.in.clear();
  // `in` is cleared and close_after set, so nothing after a refused request is ever parsed.
  c.close_after = true;
  // head_only is cleared so the refusal's text is sent even for a HEAD request.
  c.head_only = false;
  HttpResponse response;
  response.status = status;
  response.setContent(text, "text/plain; charset=utf-8");
  answer(c, std::move(response));
}

void HttpServer::answer(Connection& c, HttpResponse response) {
  c.since = Clock::now();
  c.request = HttpRequest{};
  if (response.pull) {
    c.state = Connection::State::kStreaming;
    // The stream's head is queued, then the first pull adds any text that already waits and
    // flushes both.
    c.out += streamHeadText(response);
    c.pull = std::move(response.pull);
    c.ended = std::move(response.ended);
    c.last_write = c.since;
    pullStream(c);
    return;
  }
  // The connection stays open only when the client asked for it, nothing required closing, and the
  // server is not stopping.
  const bool keep = c.keep_alive && !c.close_after && !stopping_.load();
  c.close_after = !keep;
  c.state = Connection::State::kWriting;
  c.out += responseText(response, keep, c.head_only);
  if (!flush(c)) c.dead = true;
}

void HttpServer::pullStream(Connection& c) {
  // Nothing more is taken while the peer has not read what it has: the hub bounds what waits
  // for it, and drops it when that is passed.
  if (c.out.size() == c.sent && !c.stream_over) {
    std::optional<std::string> text = c.pull();
    if (!text) {
      // A pull of none ends the stream; flush() then fails once everything queued is sent.
      c.stream_over = true;
    } else if (!text->empty()) {
      c.out += *text;
      c.since = Clock::now();  // the write timeout counts from here
    }
  }
  if (!flush(c)) c.dead = true;
}

bool HttpServer::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of SIGPIPE.
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += size_t(n);
      // since moves on every progress, so write_timeout counts from the last bytes sent, not from
      // the start of the answer.
      c.since = c.last_write = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full: the rest waits for POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A send of zero or any other error ends the connection.
    return false;
  }
  c.out.clear();
  c.sent = 0;
  // A stream stays open until it is over and everything queued is written.
  if (c.state == Connection::State::kStreaming) return !c.stream_over;
  if (c.state == Connection::State::kWriting) {
    if (c.close_after) return false;
    // The connection returns to kHead for its next request; begun is cleared so idle_timeout
    // applies again.
    c.state = Connection::State::kHead;
    c.begun = false;
    c.since = Clock::now();
  }
  return true;
}

void HttpServer::takeResults() {
  std::vector<Done> done;
  {
    u9_lock_guard hold(lock_);
    done.swap(done_);
  }
  for (Done& d : done) {
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c->id == d.id; });
    // Its connection was closed or evicted meanwhile, or is no longer waiting for a worker.
    if (it == connections_.end() || (*it)->dead || (*it)->state != Connection::State::kWorking) {
      // Its connection is gone: a stream it opened ends now.
      if (d.response.ended) d.response.ended();
      continue;
    }
    answer(**it, std::move(d.response));
  }
}

HttpServer::Clock::time_point HttpServer::nextDeadline() const {
  // Never more than a second ahead, so the loop runs at least once a second.
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  for (const auto& c : connections_) {
    switch (c->state) {
      case Connection::State::kHead:
        // Before any byte, the idle timeout applies; once a request has begun, the head deadline.
        next = std::min(next, c->since + (c->begun ? limits_.head_deadline : limits_.idle_timeout));
        break;
      case Connection::State::kBody: next = std::min(next, c->since + limits_.head_deadline); break;
      case Connection::State::kHeld: next = std::min(next, c->hold_until); break;
      case Connection::State::kWriting: next = std::min(next, c->since + limits_.write_timeout); break;
      case Connection::State::kStreaming:
        // With unsent text a stream waits on write_timeout; otherwise on its next ping.
        next = std::min(next, c->out.size() > c->sent ? c->since + limits_.write_timeout : c->last_write + limits_.stream_ping);
        break;
      // A connection waiting for a worker has no deadline.
      case Connection::State::kWorking: break;
    }
  }
  return next;
}

void HttpServer::checkTimes() {
  const Clock::time_point now = Clock::now();
  for (const auto& owned : connections_) {
    Connection& c = *owned;
    if (c.dead) continue;
    switch (c.state) {
      case Connection::State::kHead:
        // An idle connection is closed silently; a begun request that came too slowly gets a 408.
        if (!c.begun && now - c.since >= limits_.idle_timeout) c.dead = true;
        else if (c.begun && now - c.since >= limits_.head_deadline) refuse(c, 408, "The request came too slowly.\n");
        break;
      case Connection::State::kBody:
        if (now - c.since >= limits_.head_deadline) refuse(c, 408, "The request came too slowly.\n");
        break;
      case Connection::State::kHeld:
        // The front is asked again and may answer, hold again, or pass the request to the workers.
        if (now >= c.hold_until) decide(c);
        break;
      case Connection::State::kWriting:
        if (now - c.since >= limits_.write_timeout) c.dead = true;
        break;
      case Connection::State::kStreaming:
        if (c.out.size() > c.sent) {
          if (now - c.since >= limits_.write_timeout) c.dead = true;
        } else if (now - c.last_write >= limits_.stream_ping) {
          // A ping is sent only when nothing is unsent, so it never falls inside a partly written
          // event.
          c.out += kStreamPing;
          if (!flush(c)) c.dead = true;
        }
        break;
      case Connection::State::kWorking: break;
    }
  }
}
