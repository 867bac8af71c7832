// Searching: the current search, the results list that answers fill, and the user's
// filter ("filters.txt") that drops unwanted results. Owned by the ServerLink.
// Threads: startSearch/extendSearch from any thread (command interpreter, GUI, controller);
// the result handlers on the socket-pool thread; filter load on the EventLoop thread.
// Locks: lock_ guards the current search; the results lists carry their own MetaList lock;
// SearchFilter has its own lock. None is held while calling ServerEvents or posting.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "records/client_record.h"
#include "formats/meta.h"
#include "formats/search_expr.h"
#include "records/file_record.h"
#include "u9min/file/file.h"
#include "u9min/threads/threads.h"

class ServerEvents;

// The filter: words (one per line of "filters.txt"), each matched in lower case against
// every string tag of a record.
class SearchFilter {
 public:
  static constexpr size_t kMaxLineBytes = 256;
  // A larger "filters.txt" is not read: every result is matched against every word.
  static constexpr uint64_t kMaxFileBytes = 1024 * 1024;

  // Empties the words, remembers the path, and adds every non-empty line (cut at its first
  // CR or LF) as a word. False when the file cannot be opened (the filter is then empty);
  // one that is not a regular file or is larger than kMaxFileBytes also shows the alert
  // "Error loading: %s".
  bool load(const std::string& path);
  // Writes `text` to `path` (the remembered path when empty), atomically. False when the
  // file cannot be written.
  bool save(const std::string& text, const std::string& path = "");
  // The words, each followed by CR LF.
  std::string text();
  // True when some string tag of the record contains a word (case folded).
  bool matches(const Meta& record);
  size_t wordCount();
  std::vector<std::string> words();

 private:
  // load()'s work: false when the file cannot be opened (`outcome` tells why).
  bool loadLocked(const std::string& path, FileOpen& outcome) REQUIRES(lock_);

  u9_mutex lock_;
  std::string path_ GUARDED_BY(lock_);
  std::vector<std::string> words_ GUARDED_BY(lock_);  // lower case
  // One word-match node per word; a record matching any is filtered.
  std::vector<std::unique_ptr<SN_String>> nodes_ GUARDED_BY(lock_);
};

// A list of client records (the answer to a user search).
class ClientRecordList : public MetaList {
 public:
  std::unique_ptr<Meta> newItem() const override;
};

// The results of the search in progress, and who may answer it.
// A search is in progress from the time it is sent to the server in use (or, when it could
// not be sent, first extended) until another search is started. Its answers are taken
// only from those it was asked of: result and user lists over TCP from the server it was
// sent to, single results over UDP from the servers it was extended to (their address and
// TCP port + 4). Anything else is refused and counted. The results kept for one search have
// a ceiling; results past it are dropped, counted, and one log line tells of the first.
class SearchResults {
 public:
  // File results (or client results of a user search) kept for one search.
  static constexpr size_t kMaxResultsPerSearch = 5000;

  // Schedules the sending or extension of a search (the ServerLink hands it to its
  // LinkActions).
  using Poster = std::function<void(std::shared_ptr<Search> search, bool users, bool extend)>;

  SearchResults() = default;
  SearchResults(const SearchResults&) = delete;
  SearchResults& operator=(const SearchResults&) = delete;

  void setPoster(Poster poster);
  void setEvents(ServerEvents* events);

  // Makes `search` the current one (releasing the previous) and posts the send event (6
  // with `users`, else 5).
  void startSearch(std::shared_ptr<Search> search, bool users);
  // Posts the extension of the current search (9 for a user search, else 8). False when
  // there is no current search (the caller prints "No search to extend.").
  bool extendSearch();
  std::shared_ptr<Search> current();

