/*
 * Runs text-message sessions with other clients and the browsing of their shared file lists on top
 * of PeerConnectionList. open and browse record a waiting session or a pending browse under lock_,
 * release it to call peers_.connect, then check again under lock_, since a hello or a failure may
 * have settled it meanwhile. peerIdentified, callFailed, callbackFailed, peerClosed and tick move
 * sessions between waiting, routing, connected and closed. Each method collects what the UI must
 * hear in a Notes value and hands it to tell only after lock_ is released. peerMessage takes
 * incoming messages and sets handled false for opcodes it does not own.
 */
#include "share/peer_sessions.h"

#include <algorithm>

#include "formats/packet.h"
#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

std::string text(int id) { return theStringTable().get(id); }

// Closed and any unlisted state share the can't-connect text.
std::string stateText(int state) {
  switch (state) {
    case PeerSessions::kConnected:
      return text(STRINGS_SESSION_CONNECTED);
    case PeerSessions::kWaiting:
      return text(STRINGS_SESSION_WAITING);
    case PeerSessions::kRouting:
      return text(STRINGS_SESSION_ROUTING);
    default:
      return text(STRINGS_SESSION_CANT_CONNECT);
  }
}

std::shared_ptr<PeerConnection> shared(PeerConnection& connection) {
  // Rebuilds the owning shared_ptr from the connection itself; the connection must already be
  // owned by one.
  return std::static_pointer_cast<PeerConnection>(connection.shared_from_this());
}

int32_t grow(int32_t waited_ms, uint32_t elapsed_ms) {
  // Saturating add: example, 2147483000 plus 1000 gives 2147483647 rather than a negative wait.
  return int32_t(std::min<int64_t>(int64_t(waited_ms) + elapsed_ms, 0x7FFFFFFF));
}

}  // namespace

PeerSessions::PeerSessions(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared,
                           std::function<bool(const MD4Hash&)> is_friend)
    : prefs_(prefs), peers_(peers), shared_(shared), is_friend_(std::move(is_friend)) {}

PeerSessions::~PeerSessions() = default;

void PeerSessions::tell(Notes& notes) {
  // Runs after lock_ is released, so the sink and events_ are called outside it; prints, texts,
  // states, then browsed, in that order.
  for (const std::string& line : notes.prints) messageSink().print("%s", line.c_str());
  for (const auto& [number, line] : notes.texts) events_->sessionText(number, line);
  for (uint32_t number : notes.states) events_->sessionState(number);
  if (notes.browsed) events_->browsedFiles();
}

// ---------------------------------------------------------------- session list

PeerSessions::Session* PeerSessions::findLocked(uint32_t number) {
  // Session numbers come from next_number_, so a number names one session.
  for (const auto& session : sessions_)
    if (session->number == number) return session.get();
  return nullptr;
}

PeerSessions::Session* PeerSessions::findPeerLocked(const ClientRecord& peer) {
  // First session whose peer is the same by samePeer.
  for (const auto& session : sessions_)
    if (ClientRecord::samePeer(session->peer, peer)) return session.get();
  return nullptr;
}

bool PeerSessions::hasSessionWithLocked(const MD4Hash& user_hash) {
  // An all-zero hash matches nothing, so such a client never counts as having a session. Sessions
  // in any state, closed included, count.
  if (user_hash.isZero()) return false;
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& session) { return session->peer.userHash() == user_hash; });
}

PeerSessions::Session* PeerSessions::addLocked(const ClientRecord& peer, Notes& notes) {
  // At kMaxSessions only a closed session can make room, the first in list order; with none closed
  // nothing is added and null comes back.
  if (sessions_.size() >= kMaxSessions) {
    auto closed = std::find_if(sessions_.begin(), sessions_.end(),
                               [](const auto& session) { return session->state == kClosed; });
    if (closed == sessions_.end()) return nullptr;
    // The evicted number is noted so the UI drops that session.
    notes.states.push_back((*closed)->number);
    sessions_.erase(closed);
  }
  auto session = std::make_unique<Session>();
  session->number = next_number_++;
  session->peer = peer;
  sessions_.push_back(std::move(session));
  notes.states.push_back(sessions_.back()->number);
  return sessions_.back().get();
}

void PeerSessions::showLocked(Session& session, Line::Kind kind, const std::string& line, Notes& notes) {
  session.lines.push_back(Line{kind, line});
  while (session.lines.size() > kMaxLines) session.lines.pop_front();
  notes.texts.emplace_back(session.number, line);
}

