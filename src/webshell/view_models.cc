/*
 * Builds each view's table by reading one part of the client core and handing the data to the row
 * builders: the download and upload services, the server link and its results, the shared files,
 * the share list, the own collections and the friends. An absent service gives an empty table that
 * still has its columns. The only state kept here is the peer last browsed, which setBrowsed sets
 * and friendFiles reads under browsed_lock_. details rebuilds a whole view to find one row.
 */
#include "webshell/view_models.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/client.h"
#include "core/collection_wiring.h"
#include "formats/meta_tag.h"
#include "records/file_record.h"
#include "server/search.h"
#include "server/server_link.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "share/collection.h"
#include "share/share_list.h"
#include "webshell/view_rows.h"

namespace {

// The row key of the selected collection (the `col` command's), published or not.
constexpr const char* kSelectedCollectionKey = "selected";
// String-table id of "No search results found.".
constexpr int kNoSearchResults = 74;

// The folder part of a path ("" for a bare name); a folder's own trailing separators go.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isCollection(const FileRecord& file) {
  char type[32] = "";
  file.getString(MetaTag::wireName(SPECIAL_TYPE), type, sizeof type);
  return std::string_view(type) == Collection::kType;
}

// A copy of the shared collection file with this hash, or null.
std::unique_ptr<FileRecord> sharedCollection(FileRecordList& shared, const std::string& hash_hex) {
  MD4Hash hash;
  // A key that is not hex, or the hash of a shared file that is not a collection, gives null.
  if (!hash.fromHex(hash_hex.c_str())) return nullptr;
  std::unique_ptr<FileRecord> file = shared.findByHash(hash);
  return file && isCollection(*file) ? std::move(file) : nullptr;
}

}  // namespace

ViewTable ViewModels::downloads() {
  std::vector<DownloadInfo> list;
  if (DownloadService* service = client_.downloads()) list = service->downloads();
  return downloadTable(list);
}

ViewTable ViewModels::downloadSources(const std::string& download_key) {
  std::vector<DownloadSourceInfo> list;
  MD4Hash hash;
  DownloadService* service = client_.downloads();
  // The key is the download's hash in hex, as downloadTable keys its rows; a bad key or no service
  // gives an empty table.
  if (service && hash.fromHex(download_key.c_str())) list = service->sources(hash);
  return sourceTable(list);
}

ViewTable ViewModels::uploads() {
  std::vector<UploadInfo> list;
  std::vector<QueueEntry> slots;
  std::vector<QueueEntry> waiting;
  if (UploadService* service = client_.uploads()) {
    list = service->uploads();
    // Only the number of waiting entries reaches the table; the slot list is filled but not shown.
    service->queue(slots, waiting);
  }
  return uploadTable(list, waiting.size());
}

ViewTable ViewModels::servers() {
  ServerLink& link = client_.serverLink();
  return serverTable(link.serverList().copies(), link.currentServer());
}

ViewTable ViewModels::searchResults() {
  SearchResults& results = client_.serverLink().results();
  // The last search decides the table: a file list gives file rows with the availability column,
  // otherwise client rows.
  ViewTable table = results.lastWasFileList() ? fileTable(results.files(), true) : clientTable(results.clients());
  // The empty text is set only once an answer arrived, so a search still pending shows no message.
  if (table.rows.empty() && results.answered()) table.empty_text = theStringTable().get(kNoSearchResults);
  return table;
}

ViewTable ViewModels::sharedFiles() { return fileTable(client_.sharedFiles(), false); }

ViewTable ViewModels::sharedFolders() {
  // Shared files per folder, from one walk of the shared files.
  std::unordered_map<std::string, size_t> files_in;
  {
    FileRecordList& shared = client_.sharedFiles();
    // The counts are taken under the shared list's lock in their own block, which releases it
    // before the share list is read.
    u9_lock_guard hold(shared.lock());
    for (const std::unique_ptr<Meta>& item : shared.items()) {
      // A file counts only toward its direct folder: "/music/rock/a.mp3" adds to "/music/rock",
      // not to "/music".
      ++files_in[folderOf(static_cast<const FileRecord&>(*item).path())];
    }
  }
  ViewTable table;
  table.columns = {"Folder", "Files"};
  for (const std::string& folder : client_.shareList().entries()) {
    // Entries are looked up without trailing slashes to match folderOf, so the entry "/music/"
    // finds the files counted under "/music".
    auto counted = files_in.find(withoutTrailingSlashes(folder));
    const size_t files = counted == files_in.end() ? 0 : counted->second;
    // The share list holds no folder twice, so the path is a key of its own.
    table.rows.push_back({folder, {folder, std::to_string(files)}, {{"path", folder}, {"files", files}}});
  }
  return table;
}

