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
#include <vector>

#include "records/client_record.h"
#include "formats/meta.h"
#include "formats/search_expr.h"
#include "records/file_record.h"
#include "u9min/threads/threads.h"

class ServerEvents;

// The filter: words (one per line of "filters.txt"), each matched in lower case against
// every string tag of a record.
class SearchFilter {
 public:
  static constexpr size_t kMaxLineBytes = 256;

  // Empties the words, remembers the path, and adds every non-empty line (cut at its first
  // CR or LF) as a word. False when the file cannot be opened (the filter is then empty).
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
  u9_critical_section lock_;
  std::string path_;                        // guarded by lock_
  std::vector<std::string> words_;          // guarded by lock_; lower case
  // guarded by lock_: one word-match node per word; a record matching any is filtered.
  std::vector<std::unique_ptr<SN_String>> nodes_;
};

// A list of client records (the answer to a user search).
class ClientRecordList : public MetaList {
 public:
  std::unique_ptr<Meta> newItem() const override;
};

class SearchResults {
 public:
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

  // A new search was sent to the server: earlier results are cleared.
  void clear();
  // 0x33: filters the list, appends what is left to the file results; the UI is told.
  void onResultList(FileRecordList& list, bool more);
  // 0x43: the client results are replaced by this list.
  void onClientList(ClientRecordList& list);
  // 0x99: one result, dropped when it matches the filter.
  void onSingleResult(std::unique_ptr<FileRecord> record);

  // True when the last answer was a file list, false after a client list.
  bool lastWasFileList();
  FileRecordList& files() { return files_; }
  ClientRecordList& clients() { return clients_; }
  // A copy of the file result at a 0-based position, or null (the `d` command).
  std::unique_ptr<FileRecord> fileAt(size_t index);
  size_t fileCount();

  SearchFilter& filter() { return filter_; }

 private:
  Poster poster_;
  std::atomic<ServerEvents*> events_{nullptr};
  SearchFilter filter_;
  FileRecordList files_;      // own lock
  ClientRecordList clients_;  // own lock

  u9_critical_section lock_;
  std::shared_ptr<Search> current_;  // guarded by lock_
  bool current_users_ = false;       // guarded by lock_
  bool last_was_files_ = true;       // guarded by lock_
};