void PeerSessions::setStateLocked(Session& session, State state, Notes& notes) {
  // The connection is released for any other state, even when the state does not change.
  if (state != kConnected) session.connection.reset();
  // No note and no wait reset when the state is unchanged.
  if (session.state == state) return;
  session.state = state;
  // The wait limit counts from each entry into a state.
  session.waited_ms = 0;
  notes.states.push_back(session.number);
}

void PeerSessions::failLocked(Session& session, Notes& notes) {
  setStateLocked(session, kClosed, notes);
  showLocked(session, Line::Kind::kStatus, text(STRINGS_CANT_CONNECT_OTHER_USER), notes);
}

uint32_t PeerSessions::open(const ClientRecord& peer) {
  Notes notes;
  uint32_t number = 0;
  bool call = false;  // the session waits for a connection that this call asks for
  {
    u9_lock_guard hold(lock_);
    Session* session = findPeerLocked(peer);
    // A live session is only shown again; a closed one is reused with its number and called once
    // more.
    if (session && session->state != kClosed) {
      notes.states.push_back(session->number);  // shown again
      number = session->number;
    } else {
      if (!session) session = addLocked(peer, notes);
      if (session) {
        // Listed as waiting before the call, so that a hello answering it finds the session.
        setStateLocked(*session, kWaiting, notes);
        showLocked(*session, Line::Kind::kStatus, text(STRINGS_MAKING_CONNECTION), notes);
        number = session->number;
        call = true;
      } else {
        notes.prints.push_back("Too many message sessions are open.");
      }
    }
  }
  tell(notes);
  if (!call) return number;

  std::shared_ptr<PeerConnection> existing;
  // Called without lock_, as the connection list takes its own lock and may call back.
  const int result = peers_.connect(peer, &existing);
  {
    u9_lock_guard hold(lock_);
    // Looked up again by number, as the session may have been closed or evicted.
    Session* session = findLocked(number);
    // A hello or a failure may have settled the session meanwhile.
    if (session && session->state == kWaiting) {
      switch (result) {
        case PeerConnectionList::kConnected:
          session->connection = std::move(existing);
          setStateLocked(*session, kConnected, notes);
          break;
        case PeerConnectionList::kCalling:
          // A low-ID peer is reached by call-back, so the session routes; a high-ID peer stays
          // waiting. callFailed fails only waiting sessions, callbackFailed only routing ones.
          if (peer.hasLowId()) setStateLocked(*session, kRouting, notes);
          break;
        // kBothLowId, kRefused and kLimitReached end the session at once.
        default:
          failLocked(*session, notes);
          break;
      }
    }
  }
  tell(notes);
  return number;
}

bool PeerSessions::send(uint32_t number, const std::string& line) {
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    Session* session = findLocked(number);
    // Only a connected session with a connection can send; otherwise nothing is shown.
    if (!session || session->state != kConnected || !session->connection) return false;
    session->connection->sendMessage(makeTextMessage(line));
    // What was sent, as the peer will show it.
    showLocked(*session, Line::Kind::kSent, cutMessageText(line), notes);
  }
  tell(notes);
  return true;
}

bool PeerSessions::close(uint32_t number) {
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const auto& session) { return session->number == number; });
    if (it == sessions_.end()) return false;
    // The session is gone entirely; the state note tells the UI to drop it.
    sessions_.erase(it);
    notes.states.push_back(number);
  }
  tell(notes);
  return true;
}

std::vector<PeerSessions::SessionView> PeerSessions::sessions() {
  u9_lock_guard hold(lock_);
  std::vector<SessionView> out;
  out.reserve(sessions_.size());
  for (const auto& session : sessions_) {
    SessionView view;
    view.number = session->number;
    view.peer_name = session->peer.name();
    view.user_hash = session->peer.userHash();
    view.state = session->state;
    view.state_text = stateText(session->state);
    // Example title: "name : " followed by the state text.
    view.title = view.peer_name + " : " + view.state_text;
    view.lines.assign(session->lines.begin(), session->lines.end());
    out.push_back(std::move(view));
  }
  return out;
}

std::optional<ClientRecord> PeerSessions::sessionPeer(uint32_t number) {
  u9_lock_guard hold(lock_);
  Session* session = findLocked(number);
  if (!session) return std::nullopt;
  return session->peer;
}

