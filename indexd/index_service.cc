/*
 * Keeps the client sessions and the file index behind one lock_: the caller opens a session per
 * connection, feeds its messages through handleMessage and closes it, and every public entry takes
 * lock_ before touching sessions_, files_, the low-ID table or the counts. A session moves from
 * connected to probing when its login record arrives, and to logged_in once an ID is assigned,
 * either by finishLogin after a probe or at once for a client with no port. Answers leave through
 * each session's SessionOutput or, for datagrams, the DatagramOutput passed in. An Outcome tells
 * the caller to drop the connection or start a connect-back probe; overdue logins and status
 * pushes are driven from outside.
 */
#include "index_service.h"

#include <algorithm>

#include "candidate_cursor.h"
#include "index_protocol.h"
#include "net/udp_annex.h"
#include "u9min/socket.h"
#include "u9min/threads/error.h"

struct IndexService::Session {
  enum class State { connected, probing, logged_in };

  uint32_t key = 0;
  uint32_t ip = 0;        // the client's address, network order
  uint32_t local_ip = 0;  // the server's address on this connection
  // Set at openSession; every answer to this session goes through it.
  SessionOutput* out = nullptr;
  uint32_t opened_ms = 0;
  State state = State::connected;
  std::string address;    // dotted ip, for the log

  // From the login record once it has been read.
  MD4Hash user_hash;
  uint16_t port = 0;      // the client's own TCP port
  Meta tags;
  uint32_t id = 0;        // 0 until logged in

  // The status (0x34) it was sent last, and the pass time that counts as when.
  uint32_t status_users = 0;
  uint32_t status_files = 0;
  uint32_t status_ms = 0;
  bool status_timed = false;  // status_ms is set; false until the pass after a send
};

namespace {

IndexService::Outcome dropFor(std::string reason) {
  IndexService::Outcome o;
  o.drop = true;
  o.reason = std::move(reason);
  return o;
}

}  // namespace

IndexService::IndexService(const IndexConfig& config) : config_(config), files_(config.limits) {}

IndexService::~IndexService() = default;

uint32_t IndexService::openSession(uint32_t ip, uint32_t local_ip, SessionOutput* out, uint32_t now_ms) {
  u9_lock_guard guard(lock_);
  auto s = std::make_unique<Session>();
  // Keys are never 0 and not reused while a session holds them.
  do {
    s->key = next_key_++;
  } while (s->key == 0 || sessions_.count(s->key));
  s->ip = ip;
  s->local_ip = local_ip;
  s->out = out;
  s->opened_ms = now_ms;
  s->address = ip_text(ip);
  const uint32_t key = s->key;
  sessions_.emplace(key, std::move(s));
  return key;
}

