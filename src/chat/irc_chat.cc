/*
 * Runs the IRC side of a chat view. A fixed array of windows holds slot 0, the status window
 * opened at construction, and channel or private windows in the other slots. Typed input becomes
 * protocol lines, and server lines become window text, member lists and a channel list. Every call
 * reports its results through Effects: the bytes to send, the windows to redraw, a beep, and the
 * room and list change flags. input is refused until connected has run, and closed closes every
 * window but the status one. Channel names sent to the server carry prefix() ahead of the typed
 * name.
 */
#include "chat/irc_chat.h"

#include <algorithm>
#include <cctype>

namespace {

// std::tolower takes the byte as unsigned char, so bytes above 127 are passed in range; sameName
// therefore compares names without regard to letter case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// "/cmd rest": true when `low` is the command alone or followed by a blank; `rest` gets the
// text after the blanks that follow it, from the line as typed.
bool command(std::string_view low, std::string_view typed, std::string_view name, std::string_view& rest) {
  // Both tests run on the lowered copy, while `rest` comes from the text as typed. For "/join #a",
  // the "/j" check fails because low[2] is 'o', not a blank, so input goes on to try "/join".
  if (low.substr(0, name.size()) != name) return false;
  if (low.size() > name.size() && low[name.size()] != ' ') return false;
  rest = typed.substr(name.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

// A channel name as typed: blanks and "#" before it are skipped.
std::string_view typedChannel(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '#')) name.remove_prefix(1);
  return name;
}

// Names starting with '#' or '&' count as channels; message uses this to tell channel messages
// from private ones.
bool isChannelName(std::string_view name) { return !name.empty() && (name[0] == '#' || name[0] == '&'); }

constexpr char kCtcp = '\x01';

}  // namespace

std::string_view bareNick(std::string_view member) {
  // Strips leading mode marks: "@op" gives "op", and "+%v" gives "v".
  while (!member.empty() && std::string_view("@+%~&").find(member.front()) != std::string_view::npos) {
    member.remove_prefix(1);
  }
  return member;
}

IrcChat::IrcChat(IrcOptions options) : options_(options) {
  // Slot 0 is opened here and never closed by the loops in closed, find and open, which all start
  // at 1.
  windows_[0].open = true;
  windows_[0].name = "Status";
}

void IrcChat::setNick(std::string_view nick) {
  // Cutting at the line end and turning blanks into underscores keeps the nick a single token on a
  // single line: "a b" becomes "a_b".
  nick_ = std::string(cutAtLineEnd(nick));
  std::replace(nick_.begin(), nick_.end(), ' ', '_');
}

std::string IrcChat::room() const { return current_ == 0 ? std::string() : windows_[current_].name; }

void IrcChat::show(uint32_t window, std::string_view text, Effects& fx) {
  // A window out of range or not open sends the text to the status window. shown_ counts every
  // line, including lines later dropped past kMaxWindowLines.
  if (window >= kMaxWindows || !windows_[window].open) window = 0;
  Window& w = windows_[window];
  w.lines.emplace_back(text.substr(0, kMaxLineChars));
  ++shown_[window];
  while (w.lines.size() > kMaxWindowLines) w.lines.pop_front();
  fx.windows.insert(window);
}

void IrcChat::send(std::string_view line, Effects& fx) {
  // Each call sends at most one protocol line, cut at its first line end and closed with CRLF.
  fx.send.append(cutAtLineEnd(line));
  fx.send.append("\r\n");
}

void IrcChat::connected(Effects& fx) {
  connected_ = true;
  show(0, "Connected", fx);
  // The real-name field carries four numbers and a text of the chat view's user record,
  // which sets none of them.
  send("USER " + nick_ + " trellisuser server :Trellis User: 0 0 0 0 ", fx);
  send("NICK " + nick_, fx);
}

void IrcChat::closed(std::string_view why, Effects& fx) {
  // Closing windows 1 and up through close may move the current room back to the status window and
  // set room_changed.
  connected_ = false;
  if (!why.empty()) show(0, why, fx);
  show(0, "Connection closed", fx);
  for (uint32_t i = 1; i < kMaxWindows; ++i) {
    if (windows_[i].open) close(i, fx);
  }
  // The list of a server that is gone: its memory back.
  if (!list_.empty()) {
    std::vector<ListEntry>().swap(list_);
    fx.list_changed = true;
  }
}

