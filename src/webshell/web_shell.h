// WebShell: the client's front end in the browser. It serves the skin page and its script
// on "webBind":"webPort" (loopback by default), carries every notification of the core to
// the page over one server-sent event stream, and runs what the page asks through the
// client core's operations (and, for `command`, the command interpreter, with the command's
// own output sent back to the page).
//
// Rules (see web_rules.h): the Host header must name the shell; every state-changing
// request carries the per-run token and the shell's own Origin; responses forbid framing
// and sniffing and allow no other origin. On an address other than loopback the page is
// served only to a browser logged in with the admin name and password (a session cookie,
// HttpOnly and SameSite=Strict; failed logins go through a LoginThrottle).
//
// Threads: the HTTP server's own threads serve requests; one update thread builds the
// views every kTickMs, sends each changed row once with its newest state, and sends the
// queued status lines; the notifier's calls (any thread) only record what changed, under
// lock_, and wake the update thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/user_interface.h"
#include "u9min/threads/threads.h"
#include "webshell/view_models.h"

class Client;
class EventHub;
class ShellPart;
class LoginThrottle;
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

struct WebShellOptions {
  std::string base_dir;     // skins in base_dir/ui/<skin>/, layout.dat in base_dir
  std::string bind = "127.0.0.1";
  uint16_t port = 4680;     // 0: any free port (tests)
  // The page's "Exit": stops the client (the console's stop request).
  std::function<void()> exit;
  // The pushed views' tables by view name ("dlView", ...) instead of the client's lists
  // (the benchmark's made-up rows); empty: the client's.
  std::function<ViewTable(const std::string& view)> tables;
};

class WebShell : public UserInterface {
 public:
  static constexpr int kTickMs = 250;
  static constexpr size_t kStatusBacklog = 200;   // status lines a new page is shown
  static constexpr size_t kMaxRequestBytes = 64 * 1024;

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
  const std::string& token() const { return token_; }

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
  void publishViews(unsigned views, bool everything);
  ViewTable table(unsigned view);
  std::string snapshot();  // the first events of a new stream
  std::string headerJson();  // title, panes
  void markViews(unsigned views);
  void queueEvent(const std::string& type, const std::string& json);

  bool allowedRequest(const httplib::Request& request, httplib::Response& response);
  bool loggedIn(const httplib::Request& request);
  void handleLogin(const httplib::Request& request, httplib::Response& response);
  void handlePage(const httplib::Request& request, httplib::Response& response);
  void handleCall(const httplib::Request& request, httplib::Response& response);
  void handleView(const httplib::Request& request, httplib::Response& response);
  void handleEvents(const httplib::Request& request, httplib::Response& response);
  std::string call(const std::string& op, const nlohmann::json& args);
  std::vector<std::string> runCommand(const std::string& line);
  std::string sessionCall(const std::string& op, const nlohmann::json& args);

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
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::thread server_thread_;
  // Ready once the server thread has ended (its workers joined). Set by start(), waited on
  // by stop(), both on the owner's thread.
  std::future<void> server_done_;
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
  std::string shared_text_ GUARDED_BY(lock_);
  std::deque<std::string> backlog_ GUARDED_BY(lock_);  // the latest status lines
  std::vector<std::pair<std::string, std::string>> pending_ GUARDED_BY(lock_);  // events for the next tick

  u9_mutex views_lock_;  // the update thread's tables; also taken by snapshot()
  ViewTable last_[kViewCount] GUARDED_BY(views_lock_);
  std::string last_header_ GUARDED_BY(views_lock_);

  u9_mutex login_lock_;
  std::vector<std::string> sessions_cookies_ GUARDED_BY(login_lock_);  // remote mode only
};
