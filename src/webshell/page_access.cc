/*
 * Keeps the run's secret, the one-time launch codes and the cookie sessions behind lock_, each
 * list oldest first and cleared of expired entries before every addition. A launch code is turned
 * into a session through addSession, which newLoginSession also uses; validSession then checks a
 * cookie against the sessions.
 */
#include "webshell/page_access.h"

#include <algorithm>

#include "webshell/web_rules.h"

PageAccess::PageAccess(std::chrono::milliseconds session_lifetime)
    : secret_(randomToken()), session_lifetime_(session_lifetime), now_([] { return Clock::now(); }) {}

bool PageAccess::isSecret(std::string_view text) const { return !text.empty() && sameSecret(text, secret_); }

// The token is drawn before the lock is taken. With eight live codes the oldest is dropped, so
// after the new one is added there are eight again.
std::string PageAccess::newLaunchCode() {
  std::string code = randomToken();
  u9_lock_guard hold(lock_);
  const Clock::time_point now = now_();
  std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  if (codes_.size() >= kMaxLaunchCodes) codes_.erase(codes_.begin());
  codes_.push_back(Code{code, now + kLaunchLifetime});
  return code;
}

std::optional<std::string> PageAccess::useLaunchCode(std::string_view code) {
  u9_lock_guard hold(lock_);
  const Clock::time_point now = now_();
  // Every code is compared, each in constant time: which one matched does not show.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (sameSecret(it->value, code)) found = it;
  }
  if (found == codes_.end()) return std::nullopt;
  const bool fresh = found->expires > now;
  codes_.erase(found);  // once, fresh or not
  if (!fresh) return std::nullopt;
  return addSession(false, {});
}

std::string PageAccess::newLoginSession(std::string_view credentials) {
  u9_lock_guard hold(lock_);
  return addSession(true, credentials);
}

// The caller holds lock_. Expired sessions go first, then the oldest if 64 are still live, so the
// list never grows past kMaxSessions.
std::string PageAccess::addSession(bool login, std::string_view credentials) {
  const Clock::time_point now = now_();
  std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  Session session{randomToken(), now + session_lifetime_, login, std::string(credentials)};
  sessions_.push_back(session);
  return session.cookie;
}

bool PageAccess::validSession(std::string_view cookie, std::string_view credentials) {
  if (cookie.empty()) return false;
  u9_lock_guard hold(lock_);
  const Clock::time_point now = now_();
  bool valid = false;
  // Every session is compared, with no early stop at a match. A launch session ignores
  // credentials, while a login session ends once the name or password differs from the ones it was
  // made with.
  for (const Session& s : sessions_) {
    if (!sameSecret(s.cookie, cookie)) continue;
    valid = s.expires > now && (!s.login || sameSecret(s.credentials, credentials));
  }
  return valid;
}

std::string loginCredentials(std::string_view name, std::string_view password) {
  std::string text(name);
  text += '\n';
  text += password;
  return text;
}
