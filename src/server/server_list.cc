#include "server/server_list.h"

#include <algorithm>
#include <limits>

#include "settings/message_sink.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace {

ServerRecord* asServer(const std::unique_ptr<Meta>& item) { return static_cast<ServerRecord*>(item.get()); }

}  // namespace

std::unique_ptr<Meta> ServerList::newItem() const { return std::make_unique<ServerRecord>(); }

size_t ServerList::countLocked() { return count(); }

ServerRecord* ServerList::atLocked(size_t index) {
  return index < count() ? static_cast<ServerRecord*>(at(index)) : nullptr;
}

void ServerList::syncIndexLocked() {
  if (index_valid_ && indexed_count_ == count()) return;
  index_.clear();
  index_.reserve(count());
  // emplace keeps the first record of a server listed twice, the one a walk would find.
  for (const auto& item : items()) index_.emplace(keyOf(asServer(item)->ip(), asServer(item)->port()), asServer(item));
  indexed_count_ = count();
  index_valid_ = true;
}

ServerRecord* ServerList::findLocked(uint32_t ip, uint16_t port) {
  syncIndexLocked();
  auto it = index_.find(keyOf(ip, port));
  return it == index_.end() ? nullptr : it->second;
}

bool ServerList::addLocked(std::unique_ptr<ServerRecord> record) {
  if (findLocked(record->ip(), record->port())) return false;
  if (count() >= kMaxServers) {
    if (refused_++ == 0) log_printf("Server list full at %u servers: new servers refused\n", unsigned(kMaxServers));
    return false;
  }
  index_.emplace(keyOf(record->ip(), record->port()), record.get());
  append(std::move(record));
  indexed_count_ = count();
  membership_changes_.fetch_add(1);
  return true;
}

void ServerList::removeLocked(const ServerRecord* record) {
  // Rare (the user, or one dead server per probe pass): the index is rebuilt at the next
  // look-up, which also finds a second record of the same server if there is one.
  if (MetaList::remove(record)) {
    index_valid_ = false;
    membership_changes_.fetch_add(1);
  }
}

size_t ServerList::size() {
  u9_lock_guard guard(lock());
  return countLocked();
}

std::unique_ptr<ServerRecord> ServerList::copyAt(size_t index) {
  u9_lock_guard guard(lock());
  ServerRecord* record = atLocked(index);
  return record ? std::make_unique<ServerRecord>(*record) : nullptr;
}

std::unique_ptr<ServerRecord> ServerList::find(uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock());
  ServerRecord* record = findLocked(ip, port);
  return record ? std::make_unique<ServerRecord>(*record) : nullptr;
}

bool ServerList::contains(uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock());
  return findLocked(ip, port) != nullptr;
}

std::vector<std::unique_ptr<ServerRecord>> ServerList::copies() {
  u9_lock_guard guard(lock());
  std::vector<std::unique_ptr<ServerRecord>> out;
  out.reserve(count());
  for (const auto& item : items()) out.push_back(std::make_unique<ServerRecord>(*asServer(item)));
  return out;
}

bool ServerList::addIfNew(uint32_t ip, uint16_t port) {
  if (ip == 0 || port == 0) return false;
  u9_lock_guard guard(lock());
  if (findLocked(ip, port)) return true;
  auto record = std::make_unique<ServerRecord>(ip, port);
  record->setProbeTimer(ServerRecord::kProbePeriodMs);
  return addLocked(std::move(record));
}

size_t ServerList::addFromServer(const std::vector<Entry>& entries) {
  size_t added = 0;
  size_t refused = 0;
  for (const Entry& entry : entries) {
    if (entry.ip == 0 || entry.port == 0) continue;
    if (added >= kMaxNewPerServerList) {
      // Known servers would change nothing; only new ones are refused.
      if (!contains(entry.ip, entry.port)) ++refused;
      continue;
    }
    u9_lock_guard guard(lock());
    if (findLocked(entry.ip, entry.port)) continue;
    auto record = std::make_unique<ServerRecord>(entry.ip, entry.port);
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    if (addLocked(std::move(record))) ++added;
  }
  if (refused != 0) {
    log_printf("Server list message: %u new servers past the ceiling of %u refused\n", unsigned(refused),
               unsigned(kMaxNewPerServerList));
    u9_lock_guard guard(lock());
    refused_ += refused;
  }
  return added;
}

void ServerList::addRecord(const ServerRecord& record) {
  u9_lock_guard guard(lock());
  addLocked(std::make_unique<ServerRecord>(record));
}

bool ServerList::importFile(const std::string& path) {
  ServerList imported;
  imported.setReadCeiling(kMaxServers);
  if (!imported.load(path.c_str())) return false;
  std::vector<std::unique_ptr<Meta>> items;
  {
    u9_lock_guard hold(imported.lock());
    items = imported.takeAll();
  }
  u9_lock_guard guard(lock());
  for (std::unique_ptr<Meta>& item : items) {
    std::unique_ptr<ServerRecord> record(static_cast<ServerRecord*>(item.release()));
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    addLocked(std::move(record));  // a known server's copy is dropped
  }
  refused_ += imported.droppedOnRead();
  return true;
}

void ServerList::remove(uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock());
  if (ServerRecord* record = findLocked(ip, port)) removeLocked(record);
}

