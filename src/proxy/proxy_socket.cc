/*
 * Runs the proxy handshake as a state machine driven from wait(). Each step() does the work of the
 * current state, sending or reading one whole message through sendAll(), receiveExact() or
 * readHttpReply(). It then moves on with enter(), which reports the new state to a
 * ConnectProgress. Those transfers wait through waitFor(), which measures against the limit fixed
 * when wait() began, so one limit covers the whole handshake. Transfers pass through only once the
 * tunnel is open or bound.
 */
#include "proxy/proxy_socket.h"

#include <algorithm>
#include <optional>

#include "proxy/internal/proxy_request.h"

namespace {

constexpr int kSliceMs = 100;
// The HTTPS reply header must fit the reply buffer of 1024 bytes with its terminator.
constexpr size_t kMaxHttpReply = 1023;

// A type outside the three proxy protocols starts failed, so the first wait() returns the error
// bit at once.
int startState(int type) {
  switch (type) {
    case PROXY_SOCKS4: return PROXY_STATE_SOCKS4_SEND;
    case PROXY_SOCKS5: return PROXY_STATE_SOCKS5_GREETING;
    case PROXY_HTTPS: return PROXY_STATE_HTTPS_SEND;
    default: return PROXY_STATE_FAILED;
  }
}

}  // namespace

// Calls u9_socket::wait explicitly, so a wait made here on a ProxySocket never re-enters its
// handshake. A negative limit waits in 100 ms slices until an event or a cancel.
int waitInSlices(u9_socket& socket, int events, int timeout_ms, u9_progress* progress) {
  if (!progress) return socket.u9_socket::wait(events, timeout_ms);
  auto* connect_progress = dynamic_cast<ConnectProgress*>(progress);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    int slice = kSliceMs;
    // The last slice is cut to what remains: a 250 ms limit with 230 ms elapsed gives 20 ms, and
    // past the limit it is 0.
    if (timeout_ms >= 0) slice = int(std::clamp<int64_t>(timeout_ms - elapsed, 0, kSliceMs));
    int r = socket.u9_socket::wait(events, slice);
    if (r != 0) return r;
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (timeout_ms >= 0) {
      // The +1 on both sides keeps a 0 ms limit from dividing by zero (0 elapsed gives 1.0). A
      // 1000 ms limit with 499 ms elapsed gives 500/1001, about 0.5.
      progress->progress(std::min(1.0, double(elapsed + 1) / double(timeout_ms + 1)));
      if (elapsed >= timeout_ms) return 0;
    }
    // A cancel is checked only after an empty slice, so it takes effect within about 100 ms.
    if (connect_progress && connect_progress->cancelled()) return 0;
  }
}

ProxySocket::ProxySocket(const ProxySettings& settings, const u9_address& proxy_address,
                         const u9_address& target, bool bind)
    : settings_(settings),
      proxy_address_(proxy_address),
      target_(target),
      bind_(bind),
      state_(startState(settings.type)) {}

int ProxySocket::wait(int events, int timeout_ms, u9_progress* progress) {
  if (state_ == PROXY_STATE_OPEN || state_ == PROXY_STATE_BOUND) {
    return waitInSlices(*this, events, timeout_ms, progress);
  }
  // The limit and its start are set anew on each wait that runs the handshake. millisLeft()
  // measures every step's wait against them.
  limit_ms_ = timeout_ms;
  started_ = Clock::now();
  while (state_ != PROXY_STATE_OPEN && state_ != PROXY_STATE_BOUND) {
    announce(progress);
    if (state_ == PROXY_STATE_FAILED) return events & U9_ERROR_EVENT;
    int result = 0;
    if (!step(events, progress, &result)) return result;
  }
  // The tunnel opened within this wait: the rest of the limit goes to the plain wait.
  return waitInSlices(*this, events, limit_ms_ < 1 ? -1 : std::max(0, millisLeft()), progress);
}

