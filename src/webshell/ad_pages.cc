/*
 * Turns a fetched ad script into page files in the ads folder and keeps the name of the page to
 * show. parseAdScript reads the text into an AdScript without touching the disk; apply writes each
 * page, takes the selection under lock_ and then prunes pages that earlier scripts left behind.
 * The task's run() waits on wake_ until refresh() sets requested_ or a stop arrives, asks server_
 * for the address, fetches, applies, counts the fetch and only then calls changed_. fetch
 * publishes its httplib client in current_ so that wake() can cut a fetch short.
 */
#include "webshell/ad_pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "u9min/file/atomic_file.h"
#include "u9min/file/safe_name.h"
#include "u9min/file/stream.h"

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The file of a page named by the script: one plain entry of the ads folder, or "" when
// the name is too long to be one.
std::string pageFile(std::string_view name) {
  std::string file(name);
  // Example: "{{promo" gives "promo.html", while "a.html" keeps its name unchanged.
  if (!endsWith(file, ".html")) file += ".html";
  // The length is checked again at the end because the '_' inserted below adds one byte to a name
  // that may already be at the limit.
  if (file.size() > kMaxStoredNameBytes) return "";
  file = safeFileName(file);
  // A name the shell would never serve (hidden, or "." and ".." made plain) gets a leading '_'.
  if (!file.empty() && file.front() == '.') file.insert(0, "_");
  if (file.size() > kMaxStoredNameBytes) return "";
  return file;
}

// Entries of the ads folder looked at per pruning: the folder holds what the scripts wrote.
constexpr size_t kMaxPrunedEntries = 4096;

}  // namespace

AdScript parseAdScript(std::string_view text) {
  AdScript script;
  std::map<std::string, size_t> index;  // file name -> position in script.pages
  std::vector<bool> too_large;          // by position: the page passed kMaxPageBytes
  bool in_page = false;                 // between "{{" and "}}"
  // SIZE_MAX marks a block with no slot (a bad name or beyond kMaxPages), whose lines are read and
  // dropped.
  size_t page = SIZE_MAX;               // the page receiving the lines; SIZE_MAX: none kept
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // After the last line `at` may pass text.size() by one, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (in_page) {
      // Any line beginning with "}}" closes the page whatever follows it; a script that ends
      // inside a page keeps the lines gathered so far.
      if (line.rfind("}}", 0) == 0) {
        in_page = false;
      } else if (page != SIZE_MAX && !too_large[page]) {
        std::string& content = script.pages[page].content;
        // The +1 counts the '\n'. Once over the limit the page is only marked, later lines are
        // ignored, and the page is dropped whole after the loop.
        if (content.size() + line.size() + 1 > AdPages::kMaxPageBytes) {
          too_large[page] = true;
        } else {
          content.append(line);
          content += '\n';
        }
      }
      continue;
    }
    // "{{" only opens a page outside one; inside a page such a line is ordinary content.
    if (line.rfind("{{", 0) == 0) {
      in_page = true;
      page = SIZE_MAX;
      const std::string file = pageFile(line.substr(2));
      if (file.empty()) continue;
      // A repeated name reuses its first slot and starts over, so the last block's content wins at
      // the first block's position.
      if (auto found = index.find(file); found != index.end()) {
        page = found->second;
        script.pages[page].content.clear();
        too_large[page] = false;
      } else if (script.pages.size() < AdPages::kMaxPages) {
        page = script.pages.size();
        index[file] = page;
        script.pages.push_back({file, {}});
        too_large.push_back(false);
      }
      continue;
    }
    if (line.empty()) continue;
    // "default" is taken literally as def.html rather than passing through pageFile.
    if (line == "default") {
      script.selected = "def.html";
    } else if (const std::string file = pageFile(line); !file.empty()) {
      script.selected = file;
    }
  }
  // A page too large is left out whole rather than written cut.
  std::vector<AdScript::Page> kept;
  // Filtered only after the loop because a repeated block clears too_large, so the final state of
  // each page decides.
  for (size_t i = 0; i < script.pages.size(); ++i) {
    if (!too_large[i]) kept.push_back(std::move(script.pages[i]));
  }
  script.pages = std::move(kept);
  return script;
}

AdPages::AdPages(std::string ads_dir, std::function<std::string()> server, std::function<void()> changed)
    : ads_dir_(std::move(ads_dir)), server_(std::move(server)), changed_(std::move(changed)) {}

AdPages::~AdPages() { stop(); }

// Several refresh() calls before the thread wakes collapse into one fetch, since they only set the
// same flag.
void AdPages::refresh() {
  {
    u9_lock_guard hold(lock_);
    requested_ = true;
  }
  wake_.notify_all();
}

std::string AdPages::selected() const {
  u9_lock_guard hold(lock_);
  return selected_;
}

size_t AdPages::fetches() const {
  u9_lock_guard hold(lock_);
  return fetches_;
}

bool AdPages::usableAddress(const std::string& address) {
  static constexpr std::string_view kScheme = "http://";
  if (address.rfind(kScheme, 0) != 0) return false;
  std::string_view rest = std::string_view(address).substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 255) return false;
  // The last ':' splits off the port, so a host containing a further ':' fails the character check
  // below.
  size_t colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    // At most five digits keeps value within unsigned before the 65535 check.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