bool PeerSessions::usesConnection(PeerConnection& connection) {
  u9_lock_guard hold(lock_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& session) { return session->connection.get() == &connection; });
}

// ---------------------------------------------------------------- browsing

void PeerSessions::askLocked(const std::shared_ptr<PeerConnection>& connection, const ClientRecord& peer,
                             Notes& notes) {
  // Expired asks and an earlier ask on the same connection are dropped, so each connection holds
  // at most one.
  std::erase_if(asked_, [&](const auto& asked) {
    auto listed = asked.lock();
    return !listed || listed == connection;
  });
  // At the cap the oldest ask is forgotten.
  if (asked_.size() >= kMaxPendingBrowses) asked_.erase(asked_.begin());
  asked_.push_back(connection);
  connection->sendMessage(makeEmptyMessage(OP_ASK_SHARED_FILES));
  notes.prints.push_back(text(STRINGS_ASKING) + " " + peer.name() + " " + text(STRINGS_FOR_FILE_LIST));
}

bool PeerSessions::erasePendingLocked(const ClientRecord& peer) {
  // True when a browse was pending for the peer, which peerIdentified uses to decide on asking.
  return std::erase_if(pending_browses_,
                       [&](const PendingBrowse& pending) { return ClientRecord::samePeer(pending.peer, peer); }) > 0;
}

void PeerSessions::failPendingLocked(const std::function<bool(const PendingBrowse&)>& match, Notes& notes) {
  const size_t failed = std::erase_if(pending_browses_, match);
  // One failure line per browse that failed.
  for (size_t i = 0; i < failed; ++i) notes.prints.push_back(text(STRINGS_CANT_CONNECT_USER));
}

void PeerSessions::browse(const ClientRecord& peer) {
  Notes notes;
  // A client ID of 0 cannot be called.
  if (peer.clientId() == 0) {
    notes.prints.push_back("Need to look for user. Not yet implemented.");
    tell(notes);
    return;
  }
  {
    u9_lock_guard hold(lock_);
    // A repeat browse replaces the earlier one, restarting its wait; at the cap the oldest goes.
    erasePendingLocked(peer);
    if (pending_browses_.size() >= kMaxPendingBrowses) pending_browses_.erase(pending_browses_.begin());
    pending_browses_.push_back(PendingBrowse{peer, 0});
  }
  std::shared_ptr<PeerConnection> existing;
  const int result = peers_.connect(peer, &existing);
  {
    u9_lock_guard hold(lock_);
    // A hello or a failure may have taken the browse up meanwhile.
    const bool pending =
        std::any_of(pending_browses_.begin(), pending_browses_.end(),
                    [&](const PendingBrowse& browse) { return ClientRecord::samePeer(browse.peer, peer); });
    if (pending) {
      switch (result) {
        case PeerConnectionList::kConnected:
          // Connected already: taken out of pending and asked at once.
          erasePendingLocked(peer);
          askLocked(existing, peer, notes);
          break;
        case PeerConnectionList::kCalling:
          // Stays pending until peerIdentified asks, or a failure or the wait limit ends it.
          notes.prints.push_back(text(STRINGS_WAITING_CONNECTION));
          break;
        default:
          erasePendingLocked(peer);
          notes.prints.push_back(text(STRINGS_CANT_CONNECT_USER));
          break;
      }
    }
  }
  tell(notes);
}

std::optional<std::vector<FileRecord>> PeerSessions::browsedFiles(const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  // Newest first.
  for (auto it = browsed_.rbegin(); it != browsed_.rend(); ++it)
    if (ClientRecord::samePeer(it->peer, peer)) return it->files;
  return std::nullopt;
}

std::unique_ptr<Packet> PeerSessions::sharedFilesAnswer() {
  // The shared list's lock is held while sizing and saving, so the count matches the items
  // written.
  u9_lock_guard hold(shared_.lock());
  uint32_t count = 0;
  // Starts at 4 for the count field. Example, were the ceiling 250: sizes 100 then 200 give 104,
  // then 304 stops with count 1; later, smaller items are not tried.
  uint32_t bytes = 4;
  for (const auto& item : shared_.items()) {
    const uint32_t size = item->byteSize();
    if (bytes + size > kMaxSharedAnswerBytes) break;
    bytes += size;
    ++count;
  }
  // One byte for the opcode plus the sized body.
  auto packet = std::make_unique<Packet>(1 + bytes);
  write_8(packet->body(), OP_SHARED_FILES);
  const auto& items = shared_.items();
  const bool ok = saveList(
      packet->body(), count, [&](size_t i) -> const Serializable& { return *items[i]; }, SerialForm::network);
  // No packet means no answer is sent.
  if (!ok) return nullptr;
  packet->seal();
  return packet;
}

