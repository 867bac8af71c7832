#include "server/server_list.h"

#include <algorithm>
#include <limits>
#include <sys/stat.h>

#include "u9min/file/atomic_file.h"
#include "settings/message_sink.h"

std::unique_ptr<Meta> ServerList::newItem() const { return std::make_unique<ServerRecord>(); }

size_t ServerList::countLocked() { return count(); }

ServerRecord* ServerList::atLocked(size_t index) {
  return index < count() ? static_cast<ServerRecord*>(at(index)) : nullptr;
}

ServerRecord* ServerList::findLocked(uint32_t ip, uint16_t port) {
  for (const auto& item : items()) {
    auto* record = static_cast<ServerRecord*>(item.get());
    if (record->sameServer(ip, port)) return record;
  }
  return nullptr;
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
  for (const auto& item : items()) {
    out.push_back(std::make_unique<ServerRecord>(*static_cast<ServerRecord*>(item.get())));
  }
  return out;
}

bool ServerList::addIfNew(uint32_t ip, uint16_t port) {
  if (ip == 0 || port == 0) return false;
  u9_lock_guard guard(lock());
  if (!findLocked(ip, port)) {
    auto record = std::make_unique<ServerRecord>(ip, port);
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    append(std::move(record));
  }
  return true;
}

void ServerList::addRecord(const ServerRecord& record) {
  u9_lock_guard guard(lock());
  if (!findLocked(record.ip(), record.port())) append(std::make_unique<ServerRecord>(record));
}

bool ServerList::importFile(const std::string& path) {
  ServerList imported;
  if (!imported.load(path.c_str())) return false;
  u9_lock_guard guard(lock());
  while (imported.count() > 0) {
    std::unique_ptr<Meta> item = imported.MetaList::remove(imported.at(0));
    auto* record = static_cast<ServerRecord*>(item.get());
    if (findLocked(record->ip(), record->port())) continue;  // known: the copy is dropped
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    append(std::move(item));
  }
  return true;
}

void ServerList::remove(uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock());
  if (ServerRecord* record = findLocked(ip, port)) MetaList::remove(record);
}

bool ServerList::removeAt(size_t index) {
  u9_lock_guard guard(lock());
  ServerRecord* record = atLocked(index);
  if (!record) return false;
  MetaList::remove(record);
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
    append(std::make_unique<ServerRecord>(received));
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
  for (const auto& item : items()) {
    auto* record = static_cast<ServerRecord*>(item.get());
    int64_t timer = int64_t(record->probeTimer()) + elapsed_ms;
    record->setProbeTimer(int32_t(std::min<int64_t>(timer, std::numeric_limits<int32_t>::max())));
    if (record->probeTimer() <= ServerRecord::kProbePeriodMs) continue;
    if (remove_dead && record->failures() > kDeadAfterFailures && record->preference() != 1) {
      // At most one removal per pass: the walk ends with it.
      MetaList::remove(record);
      return;
    }
    record->setProbeTimer(0);
    record->setFailures(record->failures() + 1);
    record->setPing(0);
    record->setUsersFiles(0, 0);
    if (probe) probe(*record);
  }
}

std::vector<std::unique_ptr<ServerRecord>> ServerList::sortedCopies(size_t limit) {
  u9_lock_guard guard(lock());
  // Sort the list itself, highest score first; equal scores keep their order.
  std::vector<std::unique_ptr<Meta>> sorted;
  sorted.reserve(count());
  while (count() > 0) sorted.push_back(MetaList::remove(at(0)));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return static_cast<ServerRecord*>(a.get())->score() > static_cast<ServerRecord*>(b.get())->score();
  });
  std::vector<std::unique_ptr<ServerRecord>> out;
  for (auto& item : sorted) {
    if (out.size() < limit) out.push_back(std::make_unique<ServerRecord>(*static_cast<ServerRecord*>(item.get())));
    append(std::move(item));
  }
  return out;
}

bool ServerList::loadFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    u9_lock_guard guard(lock());
    clear();
    return false;  // a first start: no list yet
  }
  ServerList loaded;
  bool ok = loaded.load(path.c_str());
  u9_lock_guard guard(lock());
  clear();
  if (!ok) {
    messageSink().alert("Error loading: %s", path.c_str());
    keepDamagedFile(path);
    return false;
  }
  while (loaded.count() > 0) {
    std::unique_ptr<Meta> item = loaded.MetaList::remove(loaded.at(0));
    auto* record = static_cast<ServerRecord*>(item.get());
    record->setProbeTimer(ServerRecord::kProbePeriodMs);
    append(std::move(item));
  }
  return true;
}

bool ServerList::saveFile(const std::string& path) { return save(path.c_str()); }