bool ServerList::removeAt(size_t index) {
  u9_lock_guard guard(lock());
  ServerRecord* record = atLocked(index);
  if (!record) return false;
  removeLocked(record);
  return true;
}

void ServerList::setPreference(uint32_t ip, uint16_t port, uint32_t preference) {
  u9_lock_guard guard(lock());
  if (ServerRecord* record = findLocked(ip, port)) record->setPreference(preference);
}

bool ServerList::updateStatus(uint32_t ip, uint16_t port, uint32_t ping_ms, uint32_t users,
                              uint32_t files) {
  u9_lock_guard guard(lock());
  ServerRecord* record = findLocked(ip, port);
  if (!record) return false;
  record->setPing(ping_ms);
  record->setUsersFiles(users, files);
  return true;
}

void ServerList::updateIdentity(const ServerRecord& received) {
  u9_lock_guard guard(lock());
  ServerRecord* record = findLocked(received.ip(), received.port());
  if (!record) {
    addLocked(std::make_unique<ServerRecord>(received));
    return;
  }
  // The identity message carries the server's own tags; the figures measured by our probes
  // stay ours, and so do the probe schedule, the unanswered probes and the user's
  // preference. (Taking the received record's probe timer, always 0, would put off a probe
  // that is due by a whole period: a server identified before its first probe would show
  // no ping, users or files for half an hour.)
  uint32_t ping = record->ping();
  uint32_t users = record->users();
  uint32_t files = record->files();
  uint32_t failures = record->failures();
  uint32_t preference = record->preference();
  int32_t probe_timer = record->probeTimer();
  record->copyFrom(received);
  record->setFailures(failures);
  record->setProbeTimer(probe_timer);
  if (preference != 0) record->setPreference(preference);
  record->setPing(ping);
  record->setUsersFiles(users, files);
}

bool ServerList::updateCounts(uint32_t ip, uint16_t port, uint32_t users, uint32_t files) {
  u9_lock_guard guard(lock());
  ServerRecord* record = findLocked(ip, port);
  if (!record) return false;
  record->setUsersFiles(users, files);
  return true;
}

void ServerList::tick(uint32_t elapsed_ms, bool remove_dead,
                      const std::function<void(const ServerRecord&)>& probe) {
  u9_lock_guard guard(lock());
  size_t probes = 0;
  for (const auto& item : items()) {
    ServerRecord* record = asServer(item);
    int64_t timer = int64_t(record->probeTimer()) + elapsed_ms;
    record->setProbeTimer(int32_t(std::min<int64_t>(timer, std::numeric_limits<int32_t>::max())));
    if (record->probeTimer() <= ServerRecord::kProbePeriodMs) continue;
    if (remove_dead && record->failures() > kDeadAfterFailures && record->preference() != 1) {
      // At most one removal per pass: the walk ends with it.
      removeLocked(record);
      return;
    }
    // Past the pass's share of probes the record stays due; its timer keeps growing, and a
    // later pass probes it.
    if (probes >= kMaxProbesPerPass) continue;
    ++probes;
    record->setProbeTimer(0);
    record->setFailures(record->failures() + 1);
    record->setPing(0);
    record->setUsersFiles(0, 0);
    if (probe) probe(*record);
  }
}

std::vector<std::unique_ptr<ServerRecord>> ServerList::sortedCopies(size_t limit) {
  u9_lock_guard guard(lock());
  // Sort the list itself, highest score first; equal scores keep their order. The records
  // stay the same objects, so the index stays valid.
  std::vector<std::unique_ptr<Meta>> sorted = takeAll();
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return asServer(a)->score() > asServer(b)->score();
  });
  std::vector<std::unique_ptr<ServerRecord>> out;
  out.reserve(std::min(limit, sorted.size()));
  for (auto& item : sorted) {
    if (out.size() < limit) out.push_back(std::make_unique<ServerRecord>(*asServer(item)));
    append(std::move(item));
  }
  return out;
}

bool ServerList::loadFile(const std::string& path) {
  {
    u9_lock_guard guard(lock());
    clear();
    index_valid_ = false;
  }
  FileOpen outcome;
  std::unique_ptr<u9_memory_stream> content = read_regular_file(path.c_str(), &outcome);
  if (outcome == FileOpen::absent) return false;  // a first start: no list yet
  ServerList loaded;
  loaded.setReadCeiling(kMaxServers);
  const bool ok = content && loaded.fromDisk(*content);
  content.reset();
  if (!ok) {
    messageSink().alert("Error loading: %s", path.c_str());
    // A file that held something unreadable is kept; a directory or device is not ours.
    if (outcome == FileOpen::opened) keepDamagedFile(path);
    return false;
  }
  std::vector<std::unique_ptr<Meta>> items;
  {
    u9_lock_guard hold(loaded.lock());
    items = loaded.takeAll();
  }
  u9_lock_guard guard(lock());
  for (std::unique_ptr<Meta>& item : items) {
    std::unique_ptr<ServerRecord> record(static_cast<ServerRecord*>(item.release()));
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    addLocked(std::move(record));  // a server listed twice is kept once
  }
  refused_ += loaded.droppedOnRead();
  return true;
}

bool ServerList::saveFile(const std::string& path) { return save(path.c_str()); }

size_t ServerList::refusedServers() {
  u9_lock_guard guard(lock());
  return refused_;
}