bool PeerSessions::takeSharedFiles(PeerConnection& connection, u9_memory_stream& body) {
  {
    u9_lock_guard hold(lock_);
    const size_t before = asked_.size();
    std::erase_if(asked_, [&](const auto& asked) {
      auto listed = asked.lock();
      return !listed || listed.get() == &connection;
    });
    // Taken only from a connection that was asked; the ask is used up either way.
    if (asked_.size() == before || !connection.identified()) {
      ++refused_lists_;
      // Refusals are counted and the connection is kept.
      return true;
    }
  }
  // The count must fit the bytes that follow before anything is read for it.
  const uint64_t left = stream_bytes_left(body);
  if (left < 4) {
    ++refused_lists_;
    return true;
  }
  const size_t start = body.position();
  const uint32_t count = read_32(body);
  // Example with a 10-byte minimum record: 100 bytes after the count allow at most 10 files, so a
  // count of 11 is refused unread.
  if (uint64_t(count) * kMinFileRecordBytes > left - 4) {
    ++refused_lists_;
    return true;
  }
  // Back to the count, which fromNetwork reads itself.
  body.seek(start);
  FileRecordList list;
  // The read ceiling bounds how many files one answer can hold.
  list.setReadCeiling(kMaxBrowsedFiles);
  if (!list.fromNetwork(body)) {
    ++refused_lists_;
    return true;
  }
  Browsed browsed;
  browsed.peer = connection.peer();
  {
    u9_lock_guard hold(list.lock());
    browsed.files.reserve(list.count());
    for (const auto& item : list.items()) browsed.files.push_back(static_cast<const FileRecord&>(*item));
  }
  Notes notes;
  notes.browsed = true;
  {
    u9_lock_guard hold(lock_);
    // A newer list replaces the peer's older one; at kMaxBrowsedClients the oldest peer's list
    // goes.
    std::erase_if(browsed_, [&](const Browsed& old) { return ClientRecord::samePeer(old.peer, browsed.peer); });
    if (browsed_.size() >= kMaxBrowsedClients) browsed_.pop_front();
    browsed_.push_back(std::move(browsed));
  }
  tell(notes);
  return true;
}

// ---------------------------------------------------------------- messages

bool PeerSessions::takeMessage(PeerConnection& connection, u9_memory_stream& body) {
  std::string line;
  // A message from a client that has not said who it is, or that does not read, is ignored.
  if (!connection.identified() || !readTextMessage(body, line)) return true;
  const ClientRecord peer = connection.peer();
  const uint32_t allow = prefs_.pmAllow.load();
  // The friend test runs before lock_ is taken and only when pmAllow is 2 or more and a test is
  // set.
  const bool is_friend = allow >= 2 && is_friend_ && is_friend_(peer.userHash());
  Notes notes;
  bool refused = false;
  {
    u9_lock_guard hold(lock_);
    // Any session with that user hash counts, whatever its state.
    const bool open = hasSessionWithLocked(peer.userHash());
    // 0 admits everyone, 1 a client with an open session, 2 (and above) a friend as well.
    refused = allow != 0 && !open && (allow == 1 || !is_friend);
    Session* session = refused ? nullptr : findPeerLocked(peer);
    if (!refused && !session) {
      session = addLocked(peer, notes);
      refused = session == nullptr;  // every session is open: no room for another caller
    }
    if (session) {
      if (session->connection.get() != &connection) {
        // The session follows the connection the message came on; an already connected session is
        // noted so the UI shows the change.
        session->connection = shared(connection);
        if (session->state == kConnected) notes.states.push_back(session->number);
      }
      setStateLocked(*session, kConnected, notes);
      // The peer record comes from the connection's latest hello.
      session->peer = peer;
      showLocked(*session, Line::Kind::kReceived, line, notes);
    }
  }
  // The refusal is sent after lock_ is released.
  if (refused) connection.sendMessage(makeEmptyMessage(OP_NOT_ACCEPTING));
  tell(notes);
  return true;
}