  // `search` was sent to the server at (ip, TCP port): it becomes the search in progress
  // and the earlier results are cleared.
  void searchSent(const std::shared_ptr<Search>& search, uint32_t ip, uint16_t port);
  // `search` was sent by UDP to the server at (ip, TCP port): that server's single results
  // are taken from now on. A search that is not in progress becomes so (results cleared,
  // no TCP answers taken).
  void searchExtended(const std::shared_ptr<Search>& search, uint32_t ip, uint16_t port);

  // Clears the file and client results.
  void clear();
  // 0x33 from the server at (ip, TCP port): filters the list and appends what is left to
  // the file results, up to the ceiling; the UI is told. The list is emptied either way.
  // False when the answer was refused (not asked of that server).
  bool onResultList(FileRecordList& list, bool more, uint32_t ip, uint16_t port);
  // 0x43 from the server at (ip, TCP port): the client results are replaced by this list
  // (up to the ceiling). False when refused.
  bool onClientList(ClientRecordList& list, uint32_t ip, uint16_t port);
  // 0x99 from the server at (ip, TCP port; the datagram came from port + 4): one result,
  // dropped when it matches the filter. False when refused.
  bool onSingleResult(std::unique_ptr<FileRecord> record, uint32_t ip, uint16_t port);

  // Answers refused since start-up (sent by a server the search was not asked of, or with
  // no search in progress).
  size_t refusedAnswers() const { return refused_answers_.load(); }
  // Results of the search in progress dropped at the ceiling.
  size_t droppedResults();

  // True when the last answer was a file list, false after a client list.
  bool lastWasFileList();
  // The server the search in progress was sent to has answered it (with a result or a
  // user list, empty or not): "No search results found." may be said of an empty list.
  bool answered();
  FileRecordList& files() { return files_; }
  ClientRecordList& clients() { return clients_; }
  // A copy of the file result at a 0-based position, or null (the `d` command).
  std::unique_ptr<FileRecord> fileAt(size_t index);
  size_t fileCount();

  SearchFilter& filter() { return filter_; }

 private:
  static uint64_t serverKey(uint32_t ip, uint16_t port) { return uint64_t(ip) << 16 | port; }
  // Makes `search` the search in progress with nobody asked yet.
  void beginLocked(const std::shared_ptr<Search>& search) REQUIRES(lock_);
  // Whether the search in progress was asked of this server by TCP (or else by UDP).
  bool askedLocked(bool tcp, uint32_t ip, uint16_t port) const REQUIRES(lock_);
  // Of `offered` results, how many fit under the ceiling (they count as taken); the rest
  // is dropped.
  size_t roomLocked(size_t offered) REQUIRES(lock_);
  // Counts dropped results; the first drop of a search is logged.
  void dropLocked(size_t count) REQUIRES(lock_);

  Poster poster_;
  std::atomic<ServerEvents*> events_{nullptr};
  SearchFilter filter_;
  // Lock order: lock_ before the lists' own locks.
  FileRecordList files_;      // own lock
  ClientRecordList clients_;  // own lock
  std::atomic<size_t> refused_answers_{0};

  u9_mutex lock_;
  std::shared_ptr<Search> current_ GUARDED_BY(lock_);
  bool current_users_ GUARDED_BY(lock_) = false;
  bool last_was_files_ GUARDED_BY(lock_) = true;
  // The search in progress and whom it was asked of.
  std::shared_ptr<Search> in_progress_ GUARDED_BY(lock_);
  bool sent_ GUARDED_BY(lock_) = false;  // sent over TCP to (sent_ip_, sent_port_)
  uint32_t sent_ip_ GUARDED_BY(lock_) = 0;
  uint16_t sent_port_ GUARDED_BY(lock_) = 0;
  std::unordered_set<uint64_t> extended_to_ GUARDED_BY(lock_);  // serverKey of each server extended to
  size_t taken_ GUARDED_BY(lock_) = 0;    // results kept for the search in progress
  size_t dropped_ GUARDED_BY(lock_) = 0;  // results dropped at the ceiling for it
  bool answered_ GUARDED_BY(lock_) = false;  // see answered()
};
