// Who may use the page: launch codes, sessions and their ends, on a driven clock.
#include "webshell/page_access.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

class PageAccessTest : public ::testing::Test {
 protected:
  // The access object is built with one hour as its session lifetime and reads its time from now_,
  // which starts at the clock's epoch and moves only through pass().
  PageAccessTest() : access_(std::chrono::hours(1)) {
    // The lambda holds its own copy of the shared pointer, so it sees every later pass(); now_ is
    // declared before access_ and so is built first.
    access_.setClock([now = now_] { return *now; });
  }
  void pass(milliseconds time) { *now_ += time; }

  std::shared_ptr<PageAccess::Clock::time_point> now_ = std::make_shared<PageAccess::Clock::time_point>();
  PageAccess access_;
};

TEST_F(PageAccessTest, ALaunchCodeIsGoodOnceAndNotForLong) {
  const std::string code = access_.newLaunchCode();
  const std::optional<std::string> session = access_.useLaunchCode(code);
  ASSERT_TRUE(session);
  EXPECT_TRUE(access_.validSession(*session, ""));
  EXPECT_FALSE(access_.useLaunchCode(code)) << "used twice";

  const std::string late = access_.newLaunchCode();
  // At exactly kLaunchLifetime after issue, the code is already refused.
  pass(PageAccess::kLaunchLifetime);
  EXPECT_FALSE(access_.useLaunchCode(late)) << "too old";
  EXPECT_FALSE(access_.useLaunchCode("")) << "none";
  EXPECT_FALSE(access_.useLaunchCode(std::string(32, '0')));

  // Only the newest codes are kept.
  const std::string first = access_.newLaunchCode();
  // After kMaxLaunchCodes newer codes, the first has fallen out of the kept set.
  for (size_t i = 0; i < PageAccess::kMaxLaunchCodes; ++i) access_.newLaunchCode();
  EXPECT_FALSE(access_.useLaunchCode(first));
}

// A launch-code session holds whatever credentials come with it, while a login session holds only
// with the name and password it was made with.
TEST_F(PageAccessTest, SessionsEndWithTheirLifetimeOrTheirPassword) {
  const std::string launched = *access_.useLaunchCode(access_.newLaunchCode());
  const std::string login = access_.newLoginSession(loginCredentials("bob", "secret"));
  struct Row {
    const char* name;
    std::string cookie;
    std::string credentials;
    bool valid;
  } rows[] = {
      {"launched", launched, "", true},
      {"launched, whatever the password", launched, loginCredentials("bob", "new"), true},
      {"login", login, loginCredentials("bob", "secret"), true},
      {"login, password changed", login, loginCredentials("bob", "new"), false},
      {"login, name changed", login, loginCredentials("alice", "secret"), false},
      {"none", "", "", false},
      {"made up", std::string(32, 'a'), "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(access_.validSession(row.cookie, row.credentials), row.valid);
  }
  // One millisecond short of the fixture's one-hour lifetime the session holds; at exactly one
  // hour both kinds have ended.
  pass(std::chrono::hours(1) - milliseconds(1));
  EXPECT_TRUE(access_.validSession(launched, ""));
  pass(milliseconds(1));
  EXPECT_FALSE(access_.validSession(launched, "")) << "expired";
  EXPECT_FALSE(access_.validSession(login, loginCredentials("bob", "secret"))) << "expired";
}

// A default-built PageAccess gets its own 32-character secret, and isSecret accepts only the whole
// of it, not a 31-character prefix.
TEST_F(PageAccessTest, TheSecretIsRandomAndComparedWhole) {
  PageAccess other;
  EXPECT_EQ(access_.secret().size(), 32u);
  EXPECT_NE(access_.secret(), other.secret());
  EXPECT_TRUE(access_.isSecret(access_.secret()));
  EXPECT_FALSE(access_.isSecret(access_.secret().substr(0, 31)));
  EXPECT_FALSE(access_.isSecret(""));
}

}  // namespace
