// ChatWiring: the client's IRC chat (IrcClient) with its own thread. Front ends ask for the
// chat's operations from any thread; each runs on the chat's thread, in the order asked,
// and the operations that answer (an input line's beep) wait for it. The chat's changes
// reach every front end through the client's notifier (chatWindow, chatRoom, chatList).
// The server and port are the preferences "ircServer" and "ircPort"; the nick is the user
// name; the options are "irc.dat" in the base directory.
//
// Owned by the Client: made by start() once the socket pool exists, stopped by stop()
// before the pool (the connection closes, the thread ends). The snapshots may be read from
// any thread at any time, also after stop().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chat/irc_client.h"
#include "core/command_runner.h"

class Preferences;
class UserInterface;
class socketpool;

class ChatWiring : public IrcClient::Events {
 public:
  ChatWiring(Preferences& prefs, UserInterface& notifier, socketpool& pool, const std::string& base_dir);
  ~ChatWiring() override;
  ChatWiring(const ChatWiring&) = delete;
  ChatWiring& operator=(const ChatWiring&) = delete;

  bool start();
  void stop();

  // Connects to the configured server; "" when the attempt was queued, else why not.
  std::string connect();
  void disconnect();
  // The typed line for the current window; false when it was refused (a beep).
  bool input(const std::string& typed);
  bool setCurrent(uint32_t window);
  void listChannels();
  void joinListed(const std::string& shown);
  void leaveCurrent();
  // The server and port ("ircServer", "ircPort") and the options of "irc.dat", saved at
  // once; "" when saved, else why not.
  std::string setSettings(const std::string& host, uint32_t port, const IrcOptions& options);

  // Snapshots (any thread).
  const IrcClient& irc() const { return *irc_; }

  // ---- IrcClient::Events ----
  void chatWindow(uint32_t window) override;
  void chatRoom(const std::string& room) override;
  void chatList() override;

 private:
  bool runHere(const std::function<void()>& job);

  Preferences& prefs_;
  UserInterface& notifier_;
  socketpool& pool_;
  const std::string pref_path_;
  std::unique_ptr<IrcClient> irc_;
  // depends-on: declared after irc_, so that the thread ends before the chat goes.
  CommandRunner runner_;
};