ViewTable ViewModels::collections() {
  ViewTable table;
  table.columns = {theStringTable().get(STRINGS_NAME), theStringTable().get(STRINGS_SIZE)};
  // The selected collection comes first, under its fixed key, and carries its entry count instead
  // of a size.
  if (std::shared_ptr<Collection> selected = client_.ownCollections().current()) {
    table.rows.push_back({kSelectedCollectionKey,
                          {selected->name(), ""},
                          {{"selected", true}, {"entries", selected->entryCount()}}});
  }
  // The collection files among the shared files: published here or downloaded.
  std::unordered_set<std::string> listed;
  FileRecordList& files = client_.sharedFiles();
  u9_lock_guard hold(files.lock());
  for (const std::unique_ptr<Meta>& item : files.items()) {
    const auto& file = static_cast<const FileRecord&>(*item);
    if (!isCollection(file)) continue;
    std::string hash = file.hash().toHex();
    // A hash already listed is skipped, so a collection shared twice gives one row.
    if (!listed.insert(hash).second) continue;
    table.rows.push_back({hash, {file.name(), formatSize(file.size())}, {{"hash", hash}, {"size", file.size()}}});
  }
  return table;
}

ViewTable ViewModels::collectionContents(const std::string& collection_key) {
  std::shared_ptr<Collection> collection;
  if (collection_key == kSelectedCollectionKey) {
    collection = client_.ownCollections().current();
  } else if (std::unique_ptr<FileRecord> file = sharedCollection(client_.sharedFiles(), collection_key)) {
    // Read from the file each time: it is small and bounded (Collection::kMaxEntries).
    collection = std::make_shared<Collection>();
    // A file without a path, or one that fails to load, leaves no collection, and the view then
    // shows an empty file table.
    if (file->path().empty() || !collection->load(file->path())) collection.reset();
  }
  if (!collection) return fileTable(FileRecordList(), false);
  return fileTable(collection->entries(), false);
}

ViewTable ViewModels::friends() { return clientTable(client_.friends()); }

void ViewModels::setBrowsed(const ClientRecord& peer) {
  auto copy = std::make_shared<ClientRecord>(peer);
  u9_lock_guard hold(browsed_lock_);
  browsed_ = std::move(copy);
}

ViewTable ViewModels::friendFiles() {
  std::shared_ptr<ClientRecord> peer;
  {
    u9_lock_guard hold(browsed_lock_);
    // Only the pointer is copied under the lock; setBrowsed swaps in a new record instead of
    // changing the old one, so the record read below stays as it was.
    peer = browsed_;
  }
  FileRecordList files;
  if (peer) {
    if (std::optional<std::vector<FileRecord>> list = client_.browsedFiles(*peer)) {
      // The copies are appended under the local list's lock, which is released before fileTable
      // takes it again.
      u9_lock_guard hold(files.lock());
      for (const FileRecord& file : *list) files.append(std::make_unique<FileRecord>(file));
    }
  }
  return fileTable(files, false);
}

ViewTable ViewModels::details(const std::string& view, const std::string& key) {
  if (view == "dlView") return detailRows(downloads(), key);
  if (view == "searchResults") return detailRows(searchResults(), key);
  if (view == "shareList") return detailRows(sharedFiles(), key);
  if (view == "serverView") return detailRows(servers(), key);
  if (view == "friendList") return detailRows(friends(), key);
  if (view == "friendResults") return detailRows(friendFiles(), key);
  // An unknown view name gives an empty table, so detailRows returns only its two columns.
  return detailRows(ViewTable{}, key);
}

std::vector<std::string> ViewModels::statusPanes() {
  uint32_t users = 0;
  uint32_t files = 0;
  // Users and files stay 0 unless the link reports a logged-in status.
  if (std::optional<ServerStatus> status = client_.serverLink().status(); status && status->logged_in) {
    users = status->users;
    files = status->files;
  }
  Preferences& prefs = client_.prefs();
  return {usersFilesPane(users, files), ratesPane(prefs.currentUpKbps.load(), prefs.peakUp.kbps(),
                                                  prefs.currentDownKbps.load(), prefs.peakDown.kbps())};
}