int IrcChat::find(std::string_view name) const {
  // Returns the first open window whose name matches regardless of case, which is always above 0,
  // or -1; the status window is never matched.
  for (uint32_t i = 1; i < kMaxWindows; ++i) {
    if (windows_[i].open && sameName(windows_[i].name, name)) return int(i);
  }
  return -1;
}

int IrcChat::open(std::string_view name, bool channel, Effects& fx) {
  // Takes the first free slot from 1, clearing what the slot held before, and returns -1 when
  // every slot is in use.
  for (uint32_t i = 1; i < kMaxWindows; ++i) {
    if (windows_[i].open) continue;
    windows_[i] = Window{};
    windows_[i].open = true;
    windows_[i].channel = channel;
    windows_[i].name = std::string(cutAtLineEnd(name)).substr(0, kMaxLineChars);
    fx.windows.insert(i);
    return int(i);
  }
  return -1;
}

void IrcChat::close(uint32_t window, Effects& fx) {
  // If the closed window was the current one, the status window becomes current and the room
  // change is reported.
  windows_[window] = Window{};
  fx.windows.insert(window);
  if (current_ == window) {
    current_ = 0;
    fx.room_changed = true;
  }
}

bool IrcChat::setCurrent(uint32_t window, Effects& fx) {
  // A window out of range or not open is refused and current_ stays as it was.
  if (window >= kMaxWindows || !windows_[window].open) return false;
  if (current_ != window) fx.room_changed = true;
  current_ = window;
  return true;
}

bool IrcChat::currentIsChannel() const { return current_ != 0 && windows_[current_].channel; }

void IrcChat::listChannels(Effects& fx) {
  if (connected_) send("list", fx);
}

void IrcChat::joinListed(std::string_view shown, Effects& fx) {
  if (!connected_) return;
  // The name is the entry with its '#' dropped, up to the first blank: "#music extra" sends "join
  // " + prefix() + "music".
  std::string_view name = cutAtLineEnd(shown);
  if (!name.empty() && name[0] == '#') name.remove_prefix(1);
  name = name.substr(0, name.find(' '));
  if (name.empty()) return;
  send("join " + std::string(prefix()) + std::string(name), fx);
}

void IrcChat::leaveCurrent(Effects& fx) {
  // Only the current channel window whose stored name starts with '#' is parted; for any other
  // window nothing is sent.
  if (connected_ && currentIsChannel() && windows_[current_].name[0] == '#') {
    send("part " + windows_[current_].name, fx);
  }
}