bool ProxySocket::step(int events, u9_progress* progress, int* result) {
  // Every failure path enters PROXY_STATE_FAILED and makes wait() return only the error bit of the
  // requested events.
  auto failed = [&] {
    *result = fail(progress, events);
    return false;
  };
  uint8_t reply[kSocks5ReplySize];
  switch (state_) {
    case PROXY_STATE_HTTPS_SEND:
      if (!sendAll(httpsConnectRequest(target_, settings_.user, settings_.password), progress)) {
        return failed();
      }
      enter(PROXY_STATE_HTTPS_REPLY, progress);
      return true;

    case PROXY_STATE_HTTPS_REPLY:
      if (!readHttpReply(progress)) return failed();
      enter(PROXY_STATE_OPEN, progress);
      return true;

    case PROXY_STATE_SOCKS4_SEND:
      if (!sendAll(socks4Request(target_, bind_), progress)) return failed();
      enter(PROXY_STATE_SOCKS4_REPLY, progress);
      return true;

    case PROXY_STATE_SOCKS4_REPLY:
    case PROXY_STATE_SOCKS4_BIND_REPLY: {
      // The SOCKS 4 reply is 8 bytes, and socks4Accept() judges it with target_. Returning false
      // with the writable bit lets the caller see the grant at once. For a BIND, the next wait()
      // reads the second reply.
      if (!receiveExact(reply, 8, progress) || !socks4Accept(reply, target_)) return failed();
      bool first = state_ == PROXY_STATE_SOCKS4_REPLY;
      if (first) {
        enter(bind_ ? PROXY_STATE_SOCKS4_BIND_REPLY : PROXY_STATE_OPEN, progress);
        *result = events & U9_WRITABLE;
      } else {
        enter(PROXY_STATE_BOUND, progress);
        *result = events & U9_READABLE;
      }
      return false;
    }

    case PROXY_STATE_SOCKS5_GREETING:
      if (!sendAll(socks5Greeting(), progress)) return failed();
      enter(PROXY_STATE_SOCKS5_METHOD, progress);
      return true;

    case PROXY_STATE_SOCKS5_METHOD: {
      // The first byte must be version 5. Method 0 needs no authentication and method 2 is user
      // and password; any other choice fails.
      if (!receiveExact(reply, 2, progress) || reply[0] != 5) return failed();
      if (reply[1] == 0) {
        enter(PROXY_STATE_SOCKS5_REQUEST, progress);
        return true;
      }
      if (reply[1] != 2) return failed();
      std::optional<std::string> auth = socks5AuthRequest(settings_.user, settings_.password);
      // When socks5AuthRequest() yields no value, the handshake fails before anything is sent.
      if (!auth || !sendAll(*auth, progress)) return failed();
      enter(PROXY_STATE_SOCKS5_AUTH, progress);
      return true;
    }

    case PROXY_STATE_SOCKS5_AUTH:
      if (!receiveExact(reply, 2, progress) || reply[0] != 1 || reply[1] != 0) return failed();
      enter(PROXY_STATE_SOCKS5_REQUEST, progress);
      return true;

    case PROXY_STATE_SOCKS5_REQUEST: {
      std::optional<std::string> request = socks5Request(target_, bind_);
      if (!request || !sendAll(*request, progress)) return failed();
      enter(PROXY_STATE_SOCKS5_REPLY, progress);
      return true;
    }

    case PROXY_STATE_SOCKS5_REPLY:
    case PROXY_STATE_SOCKS5_BIND_REPLY: {
      // Read the fixed part first so that a refusal is seen even when the proxy sends no
      // address after it; only an IPv4 bound address (10 bytes in all) is accepted.
      if (!receiveExact(reply, 4, progress) || !socks5ReplyHeaderOk(reply)) return failed();
      if (!receiveExact(reply + 4, kSocks5ReplySize - 4, progress)) return failed();
      socks5TakeAddress(reply, target_);
      if (state_ == PROXY_STATE_SOCKS5_REPLY) {
        enter(bind_ ? PROXY_STATE_SOCKS5_BIND_REPLY : PROXY_STATE_OPEN, progress);
        *result = events & U9_WRITABLE;
      } else {
        enter(PROXY_STATE_BOUND, progress);
        *result = events & U9_READABLE;
      }
      return false;
    }

    default:
      return failed();
  }
}

int ProxySocket::fail(u9_progress* progress, int events) {
  enter(PROXY_STATE_FAILED, progress);
  return events & U9_ERROR_EVENT;
}

void ProxySocket::enter(int state, u9_progress* progress) {
  state_ = state;
  announce(progress);
}

