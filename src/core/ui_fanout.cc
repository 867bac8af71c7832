/*
 * Passes each UserInterface call on to the registered listeners, and lets remove() promise that no
 * call reaches a removed listener after it returns. Each listener entry counts its calls in
 * progress under lock_. each() raises that count just before a call, and a scope guard lowers it
 * again through endCall(). remove() unlists the entries and waits on call_ended_ until only the
 * calls made by its own thread are left, using the thread-local t_calls stack to tell those apart.
 */
#include "core/ui_fanout.h"

#include <algorithm>
#include <utility>

namespace {
// The calls this thread is making into listeners, innermost last: a remove() on this thread
// cannot wait for them, as they go on only once it has returned.
struct ThreadCall {
  const void* fanout;
  uint64_t serial;
};
// each() pushes before a call and endCall() pops after it, so nested calls unwind in order.
thread_local std::vector<ThreadCall> t_calls;
}  // namespace

void UiFanout::add(UserInterface* listener) {
  u9_lock_guard hold(lock_);
  // Only listed entries count, so a listener added again while an unlisted entry of it still waits
  // gets a new entry with a new serial.
  const bool listed = std::any_of(listeners_.begin(), listeners_.end(),
                                  [&](const Listener& l) { return l.listed && l.ui == listener; });
  if (!listed) listeners_.push_back(Listener{listener, next_serial_++});
}

std::vector<UiFanout::Listener>::iterator UiFanout::findLocked(uint64_t serial) {
  return std::find_if(listeners_.begin(), listeners_.end(), [serial](const Listener& l) { return l.serial == serial; });
}

void UiFanout::remove(UserInterface* listener) {
  u9_unique_lock hold(lock_);
  // Every entry of the listener, including one that a remove() on another thread has
  // unlisted and still waits for: this one returns no sooner than that one.
  std::vector<uint64_t> serials;
  for (Listener& l : listeners_) {
    if (l.ui != listener) continue;
    l.listed = false;
    serials.push_back(l.serial);
  }
  // own(serial) counts this thread's calls through the entry. When a listener removes itself
  // inside its own call, calls is 1 and own is 1, so the wait is met at once and does not wait for
  // itself.
  auto own = [&](uint64_t serial) {
    return size_t(std::count_if(t_calls.begin(), t_calls.end(),
                                [&](const ThreadCall& c) { return c.fanout == this && c.serial == serial; }));
  };
  // The predicate runs again after each notify; an entry already erased by endCall no longer holds
  // up the wait.
  call_ended_.wait(hold, [&]() REQUIRES(lock_) {
    for (uint64_t serial : serials) {
      auto entry = findLocked(serial);
      if (entry != listeners_.end() && entry->calls > own(serial)) return false;
    }
    return true;
  });
  // An entry whose remaining calls are on this thread stays here, and endCall erases it when the
  // last of those calls ends.
  std::erase_if(listeners_, [](const Listener& l) { return !l.listed && l.calls == 0; });
}

template <typename Call>
void UiFanout::each(Call call) {
  // The listed entries are copied first so that no listener is called with lock_ held; a listener
  // may then call add() or remove() from inside its call.
  std::vector<std::pair<uint64_t, UserInterface*>> listed;
  {
    u9_lock_guard hold(lock_);
    for (const Listener& l : listeners_) {
      if (l.listed) listed.emplace_back(l.serial, l.ui);
    }
  }
  for (auto [serial, ui] : listed) {
    {
      u9_lock_guard hold(lock_);
      auto entry = findLocked(serial);
      // For example, if listeners A and B are copied and B is removed while A runs, B's lookup
      // here finds it unlisted or gone, and B is skipped.
      if (entry == listeners_.end() || !entry->listed) continue;  // removed since the call began
      ++entry->calls;
    }
    t_calls.push_back({this, serial});
    // The call ends here however the listener leaves it.
    struct CallEnd {
      UiFanout& fanout;
      uint64_t serial;
      // Runs on a normal return and when an exception leaves the call, so calls never stays
      // raised.
      ~CallEnd() { fanout.endCall(serial); }
    } end{*this, serial};
    call(*ui);
  }
}

