// IrcChat: the chat's windows and its IRC text, apart from the socket. It turns what the
// user types into the lines sent to the server, and the server's lines into the windows'
// texts and member lists and the channel list. Window 0 is "Status"; slots 1..19 hold the
// channel and query windows (a closed window leaves its slot free for the next one).
//
// Nothing that comes in can inject a line into what goes out: typed text, nicks, channel
// names and /quote text are cut at their first CR, LF or NUL. Every window keeps at most
// kMaxWindowLines lines (the oldest scroll away) of at most kMaxLineChars bytes, and at most
// kMaxMembers members of at most kMaxNickChars bytes; the channel list at most
// kMaxChannelList entries. A closed window, and the channel list once the connection
// closes, give their memory back. Each slot counts the lines it ever showed, so that a
// front end sends only the lines it has not sent yet.
//
// Threads: none of its own and no lock; IrcClient serialises every call under its lock.
// Each call reports what it produced in an Effects value, which the caller sends and
// announces after leaving its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/irc_options.h"
#include "chat/irc_text.h"

class IrcChat {
 public:
  static constexpr size_t kMaxWindows = 20;
  static constexpr size_t kMaxInputChars = 511;
  static constexpr size_t kMaxWindowLines = 500;
  static constexpr size_t kMaxLineChars = 1024;
  static constexpr size_t kMaxMembers = 2000;
  static constexpr size_t kMaxNickChars = 64;
  static constexpr size_t kMaxChannelList = 5000;
  static constexpr std::string_view kChannelPrefix = "#tnd4-";
  static constexpr std::string_view kTooManyWindows = "You are in too many channels for this client!";

  struct Window {
    bool open = false;
    bool channel = false;  // a channel window (members); else a query or the status window
    std::string name;
    std::deque<std::string> lines;
    std::vector<std::string> members;  // as the server lists them, mode sign included
    bool names_done = true;            // the next names reply starts the list afresh
  };
  struct ListEntry {
    std::string name;  // as shown: the prefix replaced by "#"
    std::string users;
    std::string topic;
  };
  // What one call produced.
  struct Effects {
    std::string send;                // bytes for the server, whole lines
    std::set<uint32_t> windows;      // windows whose lines, members or title changed
    bool room_changed = false;       // the current window changed
    bool list_changed = false;       // the channel list changed
    bool beep = false;               // the typed line was refused
  };

  explicit IrcChat(IrcOptions options = {});

  void setOptions(const IrcOptions& options) { options_ = options; }
  const IrcOptions& options() const { return options_; }
  // The own nick; cut at a line end, blanks made "_".
  void setNick(std::string_view nick);
  const std::string& nick() const { return nick_; }
  // "#tnd4-" or "#".
  std::string_view prefix() const { return options_.use_prefix ? kChannelPrefix : std::string_view("#"); }

  // ---- the connection's course ----
  void show(uint32_t window, std::string_view text, Effects& fx);
  // "Connected", then the USER and NICK lines in one write.
  void connected(Effects& fx);
  // "Connection closed" (after `why`, when given); every channel and query window closes.
  void closed(std::string_view why, Effects& fx);
  bool isConnected() const { return connected_; }

  // ---- the user ----
  // One typed line (Enter). Beeps while not connected.
  void input(std::string_view typed, Effects& fx);
  // The window the input line addresses; false when `window` is not open.
  bool setCurrent(uint32_t window, Effects& fx);
  uint32_t current() const { return current_; }
  // The current window's name ("" for the status window).
  std::string room() const;
  // "list": asks the server for its channels.
  void listChannels(Effects& fx);
  // Joins an entry of the channel list as shown ("#music 3 topic" or "#music").
  void joinListed(std::string_view shown, Effects& fx);
  // Leaves the current channel.
  void leaveCurrent(Effects& fx);

  // ---- the server ----
  void serverLine(std::string_view line, Effects& fx);

  const std::array<Window, kMaxWindows>& windows() const { return windows_; }
  // The lines slot `window` ever showed, over every window it held: its lines are the last
  // lines.size() of them.
  uint64_t linesShown(uint32_t window) const { return window < kMaxWindows ? shown_[window] : 0; }
  const std::vector<ListEntry>& channelList() const { return list_; }

 private:
  // The open window named `name` (case-insensitive), or -1.
  int find(std::string_view name) const;
  // Opens a window for `name`; -1 when every slot is taken.
  int open(std::string_view name, bool channel, Effects& fx);
  void close(uint32_t window, Effects& fx);
  void send(std::string_view line, Effects& fx);
  void echo(std::string_view typed, Effects& fx) { show(0, typed, fx); }
  bool currentIsChannel() const;
  void message(const IrcLine& line, Effects& fx);
  void names(const IrcLine& line, Effects& fx);
  void mode(const IrcLine& line, Effects& fx);
  void join(const IrcLine& line, Effects& fx);
  // `text` in every window that lists `who` (and in the query window named so).
  void showWhereMember(std::string_view who, std::string_view text, Effects& fx);
  bool removeMember(Window& window, std::string_view who);

  IrcOptions options_;
  std::string nick_;
  bool connected_ = false;
  uint32_t current_ = 0;
  std::array<Window, kMaxWindows> windows_;
  std::array<uint64_t, kMaxWindows> shown_{};  // never goes back, not even when a slot closes
  std::vector<ListEntry> list_;
};

// A member name without its mode sign ("@op" -> "op").
std::string_view bareNick(std::string_view member);
