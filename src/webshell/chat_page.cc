/*
 * Bridges the chat client to the web pages. Page calls are answered directly from the IRC state.
 * Change notices from the chat are only recorded under lock_, and the sender thread turns them
 * into "chatWindow" and "chatList" events. The sender wakes on a mark, takes and clears the marks,
 * publishes outside the lock, then pauses kCoalesceMs so a burst of changes merges into one round.
 * Per-window Sent records make each event carry only lines numbered past what was last published,
 * and members only when their hash moved; "chatRoom" skips the queue.
 */
#include "webshell/chat_page.h"

#include <chrono>

#include "core/chat_wiring.h"
#include "core/client.h"
#include "settings/preferences.h"

namespace {

using json = nlohmann::json;

// Compact output (indent -1). Invalid UTF-8 in a nick, title or line is replaced instead of making
// dump throw, so one bad byte cannot abort an answer or an event.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The whole of one window for "chatState". "from" numbers its first line, so end 120 with 20 lines
// gives from 100: the same numbering the chatWindow events continue from.
json windowJson(const IrcClient::WindowView& w) {
  return json{{"window", w.index}, {"open", w.open},   {"channel", w.channel},
              {"title", w.title},  {"lines", w.lines}, {"members", w.members},
              {"from", w.end - w.lines.size()}, {"end", w.end}};
}

// Order-sensitive hash of the member list. It starts from the count, and each name folds in as
// shape*1000003 xor its hash, so a join, part or rename nearly always moves the value. It is only
// compared for inequality, so a collision just skips one member update.
size_t membersShape(const std::vector<std::string>& members) {
  size_t shape = members.size();
  for (const std::string& m : members) shape = shape * 1000003u ^ std::hash<std::string>()(m);
  return shape;
}

json listJson(const std::vector<IrcChat::ListEntry>& list) {
  json out = json::array();
  for (const IrcChat::ListEntry& e : list) out.push_back(json{{"name", e.name}, {"users", e.users}, {"topic", e.topic}});
  return out;
}

// Text for the "state" field; the final return is reached only for a value outside the three
// cases.
const char* stateText(IrcClient::State state) {
  switch (state) {
    case IrcClient::State::kNotConnected: return "not connected";
    case IrcClient::State::kConnecting: return "connecting";
    case IrcClient::State::kConnected: return "connected";
  }
  return "";
}

}  // namespace

// Registers for chat notices before the sender starts; the sender then waits on changed_ until the
// first mark.
ChatPage::ChatPage(Client& client, Publish publish) : client_(client), publish_(std::move(publish)) {
  client_.addInterface(this);
  sender_ = std::thread([this] { sendLoop(); });
}

// Unregisters first so no new marks arrive. It then sets stop_ under the lock so the sender's wait
// predicate sees it, wakes the sender and joins it before the members it uses are destroyed.
ChatPage::~ChatPage() {
  client_.removeInterface(this);
  {
    u9_lock_guard hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  sender_.join();
}

// The set folds repeated notices for one window into a single send per round.
void ChatPage::chatWindow(uint32_t window) {
  {
    u9_lock_guard hold(lock_);
    windows_.insert(window);
  }
  changed_.notify_all();
}

void ChatPage::chatList() {
  {
    u9_lock_guard hold(lock_);
    list_ = true;
  }
  changed_.notify_all();
}

// Published at once on the notifier's thread, not coalesced; "current" is 0 while the chat is not
// running.
void ChatPage::chatRoom(const std::string& room) {
  ChatWiring* chat = client_.chat();
  publish_("chatRoom", dump(json{{"room", room}, {"current", chat ? chat->irc().current() : 0}}));
}

void ChatPage::sendLoop() {
  u9_unique_lock hold(lock_);
  while (!stop_) {
    // The predicate covers spurious wakeups and marks made before the wait began.
    changed_.wait(hold, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || list_ || !windows_.empty(); });
    if (stop_) break;
    std::set<uint32_t> windows;
    // Takes and clears the marks in one step under the lock, so marks made while publishing go
    // into the emptied set for the next round.
    windows.swap(windows_);
    const bool list = list_;
    list_ = false;
    // Reading IRC state and publishing happen unlocked, so notifiers never wait on a slow page.
    hold.unlock();
    if (ChatWiring* chat = client_.chat()) {
      for (uint32_t w : windows) {
        const std::string change = windowChange(chat->irc(), w);
        if (!change.empty()) publish_("chatWindow", change);
      }
      if (list) publish_("chatList", dump(json{{"list", listJson(chat->irc().channelList())}}));
    }
    hold.lock();
    // What changes meanwhile waits for the next round, so that each window goes out once
    // in a round however often it changed.
    changed_.wait_for(hold, std::chrono::milliseconds(kCoalesceMs), [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_; });
  }
}