bool PeerSessions::peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled) {
  handled = true;
  switch (opcode) {
    case OP_ASK_SHARED_FILES:
      // Only a client that has said hello gets the file list.
      if (connection.identified()) {
        if (std::unique_ptr<Packet> answer = sharedFilesAnswer()) connection.sendMessage(std::move(answer));
      }
      return true;
    case OP_SHARED_FILES:
      return takeSharedFiles(connection, body);
    case OP_MESSAGE:
      return takeMessage(connection, body);
    case OP_NOT_ACCEPTING: {
      Notes notes;
      {
        u9_lock_guard hold(lock_);
        const ClientRecord peer = connection.peer();
        for (const auto& session : sessions_) {
          // Every session on this connection or to this peer is closed.
          if (session->connection.get() != &connection && !ClientRecord::samePeer(session->peer, peer)) continue;
          setStateLocked(*session, kClosed, notes);
          showLocked(*session, Line::Kind::kStatus, kNotAccepting, notes);
        }
      }
      tell(notes);
      return true;
    }
    default:
      // Not handled here; the connection is kept and the caller may pass the message on.
      handled = false;
      return true;
  }
}

// ---------------------------------------------------------------- connections

void PeerSessions::peerIdentified(PeerConnection& connection, uint8_t opcode) {
  const ClientRecord peer = connection.peer();
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    for (const auto& session : sessions_) {
      if (session->connection.get() == &connection) {
        // Sessions already on this connection only refresh the peer, even on an ID change.
        session->peer = peer;  // its name and ID as the peer gives them now
        continue;
      }
      // An ID change neither attaches waiting sessions nor starts a browse.
      if (opcode == OP_ID_CHANGED) continue;
      if ((session->state == kWaiting || session->state == kRouting) && ClientRecord::samePeer(session->peer, peer)) {
        session->peer = peer;
        session->connection = shared(connection);
        setStateLocked(*session, kConnected, notes);
      }
    }
    // A pending browse to this peer is asked for on the connection that said hello.
    if (opcode != OP_ID_CHANGED && erasePendingLocked(peer)) askLocked(shared(connection), peer, notes);
  }
  tell(notes);
}

void PeerSessions::peerClosed(PeerConnection& connection) {
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    for (const auto& session : sessions_) {
      // Only sessions on this connection close; others to the same peer stay as they are.
      if (session->connection.get() != &connection) continue;
      setStateLocked(*session, kClosed, notes);
      showLocked(*session, Line::Kind::kStatus, kDisconnected, notes);
    }
    // Asks on this connection and expired ones are dropped.
    std::erase_if(asked_, [&](const auto& asked) {
      auto listed = asked.lock();
      return !listed || listed.get() == &connection;
    });
  }
  tell(notes);
}

void PeerSessions::callFailed(PeerConnection& connection) {
  const ClientRecord peer = connection.peer();
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    for (const auto& session : sessions_) {
      // Only waiting sessions fail here; routing ones wait for callbackFailed or the wait limit.
      if (session->state == kWaiting && ClientRecord::samePeer(session->peer, peer)) failLocked(*session, notes);
    }
    failPendingLocked([&](const PendingBrowse& pending) { return ClientRecord::samePeer(pending.peer, peer); }, notes);
  }
  tell(notes);
}

void PeerSessions::callbackFailed(const ClientRecord& failed) {
  auto called = [&](const ClientRecord& peer) { return ClientRecord::samePeer(peer, failed); };
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    for (const auto& session : sessions_) {
      // Only routing sessions fail here.
      if (session->state == kRouting && called(session->peer)) failLocked(*session, notes);
    }
    failPendingLocked([&](const PendingBrowse& pending) { return called(pending.peer); }, notes);
  }
  tell(notes);
}

void PeerSessions::tick(uint32_t elapsed_ms) {
  Notes notes;
  {
    u9_lock_guard hold(lock_);
    for (const auto& session : sessions_) {
      // Only waiting and routing sessions age; failLocked restarts the wait through
      // setStateLocked.
      if (session->state != kWaiting && session->state != kRouting) continue;
      session->waited_ms = grow(session->waited_ms, elapsed_ms);
      if (session->waited_ms > kWaitLimitMs) failLocked(*session, notes);
    }
    for (PendingBrowse& pending : pending_browses_) pending.waited_ms = grow(pending.waited_ms, elapsed_ms);
    // Browses past the wait limit fail with a print each.
    failPendingLocked([](const PendingBrowse& pending) { return pending.waited_ms > kWaitLimitMs; }, notes);
  }
  tell(notes);
}
