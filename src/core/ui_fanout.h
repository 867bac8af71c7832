// UiFanout: the core's one UserInterface, which passes every call on to each front end
// listening (the console, the web shell). StatusRelay: a message sink that the program puts
// over its own before the client starts and takes off after the client has stopped (as the
// console does with its terminal, so that the sinks nest); every status message then also
// reaches the listeners as statusMessage().
//
// Threads: add() and remove() from any thread; calls from any thread (see
// user_interface.h). lock_ guards the list and each listener's count of calls in progress;
// the listeners are called without it. A call goes to the listeners listed when it starts,
// each one only while it is still listed (looked up under lock_ just before its turn), and
// is counted on that listener for as long as it runs there. remove() unlists the listener
// and then waits only for that listener's calls in progress, never for calls to others nor
// for calls that start after it, so it returns under steady traffic; once it has returned no
// call reaches the listener (which may go at once). A call in that listener on the removing
// thread itself (the listener removes itself from inside a call, or its call led there) is
// not waited for, as it can end only after remove() has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // One add() of a listener. `serial` tells it from an earlier or later add() of the same
  // listener: remove() waits for the calls of the ones it unlisted only.
  struct Listener {
    UserInterface* ui = nullptr;
    uint64_t serial = 0;
    size_t calls = 0;     // calls in progress in `ui` through this entry, on any thread
    bool listed = true;   // false: removed, kept only until `calls` falls to 0
  };

  template <typename Call>
  void each(Call call) EXCLUDES(lock_);
  // A call that each() made through the entry `serial` on this thread has ended.
  void endCall(uint64_t serial) EXCLUDES(lock_);
  std::vector<Listener>::iterator findLocked(uint64_t serial) REQUIRES(lock_);

  u9_mutex lock_;
  std::condition_variable_any call_ended_;  // with lock_: a call of an unlisted entry ended
  std::vector<Listener> listeners_ GUARDED_BY(lock_);  // in the order added
  uint64_t next_serial_ GUARDED_BY(lock_) = 1;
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
