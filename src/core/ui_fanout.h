// UiFanout: the core's one UserInterface, which passes every call on to each front end
// listening (the console, the web shell). StatusRelay: a message sink that the program puts
// over its own before the client starts and takes off after the client has stopped (as the
// console does with its terminal, so that the sinks nest); every status message then also
// reaches the listeners as statusMessage().
//
// Threads: add() and remove() from any thread; calls from any thread (see
// user_interface.h). lock_ guards the list and the count of calls in progress; the
// listeners are called without it, from a copy. remove() returns only once no call that may
// still reach the listener is in progress (so the listener may go at once), except on a
// thread that is itself delivering a call, which cannot wait for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/user_interface.h"
#include "settings/message_sink.h"
#include "u9min/threads/threads.h"

class UiFanout : public UserInterface {
 public:
  void add(UserInterface* listener) EXCLUDES(lock_);
  void remove(UserInterface* listener) EXCLUDES(lock_);

  void statusMessage(const std::string& text, StatusKind kind) override;
  void connected(const std::string& server_name) override;
  void disconnected() override;
  void serverCounts(uint32_t users, uint32_t files) override;
  void searchExtended(const std::string& server_name) override;
  void searchRefresh() override;
  void searchItem(size_t index, bool flag) override;
  void downloadAdded() override;
  void downloadRemoved() override;
  void downloadsRefresh() override;
  void uploadAdded() override;
  void uploadChanged() override;
  void uploadRemoved() override;
  void sharedFilesText(const std::string& text) override;
  void friendsRefresh() override;
  void peerMessage(uint32_t session, const std::string& text) override;
  void peerState(uint32_t session) override;
  void peerFilesRefresh() override;
  void adRefresh() override;
  void chatWindow(uint32_t window) override;
  void chatRoom(const std::string& room) override;
  void chatList() override;

 private:
  template <typename Call>
  void each(Call call) EXCLUDES(lock_);

  u9_mutex lock_;
  std::condition_variable_any idle_;  // with lock_: delivering_ fell to 0
  std::vector<UserInterface*> listeners_ GUARDED_BY(lock_);
  size_t delivering_ GUARDED_BY(lock_) = 0;  // calls in progress on any thread
};

class StatusRelay : public MessageSink {
 public:
  // `next` shows the messages as before; `ui` hears of each.
  StatusRelay(MessageSink* next, UserInterface& ui) : next_(next), ui_(ui) {}
  MessageSink* next() const { return next_; }

 protected:
  void show(const char* text) override;
  void showAlert(const char* text) override;

 private:
  MessageSink* next_;
  UserInterface& ui_;
};