// Diffs the window against sent_[index] and records what it sent; runs only on the sender thread.
// An index of kMaxWindows or more yields nothing.
std::string ChatPage::windowChange(const IrcClient& irc, uint32_t index) {
  if (index >= sent_.size()) return {};
  Sent& sent = sent_[index];
  const IrcClient::WindowView view = irc.windowSince(index, sent.end);
  // A closed window resets its record, so a later window in the same slot starts over; the close
  // itself goes out only if the pages saw it open.
  if (!view.open) {
    const bool was_open = sent.open;
    sent = Sent{view.end, 0, false};
    return was_open ? dump(json{{"window", index}, {"open", false}}) : std::string();
  }
  // Example: last sent end 10, now end 15 with five lines returned, so from is 10.
  const uint64_t from = view.end - view.lines.size();
  json change{{"window", index}, {"open", true}, {"channel", view.channel}, {"title", view.title},
              {"from", from}, {"end", view.end}, {"lines", view.lines}};
  // The lines are the window's whole: a window new to the pages (or one that took the slot
  // of a window closed meanwhile), or one whose lines the pages have all scrolled away.
  if (!sent.open || view.first >= sent.end) change["reset"] = true;
  const size_t shape = membersShape(view.members);
  // Members go out on the first send after opening and whenever their hash changed.
  if (!sent.open || shape != sent.shape) change["members"] = view.members;
  sent = Sent{view.end, shape, true};
  return dump(change);
}

// Malformed arguments, such as a string where value() expects a number, throw json exceptions;
// they become one error answer instead of escaping to the HTTP thread.
std::string ChatPage::call(const std::string& op, const json& args) {
  try {
    return answer(op, args);
  } catch (const json::exception&) {
    return dump(json{{"error", "Bad arguments."}});
  }
}

std::string ChatPage::answer(const std::string& op, const json& args) {
  ChatWiring* chat = client_.chat();
  if (!chat) return dump(json{{"error", "The client is not running."}});
  if (op == "chatState") {
    const IrcClient& irc = chat->irc();
    json windows = json::array();
    for (const IrcClient::WindowView& w : irc.windows()) windows.push_back(windowJson(w));
    const IrcOptions options = irc.options();
    return dump(json{{"state", stateText(irc.state())},
                     {"windows", windows},
                     {"current", irc.current()},
                     {"room", irc.room()},
                     {"nick", irc.nick()},
                     {"list", listJson(irc.channelList())},
                     {"server", client_.prefs().ircServer()},
                     {"port", client_.prefs().ircPort.load()},
                     {"autoList", options.auto_list},
                     {"usePrefix", options.use_prefix}});
  }
  if (op == "chatConnect") {
    const std::string error = chat->connect();
    return error.empty() ? "{}" : dump(json{{"error", error}});
  }
  if (op == "chatDisconnect") {
    chat->disconnect();
    return "{}";
  }
  if (op == "chatInput") {
    // "text" must be a JSON string. A false result from input is reported to the page as a beep.
    if (!args.contains("text") || !args["text"].is_string()) return dump(json{{"error", "No text."}});
    return dump(json{{"beep", !chat->input(args["text"].get<std::string>())}});
  }
  if (op == "chatSetCurrent") {
    // A missing window defaults to 0; a value of the wrong type throws and is caught in call.
    const uint32_t window = args.value("window", 0u);
    return chat->setCurrent(window) ? "{}" : dump(json{{"error", "No such window."}});
  }
  if (op == "chatList") {
    chat->listChannels();
    return "{}";
  }
  if (op == "chatJoin") {
    chat->joinListed(args.value("name", std::string()));
    return "{}";
  }
  if (op == "chatLeave") {
    chat->leaveCurrent();
    return "{}";
  }
  if (op == "chatSettings") {
    const IrcOptions was = chat->irc().options();
    // Absent fields keep the current values, so a page may send only what it changed.
    const IrcOptions options{args.value("autoList", was.auto_list), args.value("usePrefix", was.use_prefix)};
    const std::string error = chat->setSettings(args.value("server", client_.prefs().ircServer()),
                                                args.value("port", client_.prefs().ircPort.load()), options);
    return error.empty() ? "{}" : dump(json{{"error", error}});
  }
  return dump(json{{"error", "Unknown operation."}});
}