void UiFanout::endCall(uint64_t serial) {
  // Calls end in the reverse order of their pushes, so the back of t_calls is this call's record.
  t_calls.pop_back();
  bool removing = false;
  {
    u9_lock_guard hold(lock_);
    auto entry = findLocked(serial);  // still there: an entry goes only once its calls have ended
    --entry->calls;
    removing = !entry->listed;
    // The last call of an unlisted entry erases it; the notify below lets a waiting remove() test
    // its predicate again.
    if (removing && entry->calls == 0) listeners_.erase(entry);
  }
  if (removing) call_ended_.notify_all();
}

void UiFanout::statusMessage(const std::string& text, StatusKind kind) {
  each([&](UserInterface& ui) { ui.statusMessage(text, kind); });
}
void UiFanout::connected(const std::string& name) {
  each([&](UserInterface& ui) { ui.connected(name); });
}
void UiFanout::disconnected() {
  each([](UserInterface& ui) { ui.disconnected(); });
}
void UiFanout::serverCounts(uint32_t users, uint32_t files) {
  each([&](UserInterface& ui) { ui.serverCounts(users, files); });
}
void UiFanout::searchExtended(const std::string& name) {
  each([&](UserInterface& ui) { ui.searchExtended(name); });
}
void UiFanout::searchRefresh() {
  each([](UserInterface& ui) { ui.searchRefresh(); });
}
void UiFanout::searchItem(size_t index, bool flag) {
  each([&](UserInterface& ui) { ui.searchItem(index, flag); });
}
void UiFanout::downloadAdded() {
  each([](UserInterface& ui) { ui.downloadAdded(); });
}
void UiFanout::downloadRemoved() {
  each([](UserInterface& ui) { ui.downloadRemoved(); });
}
void UiFanout::downloadsRefresh() {
  each([](UserInterface& ui) { ui.downloadsRefresh(); });
}
void UiFanout::uploadAdded() {
  each([](UserInterface& ui) { ui.uploadAdded(); });
}
void UiFanout::uploadChanged() {
  each([](UserInterface& ui) { ui.uploadChanged(); });
}
void UiFanout::uploadRemoved() {
  each([](UserInterface& ui) { ui.uploadRemoved(); });
}
void UiFanout::sharedFilesText(const std::string& text) {
  each([&](UserInterface& ui) { ui.sharedFilesText(text); });
}
void UiFanout::friendsRefresh() {
  each([](UserInterface& ui) { ui.friendsRefresh(); });
}
void UiFanout::peerMessage(uint32_t session, const std::string& text) {
  each([&](UserInterface& ui) { ui.peerMessage(session, text); });
}
void UiFanout::peerState(uint32_t session) {
  each([&](UserInterface& ui) { ui.peerState(session); });
}
void UiFanout::peerFilesRefresh() {
  each([](UserInterface& ui) { ui.peerFilesRefresh(); });
}
void UiFanout::adRefresh() {
  each([](UserInterface& ui) { ui.adRefresh(); });
}

void UiFanout::chatWindow(uint32_t window) {
  each([&](UserInterface& ui) { ui.chatWindow(window); });
}
void UiFanout::chatRoom(const std::string& room) {
  each([&](UserInterface& ui) { ui.chatRoom(room); });
}
void UiFanout::chatList() {
  each([&](UserInterface& ui) { ui.chatList(); });
}

void StatusRelay::show(const char* text) {
  // Passing text as the argument of "%s" keeps any '%' in it from being read as a format; the next
  // sink shows the message before the listeners hear of it.
  if (next_) next_->print("%s", text);
  ui_.statusMessage(text, UserInterface::StatusKind::kNormal);
}

void StatusRelay::showAlert(const char* text) {
  if (next_) next_->alert("%s", text);
  ui_.statusMessage(text, UserInterface::StatusKind::kError);
}
