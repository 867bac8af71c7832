// The Chat tab's events, from a real client whose chat talks to a scripted IRC server on
// loopback: each line reaches the pages once, and a page that opens later reads the window
// whole once.
#include "webshell/chat_page.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "chat/irc_chat.h"
#include "core/client_fixture.h"
#include "settings/preferences.h"
#include "support/scratch_dir.h"
#include "support/scripted_line_server.h"
#include "support/wait.h"

namespace {

using json = nlohmann::json;

using ScriptedIrcServer = support::ScriptedLineServer;

class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    running_ = std::make_unique<client_test::RunningClient>(dir_.str());
    ASSERT_TRUE(running_->loaded());
    Preferences& prefs = running_->client().prefs();
    prefs.setIrcServer("127.0.0.1");
    prefs.ircPort = server_.port();
    page_ = std::make_unique<ChatPage>(running_->client(), [this](const std::string& type, const std::string& text) {
      if (type != "chatWindow") return;
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(json::parse(text));
    });
  }
  void TearDown() override {
    page_.reset();
    running_->client().prefs().setIrcServer("");
    running_.reset();
  }
  std::vector<json> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // The window's lines as a page shows them after every event so far.
  static std::vector<std::string> shown(const std::vector<json>& events, uint32_t window) {
    std::vector<std::string> lines;
    uint64_t end = 0;
    for (const json& e : events) {
      if (e["window"] != window) continue;
      if (!e["open"].get<bool>() || e.value("reset", false)) {
        lines.clear();
        end = e.value("from", uint64_t(0));
      }
      if (!e["open"].get<bool>()) continue;
      const uint64_t from = e["from"];
      const auto& more = e["lines"];
      for (size_t i = end > from ? size_t(end - from) : 0; i < more.size(); ++i) lines.push_back(more[i]);
      end = std::max<uint64_t>(end, e["end"]);
    }
    if (lines.size() > IrcChat::kMaxWindowLines) lines.erase(lines.begin(), lines.end() - IrcChat::kMaxWindowLines);
    return lines;
  }

  support::ScratchDir dir_;
  ScriptedIrcServer server_;
  std::unique_ptr<client_test::RunningClient> running_;
  std::unique_ptr<ChatPage> page_;
  std::mutex lock_;
  std::vector<json> events_;
};

TEST_F(ChatPageTest, EachLineReachesThePagesOnceAndALatePageReadsTheWindowOnce) {
  ASSERT_EQ(json::parse(page_->call("chatConnect", json::object())).value("error", ""), "");
  ASSERT_TRUE(server_.accept());
  // Three bursts of private lines, each waited for: a window of 600 lines, 500 kept.
  constexpr int kLines = 600;
  uint32_t window = 0;
  for (int burst = 0; burst < 3; ++burst) {
    std::string bytes;
    for (int i = burst * 200; i < burst * 200 + 200; ++i) bytes += ":bob!b@h PRIVMSG me :line " + std::to_string(i) + "\r\n";
    server_.send(bytes);
    const std::string last = "<bob> line " + std::to_string(burst * 200 + 199);
    ASSERT_TRUE(support::eventually([&] {
      for (const json& e : events()) {
        if (e["open"].get<bool>() && e["title"] == "bob" && !e["lines"].empty() && e["lines"].back() == last) {
          window = e["window"];
          return true;
        }
      }
      return false;
    })) << last;
  }
  const std::vector<json> seen = events();
  size_t lines_sent = 0;
  size_t members_sent = 0;
  for (const json& e : seen) {
    if (e["window"] != window) continue;
    lines_sent += e["lines"].size();
    members_sent += e.contains("members") ? 1 : 0;
  }
  // Every line once, never the window again; the members with the window's first event.
  EXPECT_EQ(lines_sent, size_t(kLines));
  EXPECT_EQ(members_sent, 1u);
  const std::vector<std::string> lines = shown(seen, window);
  ASSERT_EQ(lines.size(), IrcChat::kMaxWindowLines);
  EXPECT_EQ(lines.front(), "<bob> line 100");
  EXPECT_EQ(lines.back(), "<bob> line 599");

  // A page that opens now reads the window whole, with the numbers to go on from.
  const json state = json::parse(page_->call("chatState", json::object()));
  bool found = false;
  for (const json& w : state["windows"]) {
    if (w["window"] != window) continue;
    found = true;
    EXPECT_EQ(w["lines"].size(), IrcChat::kMaxWindowLines);
    EXPECT_EQ(w["from"], uint64_t(kLines - IrcChat::kMaxWindowLines));
    EXPECT_EQ(w["end"], uint64_t(kLines));
  }
  EXPECT_TRUE(found);

  // The server goes: the window closes on the pages.
  server_.hangUp();
  EXPECT_TRUE(support::eventually([&] {
    for (const json& e : events()) {
      if (e["window"] == window && !e["open"].get<bool>()) return true;
    }
    return false;
  }));
}

}  // namespace
