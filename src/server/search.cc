/*
 * Keeps the user's word filter and the results of the search in progress. SearchFilter turns the
 * lines of a file into lower-cased word-match nodes, and a record that matches any node is
 * dropped. SearchResults posts the current search for sending or extension. Through searchSent and
 * searchExtended it records which servers were asked, and it accepts answers only from those
 * servers, filtered and capped at kMaxResultsPerSearch. lock_ is always taken before the result
 * lists' own locks.
 */
#include "server/search.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "settings/message_sink.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "server/server_events.h"
#include "server/server_link.h"
#include "u9min/threads/error.h"

// --- SearchFilter ---

bool SearchFilter::load(const std::string& path) {
  FileOpen outcome;
  {
    u9_lock_guard guard(lock_);
    if (loadLocked(path, outcome)) return true;
  }
  // A directory, FIFO or device in its place is never waited on; it is skipped. The alert
  // goes out with the lock released: the sink may show it on a thread that reads the filter.
  if (outcome != FileOpen::absent) messageSink().alert("Error loading: %s", path.c_str());
  return false;
}

// Words and nodes are cleared first, so a failed open leaves the filter empty while path_ still
// names the file for save().
bool SearchFilter::loadLocked(const std::string& path, FileOpen& outcome) {
  words_.clear();
  nodes_.clear();
  path_ = path;
  std::unique_ptr<u9_file> file = open_regular_file(path.c_str(), &outcome, kMaxFileBytes);
  if (!file) return false;
  std::string content(file->size(), '\0');
  content.resize(file->read(content.data(), uint32_t(content.size())));
  // Lines are taken in pieces of at most kMaxLineBytes - 1 bytes, like fgets into a buffer
  // of kMaxLineBytes: a longer line gives several words.
  size_t at = 0;
  while (at < content.size()) {
    // Example: a 600-byte line ending in LF gives pieces of 255, 255 and 91 bytes, and the last is
    // cut at its LF to a 90-byte word.
    size_t end = std::min(content.size(), at + kMaxLineBytes - 1);
    size_t newline = content.find('\n', at);
    if (newline != std::string::npos && newline < end) end = newline + 1;
    std::string word = content.substr(at, end - at);
    at = end;
    // Cuts at the first NUL, CR or LF, so a blank CRLF line becomes empty and is skipped.
    const size_t cut = std::min(word.find('\0'), word.find_first_of("\r\n"));
    if (cut != std::string::npos) word.resize(cut);
    if (word.empty()) continue;
    // Passing through unsigned char keeps bytes above 127 from reaching tolower as negative
    // values.
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    nodes_.push_back(std::make_unique<SN_String>(word.c_str()));
    words_.push_back(std::move(word));
  }
  return true;
}

// The path is copied under the lock and written without it. An empty argument uses the last loaded
// path, and with neither, nothing is written.
bool SearchFilter::save(const std::string& text, const std::string& path) {
  std::string target;
  {
    u9_lock_guard guard(lock_);
    target = path.empty() ? path_ : path;
  }
  if (target.empty()) return false;
  return saveFileAtomically(target, [&text](u9_stream& out) {
    return out.write(text.data(), uint32_t(text.size())) == text.size();
  });
}

std::string SearchFilter::text() {
  u9_lock_guard guard(lock_);
  std::string out;
  // Rebuilt from the kept words, so lines that were cut, case-folded or skipped differ from the
  // file.
  for (const std::string& word : words_) out += word + "\r\n";
  return out;
}

bool SearchFilter::matches(const Meta& record) {
  u9_lock_guard guard(lock_);
  for (const auto& node : nodes_) {
    if (node->matches(record)) return true;
  }
  return false;
}

size_t SearchFilter::wordCount() {
  u9_lock_guard guard(lock_);
  return words_.size();
}

std::vector<std::string> SearchFilter::words() {
  u9_lock_guard guard(lock_);
  return words_;
}

// --- ClientRecordList ---

std::unique_ptr<Meta> ClientRecordList::newItem() const { return std::make_unique<ClientRecord>(); }

// --- SearchResults ---

void SearchResults::setPoster(Poster poster) { poster_ = std::move(poster); }
void SearchResults::setEvents(ServerEvents* events) { events_.store(events); }

// The poster is called with the lock released. Answers stay tied to the old in-progress search
// until searchSent or searchExtended runs.
void SearchResults::startSearch(std::shared_ptr<Search> search, bool users) {
  {
    u9_lock_guard guard(lock_);
    current_ = search;  // the previous search is released here
    current_users_ = users;
  }
  if (poster_) {
    poster_(std::move(search), users, false);
  }
}

bool SearchResults::extendSearch() {
  std::shared_ptr<Search> search;
  bool users;
  {
    u9_lock_guard guard(lock_);
    search = current_;
    users = current_users_;
  }
  if (!search) return false;
  if (poster_) {
    poster_(std::move(search), users, true);
  }
  return true;
}

std::shared_ptr<Search> SearchResults::current() {
  u9_lock_guard guard(lock_);
  return current_;
}

void SearchResults::beginLocked(const std::shared_ptr<Search>& search) {
  in_progress_ = search;
  sent_ = false;
  sent_ip_ = 0;
  sent_port_ = 0;
  extended_to_.clear();
  taken_ = 0;
  dropped_ = 0;
  answered_ = false;
  clear();
}

void SearchResults::searchSent(const std::shared_ptr<Search>& search, uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock_);
  beginLocked(search);
  sent_ = true;
  sent_ip_ = ip;
  sent_port_ = port;
}

