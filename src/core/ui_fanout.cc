#include "core/ui_fanout.h"

#include <algorithm>

void UiFanout::add(UserInterface* listener) {
  u9_lock_guard hold(lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

namespace {
// Calls this thread is delivering (a listener that removes another from inside a call must
// not wait for its own call to end).
thread_local int t_delivering = 0;
}  // namespace

void UiFanout::remove(UserInterface* listener) {
  u9_unique_lock hold(lock_);
  std::erase(listeners_, listener);
  const size_t own = size_t(t_delivering);
  idle_.wait(hold, [&]() REQUIRES(lock_) { return delivering_ <= own; });
}

template <typename Call>
void UiFanout::each(Call call) {
  std::vector<UserInterface*> listeners;
  {
    u9_lock_guard hold(lock_);
    listeners = listeners_;
    ++delivering_;
  }
  ++t_delivering;
  for (UserInterface* listener : listeners) call(*listener);
  --t_delivering;
  {
    u9_lock_guard hold(lock_);
    --delivering_;
  }
  idle_.notify_all();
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
  if (next_) next_->print("%s", text);
  ui_.statusMessage(text, UserInterface::StatusKind::kNormal);
}

void StatusRelay::showAlert(const char* text) {
  if (next_) next_->alert("%s", text);
  ui_.statusMessage(text, UserInterface::StatusKind::kError);
}
