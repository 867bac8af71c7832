// ChatPage: the web shell's Chat tab. It answers the page's chat operations ("chatState",
// "chatConnect", "chatDisconnect", "chatInput", "chatSetCurrent", "chatList", "chatJoin",
// "chatLeave", "chatSettings") through the client's ChatWiring, which runs them on the
// chat's own thread, and sends the chat's changes to the pages: "chatWindow" (what a
// window gained: its title, the lines not sent before, numbered from "from" up to "end"
// ("reset": they are all it has), and its members when they changed; "open": false once
// it closed; at most once per
// kCoalesceMs for each window), "chatList" (the channel list, coalesced alike) and
// "chatRoom" (the current window, at once). A page that opens later reads the windows
// whole once ("chatState", whose windows carry the same numbers) and appends what follows.
//
// Threads: call() on the HTTP threads; the notifier's calls on any thread only mark what
// changed under lock_; the sender thread sends the changes (joined by the destructor) and
// alone touches sent_.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/irc_client.h"
#include "core/user_interface.h"
#include "u9min/threads/threads.h"
#include "webshell/shell_part.h"

class Client;

class ChatPage : public ShellPart, public UserInterface {
 public:
  static constexpr int kCoalesceMs = 250;

  ChatPage(Client& client, Publish publish);
  ~ChatPage() override;

  std::string prefix() const override { return "chat"; }
  std::string call(const std::string& op, const nlohmann::json& args) override;

  void chatWindow(uint32_t window) override;
  void chatRoom(const std::string& room) override;
  void chatList() override;

 private:
  void sendLoop();
  // The "chatWindow" event for what window `index` gained since it was last sent; "" for
  // nothing to send.
  std::string windowChange(const IrcClient& irc, uint32_t index);
  std::string answer(const std::string& op, const nlohmann::json& args);

  Client& client_;
  Publish publish_;
  u9_mutex lock_;
  std::condition_variable_any changed_;  // with lock_: something to send, or stop
  std::set<uint32_t> windows_ GUARDED_BY(lock_);
  bool list_ GUARDED_BY(lock_) = false;
  bool stop_ GUARDED_BY(lock_) = false;
  // What the pages were sent of each window: the sender thread's own.
  struct Sent {
    uint64_t end = 0;   // the lines numbered below this were sent
    size_t shape = 0;   // hash of the members last sent
    bool open = false;
  };
  std::array<Sent, IrcChat::kMaxWindows> sent_;
  std::thread sender_;
};
