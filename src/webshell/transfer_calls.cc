/*
 * Carries out the page's transfer calls and answers each as JSON text: "{}" on success, or an
 * object with "error" otherwise. Unsharing edits a copy of the share list and hands it back to the
 * client, then saves the shares and tells the shared-folders view. Downloading looks the hash up
 * among the current search results. Changing a download passes a one-character option to the
 * download service and tells the downloads view.
 */
#include "webshell/transfer_calls.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/client.h"
#include "formats/md4_hash.h"
#include "records/file_record.h"
#include "server/search.h"
#include "server/server_link.h"
#include "share/share_list.h"
#include "webshell/internal/shell_files.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;
using shell_files::oneLine;

}  // namespace

TransferCalls::TransferCalls(Client& client, ShellViewHooks views) : client_(client), views_(std::move(views)) {}

bool TransferCalls::answers(const std::string& op) const {
  return op == "download" || op == "changeDownload" || op == "unshare";
}

std::string TransferCalls::call(const std::string& op, const json& args) {
  auto text = [&](const char* name) { return oneLine(args.value(name, std::string())); };
  if (op == "unshare") {
    const std::string path = args.value("path", std::string());
    std::vector<std::string> directories = client_.shareList().entries();
    const size_t before = directories.size();
    // Removes every entry exactly equal to the path; an unchanged size means the path was not
    // shared, so nothing is saved or announced.
    std::erase(directories, path);
    if (directories.size() == before) return dump(json{{"error", "Not a shared directory."}});
    client_.changeSharedDirectories(directories);
    client_.saveNow(Client::kSaveShares);
    if (views_.shared_folders_changed) views_.shared_folders_changed();
    return "{}";
  }
  if (op == "download") {
    MD4Hash hash;
    if (!hash.fromHex(text("hash").c_str())) return dump(json{{"error", "Not a file hash."}});
    SearchResults& results = client_.serverLink().results();
    const size_t count = results.fileCount();
    // The first result with the hash wins; a result dropped since the page drew it ends in the
    // "gone" error.
    for (size_t i = 0; i < count; ++i) {
      std::unique_ptr<FileRecord> record = results.fileAt(i);
      if (record && record->hash() == hash) {
        client_.download(std::move(record));
        return "{}";
      }
    }
    return dump(json{{"error", "That result is gone."}});
  }
  if (op == "changeDownload") {
    MD4Hash hash;
    const std::string option = text("option");
    DownloadService* downloads = client_.downloads();
    // A bad hash, an option not exactly one character long and a client without a download service
    // all give the same error as an unknown download.
    if (!hash.fromHex(text("hash").c_str()) || option.size() != 1 || !downloads) {
      return dump(json{{"error", "No such download."}});
    }
    if (!downloads->change(hash, option[0])) return dump(json{{"error", "No such download."}});
    if (views_.downloads_changed) views_.downloads_changed();
    return "{}";
  }
  return dump(json{{"error", "Unknown operation."}});
}
