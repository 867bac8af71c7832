/*
 * Checks the web shell's request rules as plain functions, each test asserting fixed verdicts:
 * which Host headers name the shell and its port, which Origin may change state, how tokens look
 * and compare, which skin paths pass, and how a cookie is found in a header.
 */
#include "webshell/web_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(WebRules, TheHostHeaderMustNameTheShellAndItsPort) {
  const std::vector<std::string> names{"127.0.0.1", "localhost"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:4680", true},
      {"localhost:4680", true},
      {"LocalHost:4680", true},
      {"127.0.0.1:4681", false},       // another port
      {"127.0.0.1", false},            // no port while the shell is not on 80
      {"evil.example:4680", false},    // a rebound name
      {"127.0.0.1.evil:4680", false},
      {"", false},
      {"127.0.0.1:4680:4680", false},
      {"[::1]:4680", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, names, 4680), c.allowed) << c.host;
  // With port 80 a Host without a port is accepted, unlike the portless case for 4680.
  EXPECT_TRUE(hostAllowed("localhost", names, 80));
}

TEST(WebRules, OnlyTheShellsOwnOriginMayChangeState) {
  EXPECT_TRUE(originAllowed("http://127.0.0.1:4680", "127.0.0.1:4680"));
  EXPECT_FALSE(originAllowed("", "127.0.0.1:4680"));
  EXPECT_FALSE(originAllowed("null", "127.0.0.1:4680"));
  EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:4680"));
  // The same host and port over https is refused, so the scheme is part of the match.
  EXPECT_FALSE(originAllowed("https://127.0.0.1:4680", "127.0.0.1:4680"));
  EXPECT_FALSE(originAllowed("http://127.0.0.1:4680.evil", "127.0.0.1:4680"));
}

TEST(WebRules, TokensAreRandomHexAndComparedWhole) {
  const std::string a = randomToken();
  const std::string b = randomToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(sameSecret(a, a));
  // A 31-character prefix must not match, so the comparison covers the whole length.
  EXPECT_FALSE(sameSecret(a, a.substr(0, 31)));
  EXPECT_FALSE(sameSecret(a, ""));
  EXPECT_FALSE(sameSecret("", a));
}

TEST(WebRules, SkinPathsArePlainNamesBelowTheSkinFolder) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"Default/index.html", true}, {"my skin/img/a.png", true}, {"../x", false},   {"a/../../etc/passwd", false},
      {"/etc/passwd", false},       {"a//b", false},             {".hidden/x", false}, {"a/b\\c", false},
      {"", false},                  {"a/b%2f..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(skinFilePath(c.path).has_value(), c.ok) << c.path;
  // Plain names are still refused when too long or, below, nested too deep.
  EXPECT_FALSE(skinFilePath(std::string(300, 'a')).has_value());
  EXPECT_FALSE(skinFilePath("a/b/c/d/e/f/g/h/i").has_value());
}

TEST(WebRules, CookiesAreFoundByExactName) {
  EXPECT_EQ(cookieValue("a=1; tnd4_session=abc; b=2", "tnd4_session"), "abc");
  // A name that only ends with the wanted one does not count.
  EXPECT_EQ(cookieValue("xtnd4_session=abc", "tnd4_session"), "");
  EXPECT_EQ(cookieValue("", "tnd4_session"), "");
}

}  // namespace
