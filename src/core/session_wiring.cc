/*
 * Connects the peer sessions to the event loop, the notifier and the friend list. Loop events and
 * the idle tick drive sessions_, and its callbacks come back here to reach the front ends. A
 * friend change takes friends_change_ first and the list's own lock only around the list access,
 * so the save and the refresh in friendsChanged run without the list lock held.
 */
#include "core/session_wiring.h"

#include "core/event_loop.h"
#include "core/user_interface.h"
#include "server/search.h"

SessionWiring::SessionWiring(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared,
                             ClientRecordList& friends, UserInterface& notifier, std::function<void()> save_friends)
    : friends_(friends),
      notifier_(notifier),
      save_friends_(std::move(save_friends)),
      sessions_(prefs, peers, shared, [this](const MD4Hash& user_hash) { return isFriend(user_hash); }) {
  // From here on sessionText, sessionState and browsedFiles are called back on this object and
  // passed to notifier_.
  sessions_.setEvents(this);
}

void SessionWiring::bind(EventLoop& loop) {
  loop.setHandler(EventCode::kOpenSession, [this](EventArgument& argument) {
    // An event whose argument holds no ClientRecord is dropped.
    if (auto* peer = argument.get<ClientRecord>()) sessions_.open(*peer);
  });
  loop.setHandler(EventCode::kBrowseClient, [this](EventArgument& argument) {
    if (auto* peer = argument.get<ClientRecord>()) sessions_.browse(*peer);
  });
  loop.addIdleHook([this](uint32_t elapsed_ms) { sessions_.tick(elapsed_ms); });
}

void SessionWiring::sessionText(uint32_t session, const std::string& text) { notifier_.peerMessage(session, text); }
void SessionWiring::sessionState(uint32_t session) { notifier_.peerState(session); }
void SessionWiring::browsedFiles() { notifier_.peerFilesRefresh(); }

// ---------------------------------------------------------------- friends

bool SessionWiring::isFriend(const MD4Hash& user_hash) {
  // A zero hash matches nothing, so a peer without a known hash is never a friend, even if a
  // zero-hash record is on the list.
  if (user_hash.isZero()) return false;
  u9_lock_guard hold(friends_.lock());
  for (const auto& item : friends_.items()) {
    if (static_cast<const ClientRecord&>(*item).userHash() == user_hash) return true;
  }
  return false;
}

bool SessionWiring::addFriend(const ClientRecord& peer) {
  if (peer.userHash().isZero()) return false;
  u9_lock_guard change(friends_change_);
  // The duplicate check and the append both run under friends_change_, so two adds of one hash at
  // the same moment cannot both pass the check.
  if (isFriend(peer.userHash())) return false;
  auto entry = std::make_unique<ClientRecord>();
  entry->copyFrom(peer);
  {
    u9_lock_guard hold(friends_.lock());
    friends_.append(std::move(entry));
  }
  friendsChanged();
  return true;
}

bool SessionWiring::removeFriend(const MD4Hash& user_hash) {
  u9_lock_guard change(friends_change_);
  // removed outlives the inner block, so the entry is destroyed only at return, after the list
  // lock is released and the save has run.
  std::unique_ptr<Meta> removed;
  {
    u9_lock_guard hold(friends_.lock());
    for (const auto& item : friends_.items()) {
      if (static_cast<const ClientRecord&>(*item).userHash() == user_hash) {
        removed = friends_.remove(item.get());
        break;
      }
    }
  }
  if (!removed) return false;
  friendsChanged();
  return true;
}

std::vector<FriendInfo> SessionWiring::friends() {
  std::vector<FriendInfo> out;
  u9_lock_guard hold(friends_.lock());
  out.reserve(friends_.count());
  for (const auto& item : friends_.items()) {
    const auto& peer = static_cast<const ClientRecord&>(*item);
    // Each field is copied under the lock, so the result stays valid when the list changes later.
    out.push_back(FriendInfo{peer.name(), peer.userHash(), peer.clientId(), peer.port()});
  }
  return out;
}

void SessionWiring::friendsChanged() {
  // An empty save_friends_ skips the save; the front ends are told in either case.
  if (save_friends_) save_friends_();
  notifier_.friendsRefresh();
}
