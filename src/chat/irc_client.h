// IrcClient: the chat as the client runs it: one IrcChat (windows, commands, server lines),
// its options file "irc.dat", and at most one IrcConnection to the IRC server, made by an
// IrcConnectJob on the socket pool's worker tasks (host look-up and connect, through the
// proxy connector) and then served by the pool.
//
// Not connected -> connecting (connect()) -> connected (the attempt succeeded) -> not
// connected (the server closed, an error, disconnect(), or a failed attempt with its
// message in the status window).
//
// Threads: the operations from any of the client's threads (the chat's wiring calls them on
// its own thread); the connection's calls on the pool thread and the worker tasks. lock_
// guards the chat and the connection in use; Events are called after lock_ is left (on the
// pool thread while the connection's listener lock is held), and must only record.
// Lock order: a connection's locks, then lock_, then the connection's send queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/irc_chat.h"
#include "chat/irc_connection.h"
#include "chat/irc_options.h"
#include "u9min/threads/threads.h"

class socketpool;

class IrcClient : public IrcConnection::Listener {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    // A window's lines, members or title changed, or it opened or closed.
    virtual void chatWindow(uint32_t window) = 0;
    // The current window changed; `room` is its name ("" for the status window).
    virtual void chatRoom(const std::string& room) = 0;
    // The channel list changed.
    virtual void chatList() = 0;
  };
  enum class State { kNotConnected, kConnecting, kConnected };

  struct WindowView {
    uint32_t index = 0;
    bool open = false;
    bool channel = false;
    std::string title;
    std::vector<std::string> lines;  // the last of the `end` lines the slot ever showed
    std::vector<std::string> members;
    uint64_t end = 0;                // IrcChat::linesShown
    uint64_t first = 0;              // the number of the window's oldest line kept
  };

  // Reads the options from `options_path` ("irc.dat"); writes them back when destroyed.
  IrcClient(std::string options_path, Events& events);
  ~IrcClient() override;
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  // Shows "Connecting to '%s' port %d..." and queues the attempt on `pool`'s workers, with
  // `nick` as the own nick. A connection in use is closed first.
  void connect(socketpool& pool, const std::string& host, uint16_t port, const std::string& nick);
  // Closes the connection (or the attempt); the channel windows close.
  void disconnect();
  State state() const;

  // A typed line for the current window; false when it was refused (the page beeps).
  bool input(std::string_view typed);
  bool setCurrent(uint32_t window);
  void listChannels();
  void joinListed(std::string_view shown);
  void leaveCurrent();

  IrcOptions options() const;
  // Takes the options and saves "irc.dat" at once; false when it could not be written.
  bool setOptions(const IrcOptions& options);

  WindowView window(uint32_t index) const;
  // The same with only the lines numbered `from` (0-based, counted as `end`) or later.
  WindowView windowSince(uint32_t index, uint64_t from) const;
  std::vector<WindowView> windows() const;  // the open ones, status window first
  uint32_t current() const;
  std::string room() const;
  std::vector<IrcChat::ListEntry> channelList() const;
  std::string nick() const;

  // ---- IrcConnection::Listener ----
  void ircConnected(IrcConnection& from) override;
  void ircLines(IrcConnection& from, std::vector<std::string>& lines) override;
  void ircClosed(IrcConnection& from, const std::string& why) override;

 private:
  // Sends what a call produced and tells the events (lock_ left).
  void apply(const std::shared_ptr<IrcConnection>& to, IrcChat::Effects& fx, const std::string& room);
  // Runs `step` on the chat under lock_, then applies its effects to the connection in use.
  void onChat(const std::function<void(IrcChat&, IrcChat::Effects&)>& step);
  WindowView viewLocked(uint32_t index, uint64_t from = 0) const REQUIRES(lock_);

  const std::string options_path_;
  Events& events_;
  mutable u9_mutex lock_;
  IrcChat chat_ GUARDED_BY(lock_);
  State state_ GUARDED_BY(lock_) = State::kNotConnected;
  std::shared_ptr<IrcConnection> connection_ GUARDED_BY(lock_);
};
