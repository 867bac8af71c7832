// SessionWiring: where the user sessions meet the rest of the client. It owns the
// PeerSessions (message sessions and browsing), registers the loop's session events (19
// open a session, 21 browse a client), ages waiting sessions on the loop's idle pass, hands
// the sessions their peer traffic, tells the front ends through the core's notifier, and
// keeps the friend list: friends are added (no two with one user hash) and removed here,
// and "friend.met" is saved at once after each change.
//
// Owned by the client core, made in its start(). Threads: peer traffic on the socket-pool
// thread, events and the tick on the EventLoop, the operations and views on any thread.
// The friend list carries its own lock; friends_change_ serialises a change with its save,
// so that the file never holds an older list than the last change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "records/client_record.h"
#include "share/peer_sessions.h"
#include "u9min/threads/threads.h"

class ClientRecordList;
class EventLoop;
class FileRecordList;
class PeerConnectionList;
class Preferences;
class UserInterface;

// One entry of the friend list as the friends view shows it.
struct FriendInfo {
  std::string name;
  MD4Hash user_hash;
  uint32_t client_id = 0;
  uint16_t port = 0;
};

class SessionWiring : private PeerSessions::Events {
 public:
  // `save_friends` writes "friend.met" (the core's saveNow); it is called after each change
  // of the friend list. REQUIRES: every argument outlives the wiring.
  SessionWiring(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared, ClientRecordList& friends,
                UserInterface& notifier, std::function<void()> save_friends);
  SessionWiring(const SessionWiring&) = delete;
  SessionWiring& operator=(const SessionWiring&) = delete;

  // REQUIRES: the loop is not running. Registers events 19 and 21 and the idle tick.
  void bind(EventLoop& loop);

  PeerSessions& sessions() { return sessions_; }

  // ---- friends ----
  // Adds a copy of `peer` (its user hash, ID, port and tags). False when its user hash is
  // all zero or already on the list.
  bool addFriend(const ClientRecord& peer);
  // Removes the friend with this user hash; false when there is none.
  bool removeFriend(const MD4Hash& user_hash);
  std::vector<FriendInfo> friends();
  bool isFriend(const MD4Hash& user_hash);

 private:
  // PeerSessions::Events
  void sessionText(uint32_t session, const std::string& text) override;
  void sessionState(uint32_t session) override;
  void browsedFiles() override;
  // After a change of the friend list: saved, and the front ends told.
  void friendsChanged() REQUIRES(friends_change_);

  ClientRecordList& friends_;
  UserInterface& notifier_;
  std::function<void()> save_friends_;
  u9_mutex friends_change_;  // held over a change of the friend list and its save
  PeerSessions sessions_;    // last: it goes first, before what it reads from
};