// A different search starts over with sent_ false, so no TCP list is taken for it. Example: ip
// 0x0A000001 and port 4661 give the key 0x0A0000011235.
void SearchResults::searchExtended(const std::shared_ptr<Search>& search, uint32_t ip, uint16_t port) {
  u9_lock_guard guard(lock_);
  if (in_progress_ != search) beginLocked(search);
  extended_to_.insert(serverKey(ip, port));
}

// Answers that arrive after a new startSearch but before its send are refused, because
// in_progress_ no longer equals current_.
bool SearchResults::askedLocked(bool tcp, uint32_t ip, uint16_t port) const {
  // A search started since (current_) is not the one these answers belong to.
  if (!in_progress_ || in_progress_ != current_) return false;
  if (tcp) return sent_ && sent_ip_ == ip && sent_port_ == port;
  return extended_to_.count(serverKey(ip, port)) != 0;
}

void SearchResults::dropLocked(size_t count) {
  if (count == 0) return;
  if (dropped_ == 0) log_printf("Search results past the ceiling of %u dropped\n", unsigned(kMaxResultsPerSearch));
  dropped_ += count;
}

// Example: with taken_ at 4998 and 5 offered, room is 2; 3 are dropped and taken_ becomes 5000.
size_t SearchResults::roomLocked(size_t offered) {
  const size_t room = kMaxResultsPerSearch - std::min(taken_, kMaxResultsPerSearch);
  const size_t kept = std::min(offered, room);
  dropLocked(offered - kept);
  taken_ += kept;
  return kept;
}

size_t SearchResults::droppedResults() {
  u9_lock_guard guard(lock_);
  return dropped_;
}

void SearchResults::clear() {
  {
    u9_lock_guard guard(files_.lock());
    files_.clear();
  }
  u9_lock_guard guard(clients_.lock());
  clients_.clear();
}

// The parsed list is emptied before lock_ is taken, even when the answer is refused. The filter is
// checked before the ceiling, so filtered items use no room.
bool SearchResults::onResultList(FileRecordList& list, bool more, uint32_t ip, uint16_t port) {
  std::vector<std::unique_ptr<Meta>> items;
  {
    u9_lock_guard hold(list.lock());
    items = list.takeAll();
  }
  size_t first, added = 0;
  {
    u9_lock_guard guard(lock_);
    if (!askedLocked(true, ip, port)) {
      ++refused_answers_;
      return false;
    }
    last_was_files_ = true;
    answered_ = true;
    // Items the list's reader dropped at its own ceiling were results too.
    dropLocked(list.droppedOnRead());
    u9_lock_guard files_guard(files_.lock());
    first = files_.count();
    for (std::unique_ptr<Meta>& item : items) {
      if (filter_.matches(*item)) continue;  // filtered: destroyed with `items`
      if (roomLocked(1) == 0) continue;      // past the ceiling: dropped
      files_.append(std::move(item));
      ++added;
    }
  }
  // Raised with every lock released.
  if (ServerEvents* events = events_.load()) events->fileResults(first, added, more);
  return true;
}

// Resizing items destroys the records past the ceiling, and only this list counts toward it.
bool SearchResults::onClientList(ClientRecordList& list, uint32_t ip, uint16_t port) {
  std::vector<std::unique_ptr<Meta>> items;
  {
    u9_lock_guard hold(list.lock());
    items = list.takeAll();
  }
  size_t count;
  {
    u9_lock_guard guard(lock_);
    if (!askedLocked(true, ip, port)) {
      ++refused_answers_;
      return false;
    }
    last_was_files_ = false;
    answered_ = true;
    // The list replaces the client results: the ceiling counts this list alone.
    taken_ = 0;
    dropLocked(list.droppedOnRead());
    items.resize(roomLocked(items.size()));
    u9_lock_guard clients_guard(clients_.lock());
    clients_.clear();
    for (std::unique_ptr<Meta>& item : items) clients_.append(std::move(item));
    count = clients_.count();
  }
  if (ServerEvents* events = events_.load()) events->clientResults(count);
  return true;
}

// A null or filtered record is still an accepted answer. It returns true but adds nothing and
// raises no event, and answered_ is left as it was.
bool SearchResults::onSingleResult(std::unique_ptr<FileRecord> record, uint32_t ip, uint16_t port) {
  size_t first;
  {
    u9_lock_guard guard(lock_);
    if (!askedLocked(false, ip, port)) {
      ++refused_answers_;
      return false;
    }
    if (!record || filter_.matches(*record)) return true;
    if (roomLocked(1) == 0) return true;
    u9_lock_guard files_guard(files_.lock());
    first = files_.count();
    files_.append(std::move(record));
  }
  if (ServerEvents* events = events_.load()) events->fileResults(first, 1, false);
  return true;
}

bool SearchResults::answered() {
  u9_lock_guard guard(lock_);
  return answered_;
}

bool SearchResults::lastWasFileList() {
  u9_lock_guard guard(lock_);
  return last_was_files_;
}

// Returns a copy, so it stays valid after a new search clears the list.
std::unique_ptr<FileRecord> SearchResults::fileAt(size_t index) {
  u9_lock_guard guard(files_.lock());
  if (index >= files_.count()) return nullptr;
  return std::make_unique<FileRecord>(*static_cast<FileRecord*>(files_.at(index)));
}

size_t SearchResults::fileCount() {
  u9_lock_guard guard(files_.lock());
  return files_.count();
}
