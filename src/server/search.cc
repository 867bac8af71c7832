#include "server/search.h"

#include <cctype>
#include <cstdio>

#include "u9min/file/atomic_file.h"
#include "server/server_events.h"
#include "server/server_link.h"

// --- SearchFilter ---

bool SearchFilter::load(const std::string& path) {
  u9_lock_guard guard(lock_);
  words_.clear();
  nodes_.clear();
  path_ = path;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // Lines are read in pieces of at most kMaxLineBytes - 1 bytes, like fgets into a buffer of
  // kMaxLineBytes: a longer line gives several words.
  char line[kMaxLineBytes];
  while (std::fgets(line, sizeof line, file)) {
    std::string word(line);
    size_t cut = word.find_first_of("\r\n");
    if (cut != std::string::npos) word.resize(cut);
    if (word.empty()) continue;
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    nodes_.push_back(std::make_unique<SN_String>(word.c_str()));
    words_.push_back(std::move(word));
  }
  std::fclose(file);
  return true;
}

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

void SearchResults::clear() {
  {
    u9_lock_guard guard(files_.lock());
    files_.clear();
  }
  u9_lock_guard guard(clients_.lock());
  clients_.clear();
}

void SearchResults::onResultList(FileRecordList& list, bool more) {
  {
    u9_lock_guard guard(lock_);
    last_was_files_ = true;
  }
  size_t first, added = 0;
  {
    u9_lock_guard guard(files_.lock());
    first = files_.count();
    while (list.count() > 0) {
      std::unique_ptr<Meta> item = list.remove(list.at(0));
      if (filter_.matches(*item)) continue;  // filtered: destroyed here
      files_.append(std::move(item));
      ++added;
    }
  }
  if (ServerEvents* events = events_.load()) events->fileResults(first, added, more);
}

void SearchResults::onClientList(ClientRecordList& list) {
  {
    u9_lock_guard guard(lock_);
    last_was_files_ = false;
  }
  size_t count;
  {
    u9_lock_guard guard(clients_.lock());
    clients_.clear();
    while (list.count() > 0) clients_.append(list.remove(list.at(0)));
    count = clients_.count();
  }
  if (ServerEvents* events = events_.load()) events->clientResults(count);
}

void SearchResults::onSingleResult(std::unique_ptr<FileRecord> record) {
  if (!record || filter_.matches(*record)) return;
  size_t first;
  {
    u9_lock_guard guard(files_.lock());
    first = files_.count();
    files_.append(std::move(record));
  }
  if (ServerEvents* events = events_.load()) events->fileResults(first, 1, false);
}

bool SearchResults::lastWasFileList() {
  u9_lock_guard guard(lock_);
  return last_was_files_;
}

std::unique_ptr<FileRecord> SearchResults::fileAt(size_t index) {
  u9_lock_guard guard(files_.lock());
  if (index >= files_.count()) return nullptr;
  return std::make_unique<FileRecord>(*static_cast<FileRecord*>(files_.at(index)));
}

size_t SearchResults::fileCount() {
  u9_lock_guard guard(files_.lock());
  return files_.count();
}
