#include "settings/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BaseDirectory, ChosenInOrder) {
  struct Row {
    const char* name;
    const char* option;
    std::optional<std::string> home, xdg, user_home;
    std::string expected;
  } rows[] = {
      {"--dir wins", "/opt/tn/", "/h", "/x", "/u", "/opt/tn"},
      {"then TRELLISNODE_HOME", nullptr, "/h", "/x", "/u", "/h"},
      {"an empty --dir counts as unset", "", "/h", "/x", "/u", "/h"},
      {"then XDG_DATA_HOME", nullptr, std::nullopt, "/x/", "/u", "/x/trellisnode"},
      {"an empty variable counts as unset", nullptr, "", "", "/u", "/u/.local/share/trellisnode"},
      {"then HOME", nullptr, std::nullopt, std::nullopt, "/u", "/u/.local/share/trellisnode"},
      {"nothing known", nullptr, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv home("TRELLISNODE_HOME", row.home), xdg("XDG_DATA_HOME", row.xdg),
        user("HOME", row.user_home);
    EXPECT_EQ(resolveBaseDirectory(row.option), row.expected);
  }
}

TEST(Paths, FilesBelowTheBaseDirectory) {
  Paths p{"/data/tn"};
  EXPECT_EQ(p.pref(), "/data/tn/pref.met");
  EXPECT_EQ(p.known(), "/data/tn/known.met");
  EXPECT_EQ(p.server(), "/data/tn/server.met");
  EXPECT_EQ(p.parts(), "/data/tn/parts.met");
  EXPECT_EQ(p.friends(), "/data/tn/friend.met");
  EXPECT_EQ(p.share(), "/data/tn/share.dat");
  EXPECT_EQ(p.filters(), "/data/tn/filters.txt");
  EXPECT_EQ(p.proxyConf(), "/data/tn/proxy.conf");
  EXPECT_EQ(p.defaultIncoming(), "/data/tn/incoming");
  EXPECT_EQ(p.defaultTemp(), "/data/tn/temp");
  EXPECT_EQ(p.file("xx.str"), "/data/tn/xx.str");
}

TEST(Paths, AnEmptyBaseNeverBecomesTheRootDirectory) {
  Paths p{""};
  EXPECT_EQ(p.pref(), "pref.met");
  EXPECT_EQ(p.defaultIncoming(), "incoming");
  EXPECT_EQ(p.defaultTemp(), "temp");
}

}  // namespace