void ProxySocket::announce(u9_progress* progress) {
  auto* connect_progress = dynamic_cast<ConnectProgress*>(progress);
  // announce() runs on every turn of wait()'s loop; announced_ drops the repeats, so each state's
  // text is given once.
  if (!connect_progress || announced_ == state_) return;
  announced_ = state_;
  switch (state_) {
    case PROXY_STATE_SOCKS4_SEND:
    case PROXY_STATE_SOCKS5_GREETING:
    case PROXY_STATE_SOCKS5_METHOD:
      connect_progress->status("Connecting to ");
      break;
    case PROXY_STATE_SOCKS4_REPLY:
    case PROXY_STATE_SOCKS5_REPLY:
      connect_progress->status("Connecting to " + target_.text());
      break;
    default:
      connect_progress->status("SOCKS proxy connection");
      break;
  }
}

int ProxySocket::millisLeft() const {
  // Without a limit, -1 lets waitInSlices() wait without end. Past the limit, 0 makes the next
  // wait poll once and time out.
  if (limit_ms_ < 1) return -1;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  return std::max<int>(0, limit_ms_ - int(elapsed.count()));
}

bool ProxySocket::waitFor(int event, u9_progress* progress) {
  // U9_ERROR_EVENT is added to every wait so that r can carry it for the checks below.
  int r = waitInSlices(*this, event | U9_ERROR_EVENT, millisLeft(), progress);
  // A time-out, a cancel or an error alone gives a result without the requested event.
  if (!(r & event)) return false;
  // A refused or failed connect to the proxy shows as writable with a pending error.
  if (event == U9_WRITABLE && ((r & U9_ERROR_EVENT) || pending_error() != 0)) return false;
  return true;
}

bool ProxySocket::sendAll(const std::string& bytes, u9_progress* progress) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!waitFor(U9_WRITABLE, progress)) return false;
    // The qualified call writes on the socket itself, past ProxySocket::write, which returns 0
    // until the tunnel is open. A zero-byte write loops back to wait again.
    int n = u9_socket::write(bytes.data() + sent, int(bytes.size() - sent));
    if (n < 0) return false;
    sent += size_t(n);
  }
  return true;
}

bool ProxySocket::receiveExact(uint8_t* buffer, size_t n, u9_progress* progress) {
  size_t got = 0;
  while (got < n) {
    if (!waitFor(U9_READABLE, progress)) return false;
    // As in sendAll(), u9_socket::read is called directly because ProxySocket::read moves nothing
    // during the handshake. A short read waits for the rest.
    int r = u9_socket::read(buffer + got, int(n - got));
    if (r < 0) return false;
    got += size_t(r);
  }
  return true;
}

bool ProxySocket::readHttpReply(u9_progress* progress) {
  // One byte at a time, so that nothing of the tunnel behind the header is consumed.
  std::string reply;
  while (!httpHeaderComplete(reply)) {
    // The size is checked before each byte, so a header still incomplete after 1023 bytes fails.
    if (reply.size() >= kMaxHttpReply) return false;
    uint8_t byte;
    if (!receiveExact(&byte, 1, progress)) return false;
    reply += char(byte);
  }
  return httpStatusCode(reply) == 200;
}

int ProxySocket::read(void* buffer, int n) {
  return tunnelOpen() ? u9_socket::read(buffer, n) : notOpenResult();
}

int ProxySocket::read_pair(void* first, int first_n, void* second, int second_n) {
  return tunnelOpen() ? u9_socket::read_pair(first, first_n, second, second_n) : notOpenResult();
}

int ProxySocket::write(const void* buffer, int n) {
  return tunnelOpen() ? u9_socket::write(buffer, n) : notOpenResult();
}

int ProxySocket::write_pair(const void* first, int first_n, const void* second, int second_n, bool more) {
  return tunnelOpen() ? u9_socket::write_pair(first, first_n, second, second_n, more) : notOpenResult();
}

int ProxySocket::write_file(int file_fd, uint64_t offset, int n) {
  return tunnelOpen() ? u9_socket::write_file(file_fd, offset, n) : notOpenResult();
}

// The new socket takes over the descriptor and its kind. This object drops the descriptor and is
// marked closed and failed, so its own transfers return -1 and a second call returns null.
std::unique_ptr<u9_socket> ProxySocket::takeConnection() {
  if (state_ != PROXY_STATE_BOUND) return nullptr;
  auto connection = std::make_unique<u9_socket>();
  connection->wrap(fd_, kind_);
  fd_ = -1;
  closed_ = true;
  state_ = PROXY_STATE_FAILED;
  return connection;
}