bool AdPages::apply(const AdScript& script) {
  // The folder is made owner-only; an existing entry counts only when lstat shows a directory
  // itself, not a link to one.
  if (::mkdir(ads_dir_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(ads_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const AdScript::Page& page : script.pages) {
    // The result of saveFileAtomically is not checked, so a page that fails to write is skipped
    // and the others still go out.
    saveFileAtomically(ads_dir_ + "/" + page.file, [&](u9_stream& out) {
      // An empty page still produces an empty file.
      if (page.content.empty()) return true;
      return out.write(page.content.data(), uint32_t(page.content.size())) == page.content.size();
    });
  }
  std::string selected;
  {
    u9_lock_guard hold(lock_);
    // An empty selection keeps the previous one; the name is copied out so prune runs without
    // holding lock_.
    if (!script.selected.empty()) selected_ = script.selected;
    selected = selected_;
  }
  prune(script, selected);
  return true;
}

void AdPages::prune(const AdScript& script, const std::string& selected) {
  // The pages of this script and the one shown stay; the pages that earlier scripts wrote
  // and this one no longer names go, so that the folder holds one script's pages at most.
  DIR* dir = ::opendir(ads_dir_.c_str());
  if (!dir) return;
  const int fd = ::dirfd(dir);
  std::vector<std::string> gone;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // At most kMaxPrunedEntries entries, "." and ".." included, are looked at; any beyond are left
    // for a later pruning.
    if (++seen > kMaxPrunedEntries) break;
    const std::string name = entry->d_name;
    // The selected file stays even when this script does not write it.
    if (!endsWith(name, ".html") || name == selected) continue;
    const bool named = std::any_of(script.pages.begin(), script.pages.end(), [&](const AdScript::Page& p) { return p.file == name; });
    struct stat st {};
    // Plain files only, never through a link: whatever else is there is not the script's.
    if (!named && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) gone.push_back(name);
  }
  // Names are gathered first and removed only after the listing ends, so readdir never walks a
  // folder that is changing under it.
  for (const std::string& name : gone) ::unlinkat(fd, name.c_str(), 0);
  ::closedir(dir);
}

void AdPages::run() {
  {
    u9_unique_lock hold(lock_);
    // The predicate is checked again after every wakeup, so a spurious wakeup just waits again.
    wake_.wait(hold, [&]() REQUIRES(lock_) { return requested_ || stopRequested(); });
    // A stop wins over a pending request.
    if (stopRequested()) return;
    // Cleared before the fetch, so a refresh() arriving during it causes one more fetch
    // afterwards.
    requested_ = false;
  }
  // An empty or unusable address skips the network but still counts below as a fetch ended.
  const std::string address = server_ ? server_() : std::string();
  std::optional<std::string> text;
  if (usableAddress(address)) text = fetch(address);
  bool taken = false;
  if (text) taken = apply(parseAdScript(*text));
  {
    u9_lock_guard hold(lock_);
    // Counted after apply has set selected_, so a reader that sees the new count also sees the new
    // selection.
    ++fetches_;
  }
  if (taken && changed_) changed_();
}

void AdPages::wake() {
  u9_lock_guard hold(lock_);
  // current_ is set and cleared by fetch under this same lock, and cleared before its client goes
  // out of scope.
  if (current_) current_->stop();
  wake_.notify_all();
}

std::optional<std::string> AdPages::fetch(const std::string& address) {
  std::string base = address;
  if (!base.empty() && base.back() == '/') base.pop_back();
  httplib::Client client(base);
  if (!client.is_valid()) return std::nullopt;
  client.set_connection_timeout(kConnectTimeoutSecs, 0);
  client.set_read_timeout(kReadTimeoutSecs, 0);
  client.set_write_timeout(kReadTimeoutSecs, 0);
  // Redirects are not followed, so only the configured server answers.
  client.set_follow_location(false);
  {
    u9_lock_guard hold(lock_);
    // Checked under lock_ before current_ is set: a stop that came earlier is seen here, and one
    // that comes later finds current_ to stop.
    if (stopRequested()) return std::nullopt;
    current_ = &client;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFetchLimitSecs);
  std::string body;
  bool too_large = false;
  const httplib::Headers headers{{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  httplib::Result result = client.Get(
      kScriptPath, headers,
      [&](const httplib::Response& response) {
        // A length announced beyond the limit is refused before anything is read.
        const std::string length = response.get_header_value("Content-Length");
        // More than nine digits is refused outright, which keeps strtoul's result in range;
        // "2000000" is refused too, being above kMaxScriptBytes (1048576).
        if (length.size() > 9 || (!length.empty() && std::strtoul(length.c_str(), nullptr, 10) > kMaxScriptBytes)) {
          too_large = true;
          return false;
        }
        // A status other than 200 ends the request before the body is read.
        return response.status == 200;
      },
      [&](const char* data, size_t count) {
        // The real byte count is also capped, for a missing or wrong Content-Length.
        if (body.size() + count > kMaxScriptBytes) {
          too_large = true;
          return false;
        }
        body.append(data, count);
        // Returning false cancels the read, so a stop or the deadline ends a server that sends
        // slowly.
        return !stopRequested() && std::chrono::steady_clock::now() < deadline;
      });
  {
    u9_lock_guard hold(lock_);
    current_ = nullptr;
  }
  // A read cancelled by either callback comes back as an error result, so it is refused here with
  // the rest.
  if (!result || result->status != 200 || too_large || stopRequested()) return std::nullopt;
  return body;
}
