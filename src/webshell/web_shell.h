// WebShell: the client's front end in the browser. It serves the skin page and its script
// on "webBind":"webPort" (loopback by default), carries every notification of the core to
// the page over one server-sent event stream, and runs what the page asks through the
// client core's operations (and, for `command`, the command interpreter, with the command's
// own output sent back to the page).
//
// Who may use it (see page_access.h, web_rules.h): loopback is not the owner, so every
// request that reads or changes anything needs a session of this run (an HttpOnly,
// SameSite=Strict cookie that a one-time launch address gives, or a password login when the
// page is on another address) or the run's secret as a header; a browser without one gets a
// page that says how to open the client's page, never its state. The Host header must name
// the shell; every state-changing request of a page also carries the per-run token and the
// shell's own Origin; responses forbid framing and sniffing and allow no other origin.
// Password logins share the client's LoginThrottle with the remote-control door: an attempt
// that comes too soon is held and answered when due.
//
// Files (owner-only, mode 0600, in the base directory): kSecretFile, the run's secret while
// the shell serves; kLaunchFile, a page that sends the browser on to a fresh launch address.
//
// Threads: the HTTP server's I/O thread runs front() (the access rules, cheap and never
// blocking) and writes the event streams; its workers run handle() (views, calls, files);
// one update thread builds the views every kTickMs, sends each changed row once with its
// newest state, and sends the queued status lines; the notifier's calls (any thread) only
// record what changed, under lock_, and wake the update thread. A new stream (openStream(),
// on a worker) and a batch of the update thread are ordered by views_lock_: the stream
// joins between two batches with the state the last batch left (last_), so that no older
// change can reach it after its first state. Lock order: views_lock_, then lock_, then the
// hub's; the core's list locks are taken under views_lock_ only to build a table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/user_interface.h"
#include "u9min/threads/threads.h"
#include "webshell/event_hub.h"
#include "webshell/http_server.h"
#include "webshell/page_access.h"
#include "webshell/view_models.h"

class Client;
class EventHub;
class ShellPart;

struct WebShellOptions {
  std::string base_dir;     // skins in base_dir/ui/<skin>/, layout.dat in base_dir
  std::string bind = "127.0.0.1";
  uint16_t port = 4680;     // 0: any free port (tests)
  // The page's "Exit": stops the client (the console's stop request).
  std::function<void()> exit;
  // The pushed views' tables by view name ("dlView", ...) instead of the client's lists
  // (the benchmark's made-up rows); empty: the client's.
  std::function<ViewTable(const std::string& view)> tables;
  // Further names the Host header may give (a name the owner uses for this machine).
  std::vector<std::string> hosts;
  std::chrono::milliseconds session_lifetime = PageAccess::kDefaultSessionLifetime;
  HttpServer::Limits limits;
};

class WebShell : public UserInterface {
 public:
  static constexpr int kTickMs = 250;
  static constexpr size_t kStatusBacklog = 200;   // status lines a new page is shown
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  static constexpr const char* kSecretFile = "page-secret";
  static constexpr const char* kLaunchFile = "page-open.html";
  static constexpr const char* kSecretHeader = "X-Tnd4-Secret";

  WebShell(Client& client, WebShellOptions options);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Listens and starts serving; false (with a status message) when the address cannot be
  // bound. Registers with the client as a front end.
  bool start();
  void stop();
  uint16_t port() const { return port_.load(); }
  // "http://HOST:PORT/" of the page.
  std::string url() const;
  // Every address the page answers on, as "http://HOST:PORT/" (the machine's own addresses
  // when it listens on all of them).
  std::vector<std::string> addresses() const;
  const std::string& token() const { return token_; }
  // The run's secret (also in kSecretFile while the shell serves).
  const std::string& secret() const { return access_.secret(); }
  // A fresh one-time launch address: opened once, within PageAccess::kLaunchLifetime, it
  // gives that browser a session.
  std::string launchUrl();
  // Writes kLaunchFile with a fresh launch address and returns its path; "" with the reason
  // in `error` when it cannot be written.
  std::string writeLaunchFile(std::string& error);
  // The session cookie's name: one per port, so that two clients of one machine keep theirs.
  std::string cookieName() const;
  // Connections the HTTP server holds now (the benchmark's count).
  size_t connections() const { return server_ ? server_->connections() : 0; }

  // ---- UserInterface ----
  void statusMessage(const std::string& text, StatusKind kind) override;
  void connected(const std::string& server_name) override;
  void disconnected() override;
  void serverCounts(uint32_t users, uint32_t files) override;
  void searchExtended(const std::string& server_name) override;
  void searchRefresh() override;
  void searchItem(size_t index, bool flag) override;
  void downloadAdded() override;
  void downloadRemoved() override;
  void downloadsRefresh() override;
  void uploadAdded() override;
  void uploadChanged() override;
  void uploadRemoved() override;
  void sharedFilesText(const std::string& text) override;
  void friendsRefresh() override;
  void peerMessage(uint32_t session, const std::string& text) override;
  void peerState(uint32_t session) override;
  void peerFilesRefresh() override;
  void adRefresh() override;

