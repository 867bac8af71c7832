// PageAccess: who may use the page. Loopback is not the owner (every account of the machine
// reaches it), so the page serves only a browser that holds a session of this run:
//
// - The run's secret: 32 random hexadecimal digits that the shell keeps in an owner-only file.
//   A script that read the file sends it as a header and is the owner.
// - Launch codes: one-time codes that the client hands to the browser it opens (through an
//   owner-only redirect file, so that no code shows in the process list). A code is good once,
//   for kLaunchLifetime, and becomes a session.
// - Sessions: cookie values, each good for the session lifetime from its start. A session made
//   by a password login (the page on another address) also ends when the admin name or
//   password it was made with changes.
//
// Memory is bounded: at most kMaxLaunchCodes codes and kMaxSessions sessions; when full, the
// oldest goes. Pure logic with an injectable clock.
//
// Threads: any; lock_ guards the codes and sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "u9min/threads/threads.h"

class PageAccess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLaunchLifetime{2};
  static constexpr std::chrono::hours kDefaultSessionLifetime{24 * 7};
  static constexpr size_t kMaxLaunchCodes = 8;
  static constexpr size_t kMaxSessions = 64;

  explicit PageAccess(std::chrono::milliseconds session_lifetime = kDefaultSessionLifetime);

  // REQUIRES: set before the access is shared.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  const std::string& secret() const { return secret_; }
  bool isSecret(std::string_view text) const;

  // A fresh one-time launch code.
  std::string newLaunchCode() EXCLUDES(lock_);
  // Takes up `code`: the new session's cookie value, or none when the code is unknown, was
  // used already or is too old.
  std::optional<std::string> useLaunchCode(std::string_view code) EXCLUDES(lock_);

  // A session for a password login; `credentials` are what was checked (name and password).
  std::string newLoginSession(std::string_view credentials) EXCLUDES(lock_);
  // Whether `cookie` names a live session. `credentials` are the current admin name and
  // password: a login session made with others has ended.
  bool validSession(std::string_view cookie, std::string_view credentials) EXCLUDES(lock_);

 private:
  struct Code {
    std::string value;
    Clock::time_point expires;
  };
  struct Session {
    std::string cookie;
    Clock::time_point expires;
    bool login = false;
    std::string credentials;  // login sessions
  };
  std::string addSession(bool login, std::string_view credentials) REQUIRES(lock_);

  const std::string secret_;
  const std::chrono::milliseconds session_lifetime_;
  std::function<Clock::time_point()> now_;
  u9_mutex lock_;
  std::vector<Code> codes_ GUARDED_BY(lock_);  // oldest first
  std::vector<Session> sessions_ GUARDED_BY(lock_);  // oldest first
};

// "name\npassword": the credentials a login session is tied to.
std::string loginCredentials(std::string_view name, std::string_view password);
