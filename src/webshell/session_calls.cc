/*
 * Routes the page's peer and friend operations to the Client. Session calls take the "session"
 * number, while friendFromResult and the friend calls take the user hash in "key". Friend and
 * result lookups hold the list's lock only while scanning, and the Client actions run after it is
 * released. An operation that reaches the friend lookup with no valid friend gets "No such
 * friend.", even when the operation itself is unknown.
 */
#include "webshell/session_calls.h"

#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "core/client.h"
#include "formats/md4_hash.h"
#include "records/client_record.h"
#include "server/search.h"
#include "server/server_link.h"
#include "share/peer_sessions.h"
#include "webshell/internal/shell_files.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;
using shell_files::oneLine;

// The friend with this user hash (32 hex digits), or none.
std::optional<ClientRecord> friendByHash(Client& client, const std::string& hex) {
  MD4Hash hash;
  // A key that fromHex refuses finds no friend.
  if (!hash.fromHex(hex.c_str())) return std::nullopt;
  ClientRecordList& friends = client.friends();
  u9_lock_guard hold(friends.lock());
  for (const std::unique_ptr<Meta>& item : friends.items()) {
    const auto& record = static_cast<const ClientRecord&>(*item);
    // A copy is returned, so the record stays usable after the lock is released.
    if (record.userHash() == hash) return record;
  }
  return std::nullopt;
}

json sessionJson(const PeerSessions::SessionView& s) {
  json lines = json::array();
  for (const PeerSessions::Line& line : s.lines) {
    // Any kind other than received or sent is reported as "status".
    const char* kind = line.kind == PeerSessions::Line::Kind::kReceived ? "in"
                       : line.kind == PeerSessions::Line::Kind::kSent   ? "out"
                                                                        : "status";
    lines.push_back(json{{"kind", kind}, {"text", line.text}});
  }
  return json{{"number", s.number}, {"name", s.peer_name}, {"hash", s.user_hash.toHex()}, {"state", s.state},
              {"stateText", s.state_text}, {"title", s.title}, {"lines", lines}};
}

}  // namespace

SessionCalls::SessionCalls(Client& client, std::function<void(const ClientRecord& peer)> browsing)
    : client_(client), browsing_(std::move(browsing)) {}

// Both prefixes are answered; the default would take only "peer".
bool SessionCalls::answers(const std::string& op) const { return op.rfind("peer", 0) == 0 || op.rfind("friend", 0) == 0; }

std::string SessionCalls::call(const std::string& op, const json& args) {
  // A missing "key" gives "", which names no friend.
  const std::string key = args.value("key", std::string());
  if (op == "peerSessions") {
    json list = json::array();
    for (const PeerSessions::SessionView& s : client_.sessions()) list.push_back(sessionJson(s));
    return dump(json{{"sessions", list}});
  }
  if (op == "peerSend") {
    const std::string text = args.value("text", std::string());
    if (!client_.sendMessage(args.value("session", 0u), text)) return dump(json{{"error", "Can't connect to other user."}});
    return "{}";
  }
  if (op == "peerClose") {
    client_.closeSession(args.value("session", 0u));
    return "{}";
  }
  if (op == "friendFromSession") {
    if (!client_.addFriendFromSession(args.value("session", 0u))) return dump(json{{"error", "Already a friend."}});
    return "{}";
  }
  if (op == "friendFromResult") {
    // A user-search result by its user hash.
    MD4Hash hash;
    if (!hash.fromHex(key.c_str())) return dump(json{{"error", "Not a user."}});
    size_t index = 0;
    bool found = false;
    {
      // The index is found under the results lock but used after it is released, so
      // addFriendFromUserSearch gets the position as it was during the scan.
      ClientRecordList& clients = client_.serverLink().results().clients();
      u9_lock_guard hold(clients.lock());
      for (; index < clients.count(); ++index) {
        if (static_cast<const ClientRecord&>(*clients.at(index)).userHash() == hash) {
          found = true;
          break;
        }
      }
    }
    if (!found) return dump(json{{"error", "That result is gone."}});
    if (!client_.addFriendFromUserSearch(index)) return dump(json{{"error", "Already a friend."}});
    return "{}";
  }
  if (op == "peerSearchUsers") {
    std::string text = oneLine(args.value("text", std::string()));
    // Folded before the empty check, so SN_String gets lower-case text, as FIND terms do.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (text.empty()) return dump(json{{"error", "No search string."}});
    auto expression = std::make_shared<Search>();
    expression->addTerm(std::make_unique<SN_String>(text.c_str()));
    // true makes this a user search, as the Users form's flag does.
    client_.serverLink().results().startSearch(std::move(expression), true);
    return "{}";
  }
  // Every operation left needs a friend, so an unknown operation with a bad key is answered "No
  // such friend." rather than "Unknown operation.".
  std::optional<ClientRecord> peer = friendByHash(client_, key);
  if (!peer) return dump(json{{"error", "No such friend."}});
  if (op == "peerBrowse") {
    // The hook hears of the peer before the browse starts.
    if (browsing_) browsing_(*peer);
    client_.browse(*peer);
    return "{}";
  }
  if (op == "peerOpen") {
    client_.openSession(*peer);
    return "{}";
  }
  if (op == "friendRemove") {
    client_.removeFriend(peer->userHash());
    return "{}";
  }
  return dump(json{{"error", "Unknown operation."}});
}