void IrcChat::input(std::string_view typed, Effects& fx) {
  // Nothing can be sent before connected has run, so the view only beeps.
  if (!connected_) {
    fx.beep = true;
    return;
  }
  // Truncated to kMaxInputChars and cut at the line end before anything is matched, so each typed
  // line yields at most one protocol line per send.
  typed = cutAtLineEnd(typed.substr(0, kMaxInputChars));
  if (typed.empty()) return;
  const std::string low = lower(typed);
  const std::string pre(prefix());
  std::string_view rest;
  // Plain text goes to the current window as PRIVMSG and is echoed with our own nick; in the
  // status window there is no target, so the view only beeps.
  if (low[0] != '/') {
    if (current_ == 0) {
      fx.beep = true;
      return;
    }
    send("PRIVMSG " + windows_[current_].name + " :" + std::string(typed), fx);
    show(current_, "<" + nick_ + "> " + std::string(typed), fx);
    return;
  }
  // A /join with no name after the blanks and '#' are skipped fails this test and ends in the last
  // branch, which sends the bare command.
  if ((command(low, typed, "/j", rest) || command(low, typed, "/join", rest)) && !typedChannel(rest).empty()) {
    send("join " + pre + std::string(typedChannel(rest)), fx);
    echo(typed, fx);
  } else if (command(low, typed, "/part", rest) || command(low, typed, "/leave", rest)) {
    if (!typedChannel(rest).empty()) {
      send("part " + pre + std::string(typedChannel(rest)), fx);
      echo(typed, fx);
    } else if (currentIsChannel()) {
      send("part " + windows_[current_].name, fx);
    }
  } else if (command(low, typed, "/nick", rest) && !rest.empty()) {
    // The typed command goes out without its slash, and nick_ takes its first word at once; the
    // server's NICK reply is handled again in serverLine.
    send(typed.substr(1), fx);
    setNick(rest.substr(0, rest.find(' ')));
  } else if (command(low, typed, "/msg", rest) && rest.find(' ') != std::string_view::npos) {
    // "/msg bob hi there" sends "privmsg bob :hi there"; no window is opened for the target.
    const size_t blank = rest.find(' ');
    send("privmsg " + std::string(rest.substr(0, blank)) + " :" + std::string(rest.substr(blank + 1)), fx);
    echo(typed, fx);
  } else if (command(low, typed, "/mode", rest) && !rest.empty() && rest[0] == '#') {
    const size_t blank = rest.find(' ');
    const std::string_view name = typedChannel(rest.substr(0, blank));
    const std::string args = blank == std::string_view::npos ? "" : " " + std::string(rest.substr(blank + 1));
    send("mode " + pre + std::string(name) + args, fx);
    show(current_, typed, fx);
  } else if (command(low, typed, "/mode", rest) && !rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (currentIsChannel()) send("mode " + windows_[current_].name + " " + std::string(rest), fx);
  } else if (command(low, typed, "/quote", rest)) {
    send(rest, fx);
    echo(typed, fx);
  } else if (command(low, typed, "/me", rest)) {
    if (current_ == 0) {
      fx.beep = true;
      return;
    }
    send("PRIVMSG " + windows_[current_].name + " :" + kCtcp + "ACTION " + std::string(rest) + kCtcp, fx);
    show(current_, "* " + nick_ + " " + std::string(rest), fx);
  } else {
    // Any other command goes out raw without its slash, in its typed case: "/whois Bob" sends
    // "whois Bob".
    send(typed.substr(1), fx);
    echo(typed, fx);
  }
}

