// HttpServer: the web shell's HTTP/1.1 server, built so that slow and hostile connections
// cost bounded descriptors, memory and time and never keep the owner's page waiting.
//
// - One I/O thread owns every socket: it accepts, reads heads and bodies, writes answers and
//   streams, and enforces the limits. A request's head (and body) must be whole within
//   head_deadline of its first byte; a connection with no request begun is closed after
//   idle_timeout; an answer not taken within write_timeout closes its connection. Bodies are
//   refused at their limit the moment it is passed, chunked or not.
// - At most max_connections connections, and max_per_address from one address: a new
//   connection beyond either bound takes the place of the oldest that is not being answered
//   (still sending its head, idle, or held), or is closed at once when every one is.
// - The front hook runs on the I/O thread for every whole request and must not block: it
//   answers what needs no work (refusals, the login page), holds a request until a time
//   (a throttled login), or passes it to one of the worker threads, where the handler runs.
//   Streams (server-sent events) are written by the I/O thread, never holding a worker.
//
// Threads: the I/O thread and `workers` worker threads, started by start() and joined by
// stop(), both on the owner's thread; wake() from any thread. The job and result queues are
// guarded by lock_; the connections are the I/O thread's alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "u9min/threads/threads.h"
#include "webshell/http_message.h"

class HttpServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_connections = 256;
    size_t max_per_address = 128;
    size_t max_head_bytes = 16 * 1024;
    size_t max_body_bytes = 64 * 1024;
    std::chrono::milliseconds head_deadline{5000};
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // A comment line keeps an idle stream open through proxies and tells a closed one.
    std::chrono::milliseconds stream_ping{15000};
    size_t workers = 4;
  };

  // What the front hook did with a request.
  struct Decision {
    enum Kind { kAnswered, kToWorker, kHold } kind = kAnswered;
    Clock::time_point until;  // kHold: the front hook sees the request again then
  };
  using Front = std::function<Decision(const HttpRequest& request, HttpResponse& response)>;
  using Handler = std::function<void(const HttpRequest& request, HttpResponse& response)>;

  HttpServer(Limits limits, Front front, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the IPv4 `address` and `port` (0: any free port). False when it
  // cannot; the error is in `error`.
  // `error_number`, when given, gets the errno of a failure (EADDRINUSE: the port is taken).
  bool listen(const std::string& address, uint16_t port, std::string& error, int* error_number = nullptr);
  uint16_t port() const { return port_; }
  // REQUIRES: listen() succeeded.
  void start();
  // Closes every connection (stream answers end), then joins the threads. A handler still
  // running is waited for.
  void stop();
  // The I/O thread looks at the streams again (a stream's text is ready). Any thread.
  void wake();
  // Open connections, as the I/O thread last counted them.
  size_t connections() const { return open_connections_.load(); }

 private:
  struct Connection;
  struct Job {
    uint64_t id;
    HttpRequest request;
  };
  struct Done {
    uint64_t id;
    HttpResponse response;
  };

  void ioLoop();
  void workerLoop();
  void acceptAll();
  void admit(int fd, uint32_t ip);
  bool readFrom(Connection& c);
  void parse(Connection& c);
  void decide(Connection& c);
  void answer(Connection& c, HttpResponse response);
  void refuse(Connection& c, int status, const char* text);
  bool flush(Connection& c);
  void pullStream(Connection& c);
  void close(uint64_t id);
  void takeResults();
  Clock::time_point nextDeadline() const;
  void checkTimes();

  const Limits limits_;
  const Front front_;
  const Handler handler_;
  const int wake_fd_;  // eventfd: results queued, a stream has text, or stop
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_connections_{0};

  // The I/O thread's own.
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t next_id_ = 1;

  u9_mutex lock_;
  std::condition_variable_any job_ready_;  // with lock_
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  std::vector<Done> done_ GUARDED_BY(lock_);

  std::thread io_thread_;
  std::vector<std::thread> workers_;
};
