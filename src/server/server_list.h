// ServerList: every known index server, kept in "server.met". Owned by the ServerLink.
// Threads: the EventLoop (probe pass, connect logic, imports), the socket pool (status
// answers, server-list and identity messages) and the command interpreter (n, b, c, vm).
// Every operation takes the list's lock (MetaList::lock()) for its whole run; callers that
// walk the items themselves take the same lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/meta.h"
#include "records/server_record.h"

class ServerList : public MetaList {
 public:
  // Servers that missed more probes than this in a row are dead ("servRemove").
  static constexpr uint32_t kDeadAfterFailures = 5;
  // How many records the connect logic asks sortedCopies() for.
  static constexpr size_t kConnectCandidates = 6000;

  ServerList() = default;
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  std::unique_ptr<Meta> newItem() const override;  // a ServerRecord

  size_t size();
  // A copy of the record at a 0-based position (the `vm` view numbers from 1), or null.
  std::unique_ptr<ServerRecord> copyAt(size_t index);
  // A copy of the first record with this ip and port, or null.
  std::unique_ptr<ServerRecord> find(uint32_t ip, uint16_t port);
  bool contains(uint32_t ip, uint16_t port);
  // Copies of every record in list order (for views).
  std::vector<std::unique_ptr<ServerRecord>> copies();

  // False when ip or port is 0. Otherwise adds an empty record (probe timer at the probe
  // period) unless the server is known, and returns true either way.
  bool addIfNew(uint32_t ip, uint16_t port);
  // Adds a copy unless the same server is listed.
  void addRecord(const ServerRecord& record);
  // Moves the servers of another "server.met" into this list (each probed at the next
  // pass); known servers are skipped. False when the file cannot be read (records already
  // moved stay).
  bool importFile(const std::string& path);
  void remove(uint32_t ip, uint16_t port);
  // Removes the record at a 0-based position; false when out of range.
  bool removeAt(size_t index);
  void setPreference(uint32_t ip, uint16_t port, uint32_t preference);
  // A probe answer: setPing, then users and files. False (and nothing changes) when the
  // server is not listed.
  bool updateStatus(uint32_t ip, uint16_t port, uint32_t ping_ms, uint32_t users,
                    uint32_t files);
  // The server-identity message: the listed record takes the received tags and fields but
  // keeps its own ping, users and files, and its probe timer, failures and preference; an
  // unknown server is added as a copy.
  void updateIdentity(const ServerRecord& received);
  // The server in use reported its users and files (TCP 0x34): the listed record shows
  // them until the next report or probe. False when the server is not listed.
  bool updateCounts(uint32_t ip, uint16_t port, uint32_t users, uint32_t files);

  // The probe pass: every record's timer grows by `elapsed_ms`; a record past the probe
  // period is either removed (when `remove_dead`, more than kDeadAfterFailures failures and
  // preference not high: at most one removal per pass, which ends the pass) or reset and
  // handed to `probe` (which only queues the status request; it runs under the list lock).
  void tick(uint32_t elapsed_ms, bool remove_dead,
            const std::function<void(const ServerRecord&)>& probe);

  // Sorted by score, highest first (stable for equal scores); copies of the first `limit`.
  std::vector<std::unique_ptr<ServerRecord>> sortedCopies(size_t limit);

  // Loads "server.met"; every record gets the probe period as timer. A file that is absent
  // leaves the list empty and returns false silently; a damaged one shows the alert
  // "Error loading: %s" (the path) through the message sink, is kept as `path` + ".damaged"
  // (the next save writes the emptied list), empties the list and returns false.
  bool loadFile(const std::string& path);
  // Saves atomically: a temporary file beside `path`, flushed, then renamed over it.
  bool saveFile(const std::string& path);

 private:
  ServerRecord* findLocked(uint32_t ip, uint16_t port);  // REQUIRES: lock() held
  size_t countLocked();                                  // REQUIRES: lock() held
  ServerRecord* atLocked(size_t index);                  // REQUIRES: lock() held
};