void IndexService::closeSession(uint32_t key) {
  u9_lock_guard guard(lock_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  // Published files are withdrawn whatever the state; a logged-in session also leaves the user
  // count, and a low ID goes back to the allocator and out of callback lookup.
  files_.removeClient(key);
  if (s.state == Session::State::logged_in) {
    --logged_in_;
    if (ClientIdAllocator::isLowId(s.id)) {
      low_ids_.erase(s.id);
      ids_.release(s.id);
    }
  }
  sessions_.erase(it);
}

IndexService::Outcome IndexService::handleMessage(uint32_t key, uint8_t opcode, u9_memory_stream& body) {
  u9_lock_guard guard(lock_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return dropFor("no such session");
  try {
    // The whole message is handled under lock_, so the session cannot be closed halfway through
    // it.
    return handleLocked(*it->second, opcode, body);
  } catch (const u9_err& e) {
    // A read past the end of the body: the message was cut short.
    return dropFor(std::string("truncated message ") + std::to_string(opcode) + ": " + e.what());
  }
}

IndexService::Outcome IndexService::handleLocked(Session& s, uint8_t opcode, u9_memory_stream& body) {
  // Only connected sessions are gated: a probing session, whose login record is in, already has
  // its other messages handled.
  if (s.state == Session::State::connected && opcode != OP_LOGIN) {
    return dropFor("message " + std::to_string(opcode) + " before login");
  }
  switch (opcode) {
    case OP_LOGIN:
      return login(s, body);
    case OP_GET_SERVER_LIST:
      sendServerList(s);
      return {};
    case OP_PUBLISH:
      return publish(s, body);
    case OP_SEARCH:
      return search(s, body);
    case OP_GET_SOURCES:
      return sources(s, body);
    case OP_SEARCH_USERS:
      return searchUsers(s, body);
    case OP_CALLBACK_REQUEST:
      return callback(s, body);
    case OP_GET_STATS:
      sendStatus(s);
      return {};
    default:
      // Unknown opcodes keep the connection open.
      log_printf("%s: unknown message %u ignored\n", s.address.c_str(), unsigned(opcode));
      return {};
  }
}

IndexService::Outcome IndexService::login(Session& s, u9_memory_stream& body) {
  MD4Hash user_hash;
  readAll(body, user_hash.bytes, 16);
  read_32(body);  // the ID the client believes it has: the server decides
  const uint16_t port = read_16(body);
  Meta tags;
  // All fields are read and the tags bounded before the repeated-login check, so a malformed
  // second login still drops the connection while a well-formed one is only logged.
  if (!tags.fromNetwork(body)) return dropFor("bad login record");
  if (tags.byteSize() > config_.max_login_tag_bytes) {
    return dropFor("login record of " + std::to_string(tags.byteSize()) + " tag bytes");
  }
  if (s.state != Session::State::connected) {
    log_printf("%s: repeated login ignored\n", s.address.c_str());
    return {};
  }
  s.user_hash = user_hash;
  s.port = port;
  s.tags.copyFrom(tags);
  s.state = Session::State::probing;
  // Port 0 finishes at once as unreachable, which takes a low ID.
  if (port == 0) {
    // Nothing to connect back to.
    if (!finishLoginLocked(s, false)) return dropFor("no low ID left");
    return {};
  }
  // The caller runs the probe; finishLogin later completes the login with its result.
  Outcome o;
  o.probe = true;
  o.probe_ip = s.ip;
  o.probe_port = port;
  return o;
}

bool IndexService::finishLogin(uint32_t key, bool reachable) {
  u9_lock_guard guard(lock_);
  auto it = sessions_.find(key);
  // True tells the caller to close nothing: there is no session, or it is no longer waiting on a
  // probe.
  if (it == sessions_.end()) return true;  // the client left meanwhile
  if (it->second->state != Session::State::probing) return true;
  return finishLoginLocked(*it->second, reachable);
}

bool IndexService::finishLoginLocked(Session& s, bool reachable) {
  // A reachable client gets the high ID derived from its address; an unreachable one, or a highId
  // of 0, takes a low ID recorded in low_ids_ for callback lookup. allocateLow returning 0 means
  // none is free and fails the login.
  uint32_t id = reachable ? ClientIdAllocator::highId(s.ip) : 0;
  if (id == 0) {
    id = ids_.allocateLow();
    if (id == 0) return false;
    low_ids_[id] = s.key;
  }
  s.id = id;
  s.state = Session::State::logged_in;
  ++logged_in_;
  log_printf("%s: logged in with %s ID %u\n", s.address.c_str(), ClientIdAllocator::isLowId(id) ? "low" : "high",
             id);

  // Sent in order: the optional server message, the ID, the server's identity, then the status.
  if (!config_.message.empty()) {
    u9_memory_stream m;
    write_string(m, config_.message.c_str());
    s.out->send(makePacket(OP_SERVER_MESSAGE, m));
  }
  u9_memory_stream idm;
  write_32(idm, id);
  s.out->send(makePacket(OP_ID_CHANGE, idm));
  sendIdentity(s);
  sendStatus(s);
  return true;
}

void IndexService::sendIdentity(Session& s) {
  Meta tags;
  tags.setOrAddSpecialString(SPECIAL_NAME, config_.name.c_str());
  tags.setOrAddSpecialString(SPECIAL_DESCRIPTION, config_.description.c_str());
  u9_memory_stream m;
  m.write(config_.server_hash.bytes, 16);
  // The address the client reached the server on, which can differ per connection.
  write_32(m, s.local_ip);
  write_16(m, config_.port);
  tags.toNetwork(m);
  s.out->send(makePacket(OP_SERVER_IDENTITY, m));
}

void IndexService::sendStatus(Session& s) {
  u9_memory_stream m;
  // The counts sent are remembered for pushStatus's change check, and status_timed is cleared so
  // the next pass stamps the send time.
  s.status_users = logged_in_;
  s.status_files = files_.fileCount();
  s.status_timed = false;
  write_32(m, s.status_users);
  write_32(m, s.status_files);
  s.out->send(makePacket(OP_SERVER_STATUS, m));
}

size_t IndexService::pushStatus(uint32_t now_ms) {
  u9_lock_guard guard(lock_);
  const uint32_t users = logged_in_;
  const uint32_t files = files_.fileCount();
  size_t sent = 0;
  for (auto& [key, session] : sessions_) {
    Session& s = *session;
    if (s.state != Session::State::logged_in) continue;
    if (!s.status_timed) {
      // Sent since the last pass: it counts from now, never from earlier.
      s.status_ms = now_ms;
      s.status_timed = true;
      continue;
    }
    // Unchanged counts are never resent, however long ago the last status went out.
    if (s.status_users == users && s.status_files == files) continue;
    // The difference wraps with the clock.
    if (now_ms - s.status_ms < config_.status_push_ms) continue;
    sendStatus(s);
    s.status_ms = now_ms;
    s.status_timed = true;
    ++sent;
  }
  return sent;
}

void IndexService::sendServerList(Session& s) {
  // The count goes out in one byte, so at most the first 255 peers are listed.
  const size_t count = std::min<size_t>(config_.peers.size(), 255);
  u9_memory_stream m;
  write_8(m, uint8_t(count));
  for (size_t i = 0; i < count; ++i) {
    write_32(m, config_.peers[i].ip);
    write_16(m, config_.peers[i].port);
  }
  s.out->send(makePacket(OP_SERVER_LIST, m));
}

IndexService::Outcome IndexService::publish(Session& s, u9_memory_stream& body) {
  const uint32_t count = read_32(body);
  // Every record needs its fixed part and a tag count: refuse a count the body cannot hold
  // before reading anything.
  if (!stream_can_follow(body, count, kMinRecordBytes)) {
    return dropFor("publish list of " + std::to_string(count) + " records in " +
                   std::to_string(stream_bytes_left(body)) + " bytes");
  }
  uint32_t refused = 0;
  // When several kinds of refusal occur, only the last one's kind is logged.
  FileIndex::PublishResult last_refusal = FileIndex::PublishResult::new_file;
  Meta tags;
  for (uint32_t i = 0; i < count; ++i) {
    MD4Hash hash;
    readAll(body, hash.bytes, 16);
    read_32(body);  // client ID and port of a published record carry nothing
    read_16(body);
    // One Meta is reused for every record; clearing it keeps the previous record's tags out of
    // this one.
    tags.clearTags();
    if (!tags.fromNetwork(body)) return dropFor("bad file record " + std::to_string(i) + " of " + std::to_string(count));
    const FileIndex::PublishResult r = files_.publish(s.key, hash, tags);
    // Files the client already shares count as accepted; any other result counts as refused
    // without ending the list.
    if (r != FileIndex::PublishResult::new_file && r != FileIndex::PublishResult::new_source &&
        r != FileIndex::PublishResult::already_shared) {
      ++refused;
      last_refusal = r;
    }
  }
  if (refused) {
    const char* why = last_refusal == FileIndex::PublishResult::client_full ? "client's file limit reached"
                      : last_refusal == FileIndex::PublishResult::too_large ? "tags too large"
                                                                            : "index full";
    log_printf("%s: %u of %u published files not indexed (%s)\n", s.address.c_str(), refused, count, why);
  }
  return {};
}

std::unique_ptr<SearchNode> IndexService::readSearch(u9_memory_stream& body, bool& refused) {
  // refused separates a request over the bounds (no tree, counted) from a malformed one (no tree,
  // not refused), which the callers drop.
  refused = false;
  // The bytes first: a tree is never built from more than max_search_bytes, so neither
  // reading nor measuring it costs more than that.
  if (stream_bytes_left(body) > config_.max_search_bytes) {
    refused = true;
    ++counts_.searches_refused;
    return nullptr;
  }
  // The reader bounds the nesting itself, so a hostile tree cannot exhaust the stack.
  std::unique_ptr<SearchNode> root = SearchNode::nodeFromNetwork(body);
  if (root && (root->termCount() > config_.max_search_terms || treeDepth(*root) > config_.max_search_depth)) {
    refused = true;
    ++counts_.searches_refused;
    return nullptr;
  }
  return root;
}

bool IndexService::searchFiles(const SearchNode& root, uint32_t max,
                               const std::function<void(const FileIndex::FileView&)>& emit) {
  FileIndex::SearchCost cost;
  const bool more = files_.search(root, max, emit, &cost);
  if (cost.cut) ++counts_.searches_cut;
  return more;
}

IndexService::Outcome IndexService::search(Session& s, u9_memory_stream& body) {
  bool refused = false;
  std::unique_ptr<SearchNode> root = readSearch(body, refused);
  // A search over the bounds is answered with an empty list instead of dropping the client.
  if (!root && !refused) return dropFor("bad search expression");
  u9_memory_stream records;
  uint32_t n = 0;
  bool more = false;
  if (root) {
    more = searchFiles(*root, config_.max_results, [&](const FileIndex::FileView& f) {
      writeResultRecord(records, f.hash, f.tags, f.tags_size, f.availability);
      ++n;
    });
  } else {
    log_printf("%s: search expression over the bounds answered with no result\n", s.address.c_str());
  }
  u9_memory_stream m(records.length() + 64);
  write_32(m, n);
  if (records.length()) m.write(records.data(), records.length());
  // The trailing byte tells the client whether matches were left past max_results.
  write_8(m, more ? 1 : 0);
  s.out->send(makePacket(OP_SEARCH_RESULTS, m));
  return {};
}

void IndexService::writeSources(u9_stream& out, const MD4Hash& hash, uint32_t skip, uint32_t max) {
  std::vector<uint32_t> keys;
  // All of them: the asker and clients still logging in are passed over below.
  files_.sources(hash, keys, files_.availability(hash));
  std::vector<std::pair<uint32_t, uint16_t>> found;
  for (uint32_t key : keys) {
    // Both callers pass a max of at most 255, so the count fits the one byte written below; a skip
    // of 0 passes over no one, since keys are never 0.
    if (found.size() >= max) break;
    if (key == skip) continue;
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second->state != Session::State::logged_in) continue;
    found.emplace_back(it->second->id, it->second->port);
  }
  out.write(hash.bytes, 16);
  write_8(out, uint8_t(found.size()));
  for (const auto& [id, port] : found) {
    write_32(out, id);
    write_16(out, port);
  }
}

IndexService::Outcome IndexService::sources(Session& s, u9_memory_stream& body) {
  MD4Hash hash;
  readAll(body, hash.bytes, 16);
  u9_memory_stream m;
  writeSources(m, hash, s.key, std::min<uint32_t>(config_.max_sources, 255));
  s.out->send(makePacket(OP_FOUND_SOURCES, m));
  return {};
}

IndexService::Outcome IndexService::searchUsers(Session& s, u9_memory_stream& body) {
  bool refused = false;
  std::unique_ptr<SearchNode> root = readSearch(body, refused);
  if (!root && !refused) return dropFor("bad user search expression");
  // Sessions in key order, so that answers do not depend on the hash map's layout.
  std::vector<const Session*> matched;
  if (root) {
    // Each examined session costs kExamineWork plus kNodeWork per tree node; the loop stops before
    // the session whose cost would pass max_user_search_work and counts the search as cut.
    // Example: with a per_session of 10 and a budget of 95, nine sessions are examined.
    const uint64_t per_session = FileIndex::kExamineWork + FileIndex::kNodeWork * treeNodes(*root);
    uint64_t work = 0;
    for (const auto& [key, other] : sessions_) {
      if (other->state != Session::State::logged_in) continue;
      if (work + per_session > config_.max_user_search_work) {
        ++counts_.searches_cut;
        break;
      }
      work += per_session;
      if (root->matches(other->tags)) matched.push_back(other.get());
    }
  }
  // Sorting comes before the cap, so max_users keeps the lowest keys among the matches.
  std::sort(matched.begin(), matched.end(), [](const Session* a, const Session* b) { return a->key < b->key; });
  if (matched.size() > config_.max_users) matched.resize(config_.max_users);
  u9_memory_stream m;
  write_32(m, uint32_t(matched.size()));
  for (const Session* other : matched) writeClientRecord(m, other->user_hash, other->id, other->port, other->tags);
  s.out->send(makePacket(OP_USER_LIST, m));
  return {};
}

IndexService::Session* IndexService::lowIdHolder(uint32_t id) {
  // Only low IDs are kept in low_ids_; an entry whose session is gone yields null.
  if (!ClientIdAllocator::isLowId(id)) return nullptr;
  auto it = low_ids_.find(id);
  if (it == low_ids_.end()) return nullptr;
  auto found = sessions_.find(it->second);
  return found == sessions_.end() ? nullptr : found->second.get();
}

IndexService::Outcome IndexService::callback(Session& s, u9_memory_stream& body) {
  const uint32_t id = read_32(body);
  // A low-ID holder is asked to connect to the asker at its address and login port; otherwise the
  // asker is told the ID is not served here.
  if (Session* target = lowIdHolder(id)) {
    u9_memory_stream m;
    write_32(m, s.ip);
    write_16(m, s.port);
    target->out->send(makePacket(OP_CALLBACK_REQUESTED, m));
  } else {
    u9_memory_stream m;
    write_32(m, id);
    s.out->send(makePacket(OP_CALLBACK_FAILED, m));
  }
  return {};
}

bool IndexService::handleDatagram(uint32_t ip, uint16_t port, const uint8_t* data, uint32_t size,
                                  DatagramOutput& out) {
  const std::string from = ip_text(ip) + ":" + std::to_string(port);
  // A datagram needs the marker byte and an opcode; the body starts after those two bytes.
  if (size < 2 || data[0] != kPacketMarker) {
    log_printf("datagram from %s dropped: not a message\n", from.c_str());
    return false;
  }
  const uint8_t opcode = data[1];
  u9_memory_stream in(const_cast<uint8_t*>(data + 2), size - 2);
  makeReadable(in);
  // Taken only after the framing check, so datagrams that are not messages never wait for the
  // lock.
  u9_lock_guard guard(lock_);
  try {
    switch (opcode) {
      case OP_UDP_STATUS_REQUEST: {
        const uint32_t challenge = read_32(in);
        u9_memory_stream m;
        write_32(m, challenge);
        write_32(m, logged_in_);
        write_32(m, files_.fileCount());
        // A refused send is counted and otherwise ignored; the datagram still counts as handled.
        if (!out.send(makeDatagram(OP_UDP_STATUS_ANSWER, m, ip, port))) ++counts_.udp_answers_refused;
        return true;
      }
      case OP_UDP_SEARCH: {
        bool refused = false;
        std::unique_ptr<SearchNode> root = readSearch(in, refused);
        if (refused) return true;  // counted; no answer
        // A malformed tree breaks out to the malformed-message log below.
        if (!root) break;
        // One result per datagram, at most max_udp_results; once the output refuses one,
        // the address gets nothing more for this request.
        bool open = true;
        // searchFiles runs the emitter under the lock_ held here.
        auto emit = [&](const FileIndex::FileView& f) REQUIRES(lock_) {
          // Records too large for one datagram with its two header bytes are skipped; smaller
          // later ones can still go out.
          if (!open || 2 + resultRecordBytes(f.tags_size) > UDPAnnex::kBufferBytes) return;
          u9_memory_stream m(resultRecordBytes(f.tags_size));
          writeResultRecord(m, f.hash, f.tags, f.tags_size, f.availability);
          open = out.send(makeDatagram(OP_UDP_SEARCH_RESULT, m, ip, port));
          if (!open) ++counts_.udp_answers_refused;
        };
        // more is true when matches were left past max_udp_results, counted as a cut result list.
        const bool more = searchFiles(*root, config_.max_udp_results, emit);
        if (more) ++counts_.udp_results_cut;
        return true;
      }
      case OP_UDP_GET_SOURCES: {
        MD4Hash hash;
        readAll(in, hash.bytes, 16);
        u9_memory_stream m;
        writeSources(m, hash, 0, std::min<uint32_t>(config_.max_sources, 255));
        if (!out.send(makeDatagram(OP_UDP_FOUND_SOURCES, m, ip, port))) ++counts_.udp_answers_refused;
        return true;
      }
      case OP_UDP_CALLBACK_REQUEST: {
        read_32(in);  // the asker's own ID: its address is the datagram's
        const uint16_t asker_port = read_16(in);
        const uint32_t id = read_32(in);
        // The target is given the datagram's source address with the port the asker named.
        if (Session* target = lowIdHolder(id)) {
          u9_memory_stream m;
          write_32(m, ip);
          write_16(m, asker_port);
          target->out->send(makePacket(OP_CALLBACK_REQUESTED, m));
        } else {
          u9_memory_stream m;
          write_32(m, id);
          if (!out.send(makeDatagram(OP_UDP_CALLBACK_FAILED, m, ip, port))) ++counts_.udp_answers_refused;
        }
        return true;
      }
      case OP_UDP_SEARCH_USERS:
        // The client has no answer for it over UDP: nothing to send.
        return true;
      default:
        log_printf("datagram from %s dropped: unknown message %u\n", from.c_str(), unsigned(opcode));
        return false;
    }
  } catch (const u9_err&) {
    // A read past the end of the datagram.
  }
  // Reached after a read past the end or a malformed search tree.
  log_printf("datagram from %s dropped: malformed message %u\n", from.c_str(), unsigned(opcode));
  return false;
}

std::vector<uint32_t> IndexService::overdueSessions(uint32_t now_ms) const {
  u9_lock_guard guard(lock_);
  std::vector<uint32_t> overdue;
  for (const auto& [key, s] : sessions_) {
    // Signed: a session opened after the caller read its clock is not overdue.
    if (s->state == Session::State::connected &&
        int32_t(now_ms - s->opened_ms) >= int32_t(config_.login_timeout_ms)) {
      overdue.push_back(key);
    }
  }
  return overdue;
}

uint32_t IndexService::userCount() const {
  u9_lock_guard guard(lock_);
  return logged_in_;
}

uint32_t IndexService::fileCount() const {
  u9_lock_guard guard(lock_);
  return files_.fileCount();
}

uint32_t IndexService::clientId(uint32_t key) const {
  u9_lock_guard guard(lock_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second->id;
}

size_t IndexService::indexMemoryBytes() const {
  u9_lock_guard guard(lock_);
  return files_.memoryBytes();
}

IndexService::Counts IndexService::counts() const {
  u9_lock_guard guard(lock_);
  return counts_;
}