void IrcChat::serverLine(std::string_view text, Effects& fx) {
  const IrcLine line = parseIrcLine(text);
  const std::string& cmd = line.command;
  const std::string who = line.nick();
  // PING is answered with the same argument and never shown.
  if (cmd == "PING") {
    send("PONG " + line.rest, fx);
    return;
  }
  // 001 is the server's welcome: the nick it confirms replaces ours, and the channel list is
  // requested when auto_list is set.
  if (cmd == "001") {
    // The server's welcome names the nick it gave us (it may have cut ours).
    if (!line.param(0).empty()) setNick(line.param(0));
    show(0, text, fx);
    if (options_.auto_list) send("LIST", fx);
    return;
  }
  // 321 starts a listing, so the old list is cleared; 322 lines fill it and 323 marks its end.
  if (cmd == "321") {
    list_.clear();
    fx.list_changed = true;
    return;
  }
  if (cmd == "322") {
    const std::string& name = line.param(1);
    const std::string_view pre = prefix();
    // Only channels named with the prefix, compared without regard to case, are listed, and each
    // is shown as "#" followed by the rest of its name.
    if (name.size() <= pre.size() || !sameName(name.substr(0, pre.size()), pre)) return;
    if (list_.size() >= kMaxChannelList) return;
    list_.push_back(ListEntry{"#" + name.substr(pre.size(), kMaxLineChars), line.param(2).substr(0, 16),
                              line.params.size() > 3 ? line.param(3).substr(0, kMaxLineChars) : ""});
    fx.list_changed = true;
    return;
  }
  if (cmd == "323") {
    fx.list_changed = true;
    return;
  }
  // 332 carries (our nick, channel, topic) while TOPIC carries (channel, topic); a channel with no
  // window shows its topic in the status window.
  if (cmd == "332" || cmd == "TOPIC") {
    const std::string& channel = cmd == "332" ? line.param(1) : line.param(0);
    const std::string& topic = cmd == "332" ? line.param(2) : line.param(1);
    show(uint32_t(std::max(find(channel), 0)), "*** Topic is '" + topic + "'", fx);
    return;
  }
  if (cmd == "353") {
    names(line, fx);
    return;
  }
  // Marks the member list complete, so the next 353 for the channel starts a fresh list.
  if (cmd == "366") {
    const int w = find(line.param(1));
    if (w > 0) windows_[w].names_done = true;
    return;
  }
  if (cmd == "MODE") {
    mode(line, fx);
    return;
  }
  if (cmd == "PRIVMSG" || cmd == "NOTICE") {
    message(line, fx);
    return;
  }
  if (cmd == "JOIN") {
    join(line, fx);
    return;
  }
  // Our own part closes the window; anyone else's is shown and takes them off the member list.
  if (cmd == "PART") {
    const int w = find(line.param(0));
    if (w <= 0) return;
    if (sameName(who, nick_)) {
      close(uint32_t(w), fx);
      return;
    }
    show(uint32_t(w), who + " has parted", fx);
    if (removeMember(windows_[w], who)) fx.windows.insert(uint32_t(w));
    return;
  }
  if (cmd == "KICK") {
    const int w = find(line.param(0));
    const std::string& victim = line.param(1);
    const std::string reason = line.param(2);
    // When we are kicked, the window stays open but its member list is emptied.
    if (sameName(victim, nick_)) {
      show(uint32_t(std::max(w, 0)), "You have been kicked from " + line.param(0) + " by " + who + " (" + reason + ")", fx);
      if (w > 0) windows_[w].members.clear();
    } else {
      show(uint32_t(std::max(w, 0)), victim + " has been kicked by " + who + " (" + reason + ")", fx);
      if (w > 0) removeMember(windows_[w], victim);
    }
    return;
  }
  if (cmd == "NICK") {
    const std::string& to = line.param(0);
    const std::string text_line = who + " has changed name to " + to;
    for (uint32_t i = 1; i < kMaxWindows; ++i) {
      Window& w = windows_[i];
      if (!w.open) continue;
      bool listed = false;
      for (std::string& m : w.members) {
        if (sameName(bareNick(m), who)) {
          // The mode marks are kept: "@old" becomes "@" followed by the new nick.
          m = m.substr(0, m.size() - bareNick(m).size()) + std::string(cutAtLineEnd(to));
          listed = true;
        }
      }
      // A private window named after the old nick takes the new one, and the room change is
      // reported when it is the current window.
      if (!w.channel && sameName(w.name, who)) {
        w.name = std::string(cutAtLineEnd(to));
        listed = true;
        if (i == current_) fx.room_changed = true;
      }
      if (listed) show(i, text_line, fx);
    }
    // Our own nick change updates nick_ and is also reported in the status window.
    if (sameName(who, nick_)) {
      setNick(to);
      show(0, text_line, fx);
    }
    return;
  }
  if (cmd == "QUIT") {
    // Shown before the removals, because showWhereMember finds the windows through the member
    // lists that the loop below clears.
    showWhereMember(who, who + " has quit IRC: " + line.param(0), fx);
    for (uint32_t i = 1; i < kMaxWindows; ++i) {
      if (windows_[i].open && removeMember(windows_[i], who)) fx.windows.insert(i);
    }
    return;
  }
  show(0, text, fx);
}

void IrcChat::names(const IrcLine& line, Effects& fx) {
  // ":server 353 me = #channel :@op voiced plain"
  const std::string& channel = line.params.size() >= 4 ? line.param(2) : line.param(1);
  // With four or more parameters, as in the example, the channel is the third; without the "=" it
  // is the second.
  const int w = find(channel);
  if (w <= 0) return;
  Window& window = windows_[w];
  // A long list comes in several replies: the first after the end of the last starts afresh.
  if (window.names_done) window.members.clear();
  // Stays false until the 366 arrives, so that every 353 of one listing appends to the same list.
  window.names_done = false;
  std::string_view names = line.params.empty() ? std::string_view() : std::string_view(line.params.back());
  while (!names.empty()) {
    const size_t blank = names.find(' ');
    const std::string_view name = names.substr(0, blank);
    // Members are capped at kMaxMembers, and each name is cut to kMaxNickChars.
    if (!name.empty() && window.members.size() < kMaxMembers) window.members.emplace_back(name.substr(0, kMaxNickChars));
    if (blank == std::string_view::npos) break;
    names.remove_prefix(blank + 1);
  }
  fx.windows.insert(uint32_t(w));
}

