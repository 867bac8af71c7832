// ServerList: every known index server, kept in "server.met". Owned by the ServerLink.
// Threads: the EventLoop (probe pass, connect logic, imports), the socket pool (status
// answers, server-list and identity messages) and the command interpreter (n, b, c, vm).
// Every operation takes the list's lock (MetaList::lock(), not re-entrant) for its whole
// run, so none may be called with it held; callers that walk the items themselves take the
// same lock.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/meta.h"
#include "records/server_record.h"

// Work per operation: look-ups by address go through an index (constant time); loading,
// importing, sorting and saving are linear (sorting n log n) in the list's size; the probe
// pass walks the list once and sends at most kMaxProbesPerPass probes.
class ServerList : public MetaList {
 public:
  // Servers that missed more probes than this in a row are dead ("servRemove").
  static constexpr uint32_t kDeadAfterFailures = 5;
  // How many records the connect logic asks sortedCopies() for.
  static constexpr size_t kConnectCandidates = 6000;
  // The most servers the list holds, however they come (server-list messages, identities,
  // imports, "server.met"): far above any real network, so that a hostile server cannot
  // grow the list (and "server.met") without bound.
  static constexpr size_t kMaxServers = 50000;
  // The most new servers one server-list message (0x32) may add.
  static constexpr size_t kMaxNewPerServerList = 100;
  // The most status probes one probe pass sends: a large list is probed over several passes
  // instead of in one burst of datagrams.
  static constexpr size_t kMaxProbesPerPass = 20;

  // One entry of a server-list message.
  struct Entry {
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
  };

  ServerList() = default;
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  std::unique_ptr<Meta> newItem() const override;  // a ServerRecord

  size_t size() EXCLUDES(lock());
  // A copy of the record at a 0-based position (the `vm` view numbers from 1), or null.
  std::unique_ptr<ServerRecord> copyAt(size_t index) EXCLUDES(lock());
  // A copy of the first record with this ip and port, or null.
  std::unique_ptr<ServerRecord> find(uint32_t ip, uint16_t port) EXCLUDES(lock());
  bool contains(uint32_t ip, uint16_t port) EXCLUDES(lock());
  // Copies of every record in list order (for views).
  std::vector<std::unique_ptr<ServerRecord>> copies() EXCLUDES(lock());

  // False when ip or port is 0, or when the server is new and the list is full. Otherwise
  // adds an empty record (probe timer at the probe period) unless the server is known, and
  // returns true either way.
  bool addIfNew(uint32_t ip, uint16_t port) EXCLUDES(lock());
  // A server-list message: addIfNew for each entry until kMaxNewPerServerList servers were
  // added; the entries left over are refused (and counted). Returns the servers added.
  size_t addFromServer(const std::vector<Entry>& entries) EXCLUDES(lock());
  // Adds a copy unless the same server is listed or the list is full.
  void addRecord(const ServerRecord& record) EXCLUDES(lock());
  // Moves the servers of another "server.met" into this list (each probed at the next
  // pass); known servers are skipped, and so is what does not fit under kMaxServers. False
  // when the file cannot be read (records already moved stay).
  bool importFile(const std::string& path) EXCLUDES(lock());
  void remove(uint32_t ip, uint16_t port) EXCLUDES(lock());
  // Removes the record at a 0-based position; false when out of range.
  bool removeAt(size_t index) EXCLUDES(lock());
  void setPreference(uint32_t ip, uint16_t port, uint32_t preference) EXCLUDES(lock());
  // A probe answer: setPing, then users and files. False (and nothing changes) when the
  // server is not listed.
  bool updateStatus(uint32_t ip, uint16_t port, uint32_t ping_ms, uint32_t users,
                    uint32_t files) EXCLUDES(lock());
  // The server-identity message: the listed record takes the received tags and fields but
  // keeps its own ping, users and files, and its probe timer, failures and preference; an
  // unknown server is added as a copy (unless the list is full).
  void updateIdentity(const ServerRecord& received) EXCLUDES(lock());
  // The server in use reported its users and files (TCP 0x34): the listed record shows
  // them until the next report or probe. False when the server is not listed.
  bool updateCounts(uint32_t ip, uint16_t port, uint32_t users, uint32_t files) EXCLUDES(lock());

  // The probe pass: every record's timer grows by `elapsed_ms`; a record past the probe
  // period is either removed (when `remove_dead`, more than kDeadAfterFailures failures and
  // preference not high: at most one removal per pass, which ends the pass) or reset and
  // handed to `probe` (which only queues the status request; it runs under the list lock).
  // After kMaxProbesPerPass probes the records still due wait for the next passes.
  void tick(uint32_t elapsed_ms, bool remove_dead,
            const std::function<void(const ServerRecord&)>& probe) EXCLUDES(lock());

  // Sorted by score, highest first (stable for equal scores); copies of the first `limit`.
  std::vector<std::unique_ptr<ServerRecord>> sortedCopies(size_t limit) EXCLUDES(lock());

  // Loads "server.met"; every record gets the probe period as timer, a server listed twice
  // is kept once, and no more than kMaxServers are kept. A file that is absent leaves the
  // list empty and returns false silently; one that is not a regular file (a directory,
  // FIFO or device) or cannot be opened shows the alert "Error loading: %s" (the path),
  // empties the list and returns false; a damaged one does the same and is also kept as
  // `path` + ".damaged" (the next save writes the emptied list).
  bool loadFile(const std::string& path) EXCLUDES(lock());
  // Saves atomically: a temporary file beside `path`, flushed, then renamed over it.
  bool saveFile(const std::string& path) EXCLUDES(lock());

  // Servers not added because of kMaxServers or kMaxNewPerServerList, since the list was
  // made.
  size_t refusedServers() EXCLUDES(lock());
  // Servers added or removed since the list was made: "server.met" is due while this differs
  // from what it was at the last save. Any thread.
  uint64_t membershipChanges() const { return membership_changes_.load(); }

 private:
  static uint64_t keyOf(uint32_t ip, uint16_t port) { return uint64_t(ip) << 16 | port; }
  ServerRecord* findLocked(uint32_t ip, uint16_t port) REQUIRES(lock());
  size_t countLocked() REQUIRES(lock());
  ServerRecord* atLocked(size_t index) REQUIRES(lock());
  // Appends the record unless the server is listed or the list is full; false then (a full
  // list counts a refusal).
  bool addLocked(std::unique_ptr<ServerRecord> record) REQUIRES(lock());
  void removeLocked(const ServerRecord* record) REQUIRES(lock());
  // Rebuilds the index when the items changed behind it (MetaList's own readers append
  // without it).
  void syncIndexLocked() REQUIRES(lock());

  // The first record of each server by keyOf(ip, port), and the item count that the index
  // describes.
  std::unordered_map<uint64_t, ServerRecord*> index_ GUARDED_BY(lock());
  size_t indexed_count_ GUARDED_BY(lock()) = 0;
  bool index_valid_ GUARDED_BY(lock()) = true;
  size_t refused_ GUARDED_BY(lock()) = 0;
  std::atomic<uint64_t> membership_changes_{0};  // written under lock(), read without it
};
