// The ad pages: an ad script fetched from the ad server ("adServer") is read line by line
// into pages, which are written into the ads folder, and the name of the page to show.
//
//   {{NAME        starts a page: the file NAME.html in the ads folder receives the lines
//   ...           that follow, up to a line beginning with "}}" (or the script's end);
//   }}
//   default       (outside pages) selects def.html;
//   OTHER         (outside pages) selects the page OTHER (OTHER.html unless it ends so).
//
// A name from the script is one plain entry of the ads folder (safeFileName), never a path.
// The script is at most kMaxScriptBytes; a page beyond kMaxPages or kMaxPageBytes is left
// out. A fetch that fails (no answer, not 200, too large, not read) leaves the pages and the
// selection as they were; a script without a selection line keeps the selection too.
//
// Threads: AdPages is a Task; its thread waits for a request (refresh(), from any thread)
// and fetches then. selected() and the callback's readers on any thread; lock_ guards the
// selection and the request flag.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/task.h"
#include "u9min/threads/threads.h"

namespace httplib {
class Client;
}

struct AdScript {
  struct Page {
    std::string file;     // the file name in the ads folder ("NAME.html", made safe)
    std::string content;  // its lines, each ended by "\n"
  };
  std::vector<Page> pages;  // in script order, one per file name (the last one wins)
  std::string selected;     // the file name of the page to show; empty: none named
};

// The script's pages and selection. Pure: nothing is written.
AdScript parseAdScript(std::string_view text);

class AdPages : public Task {
 public:
  static constexpr size_t kMaxScriptBytes = size_t(1) << 20;
  static constexpr size_t kMaxPages = 64;
  static constexpr size_t kMaxPageBytes = 256 * 1024;
  static constexpr int kConnectTimeoutSecs = 5;
  static constexpr int kReadTimeoutSecs = 10;
  // A fetch that has not ended after this long is given up (a server that trickles).
  static constexpr int kFetchLimitSecs = 60;
  static constexpr const char* kScriptPath = "/sda/adscript.txt";

  // `server` gives the ad server's address ("http://HOST:PORT", empty: no ads) at each
  // fetch; `changed` is called on the task's thread after a fetch that was taken in.
  AdPages(std::string ads_dir, std::function<std::string()> server, std::function<void()> changed);
  ~AdPages() override;

  // Asks for a fetch; the task's thread does it as soon as it is free. Any thread.
  void refresh() EXCLUDES(lock_);
  // The file name of the page to show in the ads folder, or "" (none yet).
  std::string selected() const EXCLUDES(lock_);
  const std::string& folder() const { return ads_dir_; }
  // Writes the script's pages into the ads folder, takes its selection and removes the pages
  // of earlier scripts that this one no longer names (the page shown stays). False when the
  // folder cannot be made; a page that cannot be written is left out. Also for tests.
  bool apply(const AdScript& script) EXCLUDES(lock_);
  // The number of fetches ended (taken in or failed): the page tells an older state from a
  // newer one by it, and tests wait on it. Counted after selected() has changed.
  size_t fetches() const EXCLUDES(lock_);

  // "http://HOST[:PORT]" with nothing after it but an optional "/": the addresses the
  // fetch can use. Anything else is refused when the setting is made.
  static bool usableAddress(const std::string& address);

 protected:
  void run() override;
  void wake() override;

 private:
  // The script's text, or nothing when the fetch failed.
  std::optional<std::string> fetch(const std::string& address);

  void prune(const AdScript& script, const std::string& selected);

  const std::string ads_dir_;
  const std::function<std::string()> server_;
  const std::function<void()> changed_;

  mutable u9_mutex lock_;
  std::condition_variable_any wake_;  // with lock_: a request, or stop
  bool requested_ GUARDED_BY(lock_) = false;
  std::string selected_ GUARDED_BY(lock_);
  size_t fetches_ GUARDED_BY(lock_) = 0;
  // The fetch in progress, so that stop() can cut it short.
  httplib::Client* current_ GUARDED_BY(lock_) = nullptr;
};
