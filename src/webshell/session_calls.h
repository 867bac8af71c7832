// SessionCalls: the page's calls for the user sessions: the open message windows and their
// lines ("peerSessions"), sending and closing ("peerSend", "peerClose"), a user search
// ("peerSearchUsers"), browsing a friend's files and opening a window to a friend
// ("peerBrowse", "peerOpen"), and the friend list ("friendFromSession", "friendFromResult",
// "friendRemove"). A friend is named by its user hash (32 hex digits) in "key".
//
// Threads: call() on the HTTP threads, concurrently; the part keeps no state of its own
// (the client's sessions and lists take their own locks).
#pragma once

#include <functional>
#include <string>

#include "webshell/shell_part.h"

class SessionCalls : public ShellPart {
 public:
  // `browsing` is told of the peer whose files the page browses.
  SessionCalls(Client& client, std::function<void(const ClientRecord& peer)> browsing);

  std::string prefix() const override { return "peer"; }
  bool answers(const std::string& op) const override;
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  Client& client_;
  const std::function<void(const ClientRecord& peer)> browsing_;
};