 private:
  enum View : unsigned {
    kDownloads, kUploads, kServers, kResults, kSharedFiles, kSharedFolders, kCollections, kFriends,
    kFriendFiles, kViewCount
  };
  struct Layout;

  void routes();
  void updateLoop();
  // Builds the views marked (or all), and publishes the rows that changed.
  void publishViews(unsigned views, bool everything) REQUIRES(views_lock_);
  ViewTable table(unsigned view);
  // A new event stream whose first events are the state so far; null once the shell stops.
  std::shared_ptr<EventHub::Subscriber> openStream();
  std::string headerJson();  // title, panes
  // Reads the connection the core already has (a login before the shell listened).
  void takeLinkState();
  // The shared views are marked changed when the hasher added or dropped files or moved to
  // another file since they were built: it tells the core nothing of either.
  void watchSharedFiles(std::chrono::steady_clock::time_point now) REQUIRES(views_lock_);
  void markViews(unsigned views);
  void queueEvent(const std::string& type, const std::string& json);

  bool remote() const;  // the page is on an address other than loopback
  std::string credentials() const;  // the admin name and password, as a login ties to them
  std::string sessionCookie(const std::string& value) const;
  HttpServer::Decision front(const HttpRequest& request, HttpResponse& response);
  HttpServer::Decision handleLogin(const HttpRequest& request, HttpResponse& response);
  void handleOpen(const HttpRequest& request, HttpResponse& response);
  void handle(const HttpRequest& request, HttpResponse& response);
  void handleFile(const HttpRequest& request, HttpResponse& response);
  void handleHello(HttpResponse& response);
  // The page of `skin` (the shell's own for "Default" without a folder of its own).
  void handlePage(HttpResponse& response, const std::string& skin);
  void handleCall(const HttpRequest& request, HttpResponse& response);
  void handleView(const HttpRequest& request, HttpResponse& response);
  void handleEvents(HttpResponse& response);
  bool writeSecretFile();
  std::string call(const std::string& op, const nlohmann::json& args);
  std::vector<std::string> runCommand(const std::string& line);

  std::string readLayoutSkin();
  bool saveLayout(const nlohmann::json& panes, const std::string& skin);
  std::vector<std::string> skins();

  Client& client_;
  WebShellOptions options_;
  const std::string token_;
  ViewModels views_;
  std::unique_ptr<EventHub> hub_;
  // depends-on: after hub_, which they publish to; destroyed before it.
  std::vector<std::unique_ptr<ShellPart>> parts_;
  PageAccess access_;
  // depends-on: after hub_ (its streams) and parts_ (its handlers); stopped first.
  std::unique_ptr<HttpServer> server_;
  std::thread update_thread_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> running_{false};
  std::vector<std::string> host_names_;  // what the Host header may name

  u9_mutex lock_;
  std::condition_variable_any wake_;  // with lock_: a view changed, or stop
  unsigned dirty_ GUARDED_BY(lock_) = 0;  // bit per View
  bool stopping_ GUARDED_BY(lock_) = false;
  bool ever_connected_ GUARDED_BY(lock_) = false;
  bool connected_ GUARDED_BY(lock_) = false;
  std::string server_name_ GUARDED_BY(lock_);
  uint32_t users_ GUARDED_BY(lock_) = 0;
  uint32_t files_ GUARDED_BY(lock_) = 0;
  // A connection notification came since start(): the core's own state is no newer.
  bool link_heard_ GUARDED_BY(lock_) = false;
  bool counts_heard_ GUARDED_BY(lock_) = false;
  std::string shared_text_ GUARDED_BY(lock_);
  std::deque<std::string> backlog_ GUARDED_BY(lock_);  // the latest status lines
  std::vector<std::pair<std::string, std::string>> pending_ GUARDED_BY(lock_);  // events for the next tick

  // Held by the update thread for a whole batch and by openStream(): the publishers' order.
  u9_mutex views_lock_;
  ViewTable last_[kViewCount] GUARDED_BY(views_lock_);  // what every open stream shows
  std::string last_header_ GUARDED_BY(views_lock_);
  // The shared files as last seen by watchSharedFiles(): a fingerprint of their hashes,
  // and the hasher's file then.
  uint64_t shared_seen_ GUARDED_BY(views_lock_) = 0;
  std::string hashing_seen_ GUARDED_BY(views_lock_);
  std::chrono::steady_clock::time_point shared_built_ GUARDED_BY(views_lock_);
};