void IrcChat::mode(const IrcLine& line, Effects& fx) {
  const std::string& target = line.param(0);
  // Only the first two characters of the mode text are shown: "+ov" gives "+o".
  const std::string modes = line.param(1).substr(0, 2);
  std::string args;
  for (size_t i = 2; i < line.params.size(); ++i) args += (i > 2 ? " " : "") + line.params[i];
  // A change to our own user mode goes to the status window without its arguments.
  if (sameName(target, nick_)) {
    show(0, "*** " + line.nick() + " sets your mode: " + modes, fx);
  } else {
    show(uint32_t(std::max(find(target), 0)), "*** " + line.nick() + " sets mode: " + modes + " " + args, fx);
  }
}

void IrcChat::message(const IrcLine& line, Effects& fx) {
  const std::string& target = line.param(0);
  std::string body = line.param(1);
  std::string who = line.nick();
  std::string shown;
  // An action needs the leading 0x01 and "ACTION "; its closing 0x01 is dropped if present.
  if (body.size() >= 8 && body[0] == kCtcp && body.compare(1, 7, "ACTION ") == 0) {
    body = body.substr(8);
    if (!body.empty() && body.back() == kCtcp) body.pop_back();
    shown = "* " + who + " " + body;
  } else {
    // Any other 0x01 bytes are removed, so other CTCP requests show as plain text.
    body.erase(std::remove(body.begin(), body.end(), kCtcp), body.end());
    shown = "<" + who + "> " + body;
  }
  // Notices of the server itself (no "!" in the prefix, or none at all) go to the status window.
  if (line.prefix.find('!') == std::string::npos) {
    show(0, shown, fx);
    return;
  }
  // A channel message goes to the window of that channel, or to the status window when none is
  // open.
  if (isChannelName(target)) {
    show(uint32_t(std::max(find(target), 0)), shown, fx);
    return;
  }
  // A private message goes to the window named after the sender, which is opened when missing;
  // when every slot is taken, the message and a notice go to the status window.
  int w = find(who);
  if (w < 0) w = open(who, false, fx);
  if (w < 0) {
    show(0, kTooManyWindows, fx);
    show(0, shown, fx);
    return;
  }
  show(uint32_t(w), shown, fx);
}

void IrcChat::join(const IrcLine& line, Effects& fx) {
  const std::string& channel = line.param(0);
  const std::string who = line.nick();
  int w = find(channel);
  if (sameName(who, nick_)) {
    // Joining again where a window is open keeps the window and marks its member list complete, so
    // the server's next 353 replaces it.
    if (w > 0) {
      show(uint32_t(w), "You've joined this channel again!", fx);
      windows_[w].names_done = true;
      return;
    }
    // A new channel window opened by our own join becomes the current room.
    w = open(channel, true, fx);
    if (w < 0) {
      show(0, kTooManyWindows, fx);
      return;
    }
    setCurrent(uint32_t(w), fx);
    return;
  }
  // Joins to channels without an open window are ignored.
  if (w <= 0) return;
  show(uint32_t(w), who + " has joined", fx);
  Window& window = windows_[w];
  if (window.members.size() < kMaxMembers) window.members.emplace_back(cutAtLineEnd(who).substr(0, kMaxNickChars));
}

void IrcChat::showWhereMember(std::string_view who, std::string_view text, Effects& fx) {
  for (uint32_t i = 1; i < kMaxWindows; ++i) {
    const Window& w = windows_[i];
    if (!w.open) continue;
    // A user counts as present in a private window named after them or in any member list,
    // regardless of mode marks.
    bool listed = !w.channel && sameName(w.name, who);
    for (const std::string& m : w.members) listed = listed || sameName(bareNick(m), who);
    if (listed) show(i, text, fx);
  }
}

// Removes every entry whose bare nick matches, and reports whether any was removed, so callers
// redraw only when the list changed.
bool IrcChat::removeMember(Window& window, std::string_view who) {
  const auto gone = std::remove_if(window.members.begin(), window.members.end(),
                                   [&](const std::string& m) { return sameName(bareNick(m), who); });
  const bool removed = gone != window.members.end();
  window.members.erase(gone, window.members.end());
  return removed;
}
