// The web shell's HTTP server against slow, silent and hostile connections on loopback.
#include "webshell/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace {

using std::chrono::milliseconds;

// A raw connection to the server, closed with the object.
class RawConnection {
 public:
  // Opens a TCP socket to the given port on the loopback address; connected_ records whether
  // connect succeeded, and the destructor closes the descriptor.
  explicit RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its end (or reset it).
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE; a
    // short write also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // What arrives within `wait`, until the server closes or `enough` bytes came; `closed`
  // tells whether the server closed.
  std::string receive(milliseconds wait, bool* closed = nullptr, size_t enough = SIZE_MAX) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + wait;
    if (closed) *closed = false;
    // Each poll waits only for the time still left, so the total stays within wait however many
    // pieces arrive, and a poll timeout ends the loop with what came.
    while (text.size() < enough) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is the peer's orderly close and a negative value an error such as a reset; both end
      // the read and are reported as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      text.append(buffer, size_t(n));
    }
    return text;
  }

 private:
  const int fd_;
  bool connected_ = false;
};

const std::string kGet = "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n";

class HttpServerTest : public ::testing::Test {
 protected:
  // Unless the test passes its own front, /inline is answered by the front itself and every other
  // path goes to the worker handler below, which counts each request it sees in handled_.
  void start(HttpServer::Limits limits, HttpServer::Front front = {}) {
    if (!front) {
      front = [](const HttpRequest& request, HttpResponse& response) {
        if (request.path == "/inline") {
          response.setContent("inline\n", "text/plain");
          return HttpServer::Decision{};
        }
        return HttpServer::Decision{HttpServer::Decision::kToWorker, {}};
      };
    }
    server_ = std::make_unique<HttpServer>(limits, std::move(front), [this](const HttpRequest& request, HttpResponse& response) {
      handled_.fetch_add(1);
      if (request.path == "/stream") {
        response.setHeader("Content-Type", "text/event-stream");
        auto sent = std::make_shared<bool>(false);
        // pull gives one event, then an empty string on each later call and never nullopt; ended
        // counts the streams the server finishes.
        response.pull = [sent]() -> std::optional<std::string> {
          if (*sent) return std::string();
          *sent = true;
          return std::string("data: hello\n\n");
        };
        response.ended = [this] { streams_ended_.fetch_add(1); };
        return;
      }
      response.setContent("ok " + request.body + "\n", "text/plain");
    });
    std::string error;
    // Port 0 lets the system choose a free port, which the tests read back through port().
    ASSERT_TRUE(server_->listen("127.0.0.1", 0, error)) << error;
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  // The answer to a plain request on a new connection.
  std::string ask(const std::string& request = kGet) {
    RawConnection c(server_->port());
    EXPECT_TRUE(c.send(request));
    // With enough set to 1, the read returns after the first bytes arrive, so a long answer may
    // come back only in part; callers check its start.
    return c.receive(milliseconds(5000), nullptr, 1);
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> handled_{0};
  std::atomic<int> streams_ended_{0};
};

// Bytes that keep arriving do not extend the head deadline: a header line every 100 ms never
// completes the head, and the server must answer 408 and close before the worker sees anything.
TEST_F(HttpServerTest, ARequestThatTricklesInIsEndedAtItsDeadline) {
  HttpServer::Limits limits;
  limits.head_deadline = milliseconds(300);
  start(limits);
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.send("GET /ok HTTP/1.1\r\n"));
  bool closed = false;
  std::string answer;
  // A header line every 100 ms: never the whole head before the deadline.
  for (int i = 0; i < 30 && !closed; ++i) {
    // At most 30 lines, about three seconds, bound the test if the server never closes.
    slow.send("X-" + std::to_string(i) + ": 1\r\n");
    answer += slow.receive(milliseconds(100), &closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpServerTest, ConnectionsAreBoundedAndTheNewestIsServed) {
  HttpServer::Limits limits;
  limits.max_connections = 8;
  limits.max_per_address = 6;
  start(limits);
  struct Row {
    const char* name;
    std::string first_bytes;  // what each held connection sends
  } rows[] = {{"silent", ""}, {"trickling", "GET /ok HTTP/1.1\r\nX: 1\r\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The held connections close when this vector is destroyed at the end of each row.
    std::vector<std::unique_ptr<RawConnection>> held;
    // Forty loopback connections, all from one address, far exceed both the total of 8 and the
    // per-address limit of 6.
    for (int i = 0; i < 40; ++i) {
      held.push_back(std::make_unique<RawConnection>(server_->port()));
      if (!row.first_bytes.empty()) held.back()->send(row.first_bytes);
    }
    // The owner's request still gets its answer, at once.
    EXPECT_EQ(ask().rfind("HTTP/1.1 200 ", 0), 0u);
    // The count is polled until it falls to the per-address limit, as closing the evicted
    // connections need not be done by the time the answer arrives.
    support::eventually([&] { return server_->connections() <= limits.max_per_address; });
    EXPECT_LE(server_->connections(), limits.max_per_address);
    // The oldest went to make room.
    bool closed = false;
    held.front()->receive(milliseconds(2000), &closed);
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, StreamsDoNotHoldTheWorkers) {
  HttpServer::Limits limits;
  // With a single worker, five open streams and then a plain request must all be answered, so an
  // open stream cannot keep that worker.
  limits.workers = 1;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string head = streams.back()->receive(milliseconds(5000), nullptr, 1);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u);
  }
  EXPECT_EQ(ask().rfind("HTTP/1.1 200 ", 0), 0u);
  // Closing the client sockets is the only end these streams get, since pull never returns
  // nullopt; ended must then run once for each.
  streams.clear();
  support::eventually([&] { return streams_ended_.load() == 5; });
  EXPECT_EQ(streams_ended_.load(), 5) << "a stream ends when its peer goes";
}

TEST_F(HttpServerTest, BodiesPastTheLimitAreRefusedAtOnce) {
  HttpServer::Limits limits;
  // The limit is 65536 bytes. Content-Length 13631488 and chunk size D00000 are both 13 MiB and
  // are refused from the number alone. Seventeen 0x1000-byte chunks make 69632 bytes, so that
  // refusal comes partway through the data.
  limits.max_body_bytes = 64 * 1024;
  start(limits);
  std::string small_chunks;
  for (int i = 0; i < 17; ++i) small_chunks += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  struct Row {
    const char* name;
    std::string sent;  // the start of a 13 MiB request: nothing more is sent
  } rows[] = {
      {"announced length", "POST /ok HTTP/1.1\r\nContent-Length: 13631488\r\n\r\n"},
      {"chunked, one large chunk", "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nD00000\r\n"},
      {"chunked, small chunks past the limit", "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + small_chunks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(server_->port());
    ASSERT_TRUE(c.send(row.sent));
    bool closed = false;
    // Answered without waiting for the rest of the body.
    const std::string answer = c.receive(milliseconds(5000), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  // None of the refused requests reached the worker.
  EXPECT_EQ(handled_.load(), 0);
  // A body within the limit, chunked, is taken whole.
  EXPECT_NE(ask("POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n").find("ok abc"),
            std::string::npos);
}

TEST_F(HttpServerTest, AHeldRequestIsAnsweredWhenDueWhileOthersAreServed) {
  std::atomic<int> looks{0};
  HttpServer::Limits limits;
  start(limits, [&](const HttpRequest& request, HttpResponse& response) {
    // Only the first look at /held returns kHold, due 300 ms later; every later look answers with
    // the path.
    if (request.path == "/held" && looks.fetch_add(1) == 0) {
      return HttpServer::Decision{HttpServer::Decision::kHold, HttpServer::Clock::now() + milliseconds(300)};
    }
    response.setContent(request.path + "\n", "text/plain");
    return HttpServer::Decision{};
  });
  RawConnection held(server_->port());
  ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\n\r\n"));
  // The other request is answered while the held one waits, and the front has still looked at the
  // held one only once.
  EXPECT_NE(ask("GET /other HTTP/1.1\r\n\r\n").find("/other"), std::string::npos);
  EXPECT_EQ(looks.load(), 1) << "the held one is not looked at again before it is due";
  EXPECT_NE(held.receive(milliseconds(5000), nullptr, 1).find("HTTP/1.1 200 "), std::string::npos);
  // When due, the held request goes through the front again, which this time answers it.
  EXPECT_EQ(looks.load(), 2);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderAndMalformedOnesClose) {
  start(HttpServer::Limits{});
  RawConnection c(server_->port());
  // Three requests in one write: an inline GET, a POST whose 2-byte body hi runs straight into the
  // next request line, and an HTTP/1.0 GET after which the server closes.
  ASSERT_TRUE(c.send("GET /inline HTTP/1.1\r\n\r\nPOST /ok HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /inline HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string all;
  // Reads until the server closes, or until a 5-second wait brings nothing while the connection
  // stays open.
  while (!closed) {
    const std::string more = c.receive(milliseconds(5000), &closed);
    if (more.empty() && !closed) break;
    all += more;
  }
  const size_t first = all.find("inline\n");
  const size_t second = all.find("ok hi\n");
  // The third answer is searched for after the first, since both bodies read inline.
  const size_t third = all.find("inline\n", first + 1);
  EXPECT_TRUE(first < second && second < third) << all;
  EXPECT_TRUE(closed) << "HTTP/1.0 without keep-alive closes";

  // Two Content-Length headers that differ, and a request line of one word, must each get 400 and
  // a closed connection.
  for (const char* bad : {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "BREW\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawConnection b(server_->port());
    ASSERT_TRUE(b.send(bad));
    const std::string answer = b.receive(milliseconds(5000), &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(closed);
  }
  RawConnection huge(server_->port());
  // 20000 bytes with no end of head pass the server's head bound, so it answers 431 without
  // waiting for more.
  huge.send("GET / HTTP/1.1\r\n" + std::string(20000, 'a'));
  EXPECT_EQ(huge.receive(milliseconds(5000), &closed).rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST_F(HttpServerTest, ASilentConnectionIsClosedAfterTheIdleTime) {
  HttpServer::Limits limits;
  // A connection that sends nothing must be closed after 200 ms and then no longer counted.
  limits.idle_timeout = milliseconds(200);
  start(limits);
  RawConnection silent(server_->port());
  bool closed = false;
  silent.receive(milliseconds(5000), &closed);
  EXPECT_TRUE(closed);
  support::eventually([&] { return server_->connections() == 0; });
  EXPECT_EQ(server_->connections(), 0u);
}

}  // namespace
