// The web shell's serving: start and stop, the access rules (front), the routes (handle),
// the password login, the launch address and the owner-only files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/client.h"
#include "core/login_throttle.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "webshell/event_hub.h"
#include "webshell/internal/shell_files.h"
#include "webshell/shell_assets.h"
#include "webshell/shell_part.h"
#include "webshell/view_changes.h"
#include "webshell/web_rules.h"
#include "webshell/web_shell.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;
using shell_files::readLayoutFile;
using std::chrono::milliseconds;

constexpr const char* kCookiePrefix = "tnd4_session_";
// Ports after a taken web port that are tried in turn.
constexpr int kPortsTried = 20;
constexpr const char* kReasonMarker = "<!--reason-->";
// A held login is looked at again no sooner than this, even when the throttle says now.
constexpr milliseconds kLeastHold{20};

// What the browser sees after a launch address: its session cookie is set, and a navigation
// of the page's own (so that the SameSite=Strict cookie goes with it) takes it to the page.
constexpr const char* kOpeningPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
    "<title>Trellisnode</title></head><body><p>Opening the Trellisnode page&hellip; <a href=\"/\">Continue</a></p>"
    "</body></html>\n";

// A file of the skins' folder `ui_dir`, at `relative` (already a safe path, skinFilePath):
// each folder on the way and the file itself are opened without following a link, so that
// a link inside a skin never leads out of the folder; only a regular file of at most
// `max_bytes` is read.
bool readSkinFile(const std::string& ui_dir, const std::string& relative, std::string& out,
                  size_t max_bytes = shell_files::kMaxSkinFileBytes) {
  int dir = ::open(ui_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(dir, part.c_str(), flags);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
    if (last) break;
    start = slash + 1;
  }
  struct stat st {};
  bool ok = ::fstat(dir, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= max_bytes;
  if (ok) {
    out.assign(size_t(st.st_size), '\0');
    size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = ::read(dir, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += size_t(n);
    }
  }
  ::close(dir);
  return ok;
}

// A safe name (skinFilePath) as one segment of a URL path.
std::string percentEncodePath(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The IPv4 addresses of the machine's interfaces that are up.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
  }
  freeifaddrs(list);
  return found;
}

// Writes `text` to `path` readable by the owner only, through a new file renamed over it, so
// that no reader ever sees a part of it nor a moment when others may read it.
bool writeOwnerOnlyFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

void setDefaultHeaders(HttpResponse& response) {
  response.setHeader("Content-Security-Policy", shell_files::shellPolicy({}));
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("Cache-Control", "no-store");
}

std::string howToOpenPage(const std::string& reason) {
  std::string page = shellAsset("how-to-open.html");
  const size_t at = page.find(kReasonMarker);
  if (at != std::string::npos) page.replace(at, std::strlen(kReasonMarker), reason.empty() ? "" : "<p><strong>" + reason + "</strong></p>");
  return page;
}

bool isGet(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

}  // namespace

WebShell::WebShell(Client& client, WebShellOptions options)
    : client_(client),
      options_(std::move(options)),
      token_(randomToken()),
      views_(client),
      hub_(std::make_unique<EventHub>()),
      parts_(makeShellParts(
          client, options_.base_dir,
          [this](const std::string& type, const std::string& text) { hub_->publish(type, text); },
          ShellViewHooks{.shared_files_changed = [this] { markViews(1u << kSharedFiles); },
                         .shared_folders_changed = [this] { markViews(1u << kSharedFolders | 1u << kSharedFiles); },
                         .downloads_changed = [this] { markViews(1u << kDownloads); },
                         .browsing =
                             [this](const ClientRecord& peer) {
                               views_.setBrowsed(peer);
                               markViews(1u << kFriendFiles);
                             }})),
      access_(options_.session_lifetime) {
  if (options_.bind.empty()) options_.bind = "127.0.0.1";
  options_.limits.max_body_bytes = kMaxRequestBytes;
  host_names_ = {options_.bind};
  if (options_.bind == "127.0.0.1" || options_.bind == "0.0.0.0") {
    host_names_ = {"127.0.0.1", "localhost"};
  }
  if (options_.bind == "0.0.0.0") {
    for (const std::string& address : interfaceAddresses()) {
      if (std::find(host_names_.begin(), host_names_.end(), address) == host_names_.end()) host_names_.push_back(address);
    }
  }
  for (const std::string& name : options_.hosts) {
    if (!name.empty()) host_names_.push_back(name);
  }
  server_ = std::make_unique<HttpServer>(
      options_.limits, [this](const HttpRequest& q, HttpResponse& r) { return front(q, r); },
      [this](const HttpRequest& q, HttpResponse& r) { handle(q, r); });
  hub_->setWake([server = server_.get()] { server->wake(); });
}

WebShell::~WebShell() { stop(); }

// Any address but the default stands for one that others reach (tests use another loopback
// address for a network one): there, a password login is offered too.
bool WebShell::remote() const { return options_.bind != "127.0.0.1"; }

std::string WebShell::url() const {
  return "http://" + (options_.bind == "0.0.0.0" ? std::string("127.0.0.1") : options_.bind) + ":" +
         std::to_string(port()) + "/";
}

std::vector<std::string> WebShell::addresses() const {
  if (options_.bind != "0.0.0.0") return {url()};
  std::vector<std::string> all;
  for (const std::string& name : host_names_) {
    in_addr a{};
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) all.push_back("http://" + name + ":" + std::to_string(port()) + "/");
  }
  return all;
}

std::string WebShell::cookieName() const { return kCookiePrefix + std::to_string(port()); }

// The Set-Cookie value that gives a browser the session `value` for the session's lifetime.
std::string WebShell::sessionCookie(const std::string& value) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.session_lifetime).count();
  return cookieName() + "=" + value + "; Max-Age=" + std::to_string(seconds) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string WebShell::credentials() const {
  Preferences& prefs = client_.prefs();
  return loginCredentials(prefs.adminName(), prefs.adminPass());
}

std::string WebShell::launchUrl() { return url() + "open?code=" + access_.newLaunchCode(); }

std::string WebShell::writeLaunchFile(std::string& error) {
  if (options_.base_dir.empty()) {
    error = "the client has no directory";
    return {};
  }
  const std::string target = launchUrl();
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\"><title>Opening Trellisnode</title></head>\n"
      "<body><p>Opening the Trellisnode page&hellip; If nothing happens, <a href=\"" + target +
      "\">open it here</a>.</p></body></html>\n";
  const std::string path = options_.base_dir + "/" + kLaunchFile;
  if (!writeOwnerOnlyFile(path, page, error)) return {};
  return path;
}

bool WebShell::writeSecretFile() {
  if (options_.base_dir.empty()) return true;
  std::string error;
  const std::string path = options_.base_dir + "/" + kSecretFile;
  if (writeOwnerOnlyFile(path, access_.secret() + "\n", error)) return true;
  messageSink().print("Web shell: can't write %s: %s", path.c_str(), error.c_str());
  return false;
}

bool WebShell::start() {
  std::string error;
  int error_number = 0;
  // A port another program (often another client's page) holds is never the page's: the
  // next free one of the few after it is taken instead, and said, so that the address
  // printed is this client's.
  uint16_t port = options_.port;
  bool listening = server_->listen(options_.bind, port, error, &error_number);
  for (int tried = 1; !listening && error_number == EADDRINUSE && options_.port != 0 && tried <= kPortsTried &&
                      options_.port + tried <= 65535;
       ++tried) {
    port = uint16_t(options_.port + tried);
    listening = server_->listen(options_.bind, port, error, &error_number);
  }
  if (!listening) {
    messageSink().print("Web shell: can't listen on %s:%u: %s", options_.bind.c_str(), unsigned(port), error.c_str());
    return false;
  }
  if (server_->port() != options_.port && options_.port != 0) {
    messageSink().print("The page's port %u is taken by another program; the page is on port %u.",
                        unsigned(options_.port), unsigned(server_->port()));
  }
  port_.store(server_->port());
  writeSecretFile();
  {
    u9_lock_guard hold(lock_);
    stopping_ = false;
    dirty_ = (1u << kViewCount) - 1;
  }
  running_.store(true);
  server_->start();
  update_thread_ = std::thread([this] { updateLoop(); });
  client_.addInterface(this);
  takeLinkState();
  return true;
}

void WebShell::stop() {
  if (!running_.exchange(false)) return;
  client_.removeInterface(this);
  {
    u9_lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  hub_->close();
  server_->stop();
  if (update_thread_.joinable()) update_thread_.join();
  if (!options_.base_dir.empty()) {
    // The secret of a run that has ended opens nothing; the files go with it.
    ::unlink((options_.base_dir + "/" + kSecretFile).c_str());
    ::unlink((options_.base_dir + "/" + kLaunchFile).c_str());
  }
}

// ---- the access rules: on the server's I/O thread, never blocking ----

HttpServer::Decision WebShell::front(const HttpRequest& request, HttpResponse& response) {
  setDefaultHeaders(response);
  if (!hostAllowed(request.header("Host"), host_names_, port())) {
    response.status = 421;
    response.setContent("This address does not name the Trellisnode shell.\n", "text/plain; charset=utf-8");
    return {};
  }
  if (request.path == "/open" && isGet(request)) {
    handleOpen(request, response);
    return {};
  }
  if (request.path == "/login" && request.method == "POST") return handleLogin(request, response);
  const bool by_secret = access_.isSecret(request.header(kSecretHeader));
  const bool in_session =
      by_secret || access_.validSession(cookieValue(request.header("Cookie"), cookieName()), credentials());
  if (!in_session) {
    if (isGet(request) && request.path == "/") {
      response.setContent(remote() ? shellAsset("login.html") : howToOpenPage(""), "text/html; charset=utf-8");
      if (!remote()) response.status = 401;
    } else if (isGet(request) && request.path == "/shell/shell.css") {
      // The style of the login and how-to pages: the shell's own, never a skin's file.
      response.setContent(shellAsset("shell.css"), "text/css; charset=utf-8");
    } else {
      response.status = 401;
      response.setContent("Open the page from the client: run trellisnode --open.\n", "text/plain; charset=utf-8");
    }
    return {};
  }
  if (request.method == "POST" && !by_secret) {
    if (!originAllowed(request.header("Origin"), request.header("Host")) ||
        !sameSecret(request.header("X-Tnd4-Token"), token_)) {
      response.status = 403;
      response.setContent("Refused: not from the shell's own page.\n", "text/plain; charset=utf-8");
      return {};
    }
  } else if (!isGet(request) && request.method != "POST") {
    response.status = 405;
    response.setContent("Not a method of the shell.\n", "text/plain; charset=utf-8");
    return {};
  }
  return {HttpServer::Decision::kToWorker, {}};
}

void WebShell::handleOpen(const HttpRequest& request, HttpResponse& response) {
  std::optional<std::string> session = access_.useLaunchCode(request.param("code"));
  if (!session) {
    response.status = 403;
    response.setContent(howToOpenPage("This opening address was used already or is too old."), "text/html; charset=utf-8");
    return;
  }
  response.setHeader("Set-Cookie", sessionCookie(*session));
  response.setContent(kOpeningPage, "text/html; charset=utf-8");
}

HttpServer::Decision WebShell::handleLogin(const HttpRequest& request, HttpResponse& response) {
  if (!remote()) {
    response.redirect("/");
    return {};
  }
  LoginThrottle& throttle = client_.loginThrottle();
  const uint32_t ip = request.remote_ip;
  if (!throttle.admits(ip)) {
    // Held, not refused: the attempt is looked at when its address and the door may try again.
    const milliseconds left = std::max(throttle.waitLeft(ip), kLeastHold);
    return {HttpServer::Decision::kHold, HttpServer::Clock::now() + left};
  }
  // Counted before it is compared: attempts that come together cannot all pass as first tries.
  throttle.failed(ip);
  Preferences& prefs = client_.prefs();
  const std::string admin_name = prefs.adminName();
  const std::string admin_pass = prefs.adminPass();
  const bool name_ok = sameSecret(request.param("name"), admin_name);
  const bool pass_ok = sameSecret(request.param("pass"), admin_pass);
  if (admin_name.empty() || admin_pass.empty() || !(name_ok & pass_ok)) {
    response.status = 403;
    response.setContent("Invalid name and pass\n", "text/plain; charset=utf-8");
    return {};
  }
  throttle.succeeded(ip);
  const std::string session = access_.newLoginSession(loginCredentials(admin_name, admin_pass));
  response.setHeader("Set-Cookie", sessionCookie(session));
  response.redirect("/");
  return {};
}

// ---- the routes: on the server's workers, for a request that passed front() ----

void WebShell::handle(const HttpRequest& request, HttpResponse& response) {
  setDefaultHeaders(response);
  const std::string& path = request.path;
  if (request.method == "POST") {
    if (path == "/api/call") return handleCall(request, response);
    if (path == "/api/view") return handleView(request, response);
    if (path == "/api/launch") {
      response.setContent(dump(json{{"url", launchUrl()}}), "application/json");
      return;
    }
  } else {
    if (path == "/") {
      // A skin of the base directory is served from its own folder, so that the links of
      // its page (its style, pictures and scripts) are relative to it.
      const std::string skin = readLayoutSkin();
      if (skin != "Default") return response.redirect("/ui/" + percentEncodePath(skin) + "/");
      return handlePage(response, skin);
    }
    if (path.size() > 5 && path.rfind("/ui/", 0) == 0 && path.back() == '/' &&
        path.find('/', 4) == path.size() - 1) {
      // Only the chosen skin's page: a page reloaded after another skin was chosen goes on
      // to that one.
      const std::string skin = path.substr(4, path.size() - 5);
      if (skin != readLayoutSkin()) return response.redirect("/");
      return handlePage(response, skin);
    }
    if (path == "/api/hello") return handleHello(response);
    if (path == "/events") return handleEvents(response);
    return handleFile(request, response);
  }
  response.status = 404;
  response.setContent("Not found.\n", "text/plain; charset=utf-8");
}

void WebShell::handleFile(const HttpRequest& request, HttpResponse& response) {
  const std::string& path = request.path;
  auto notFound = [&] {
    response.status = 404;
    response.setContent("Not found.\n", "text/plain; charset=utf-8");
  };
  if (path.rfind("/shell/", 0) == 0) {
    const std::string name = path.substr(7);
    if (!skinFilePath(name) || name.find('/') != std::string::npos) return notFound();
    std::string body;
    if (!readSkinFile(options_.base_dir + "/ui", "Default/" + name, body)) body = shellAsset(name);
    // The shell's script carries the views that plug into it ("*-view.js"), so that every
    // skin that loads the script has them all.
    if (name == "shell.js") {
      for (const std::string& part : shellAssetNames()) {
        if (part.size() > 8 && part.compare(part.size() - 8, 8, "-view.js") == 0) body += "\n" + shellAsset(part);
      }
    }
    if (body.empty()) return notFound();
    return response.setContent(std::move(body), contentTypeOf(name));
  }
  if (path.rfind("/ui/", 0) == 0) {
    std::optional<std::string> file = skinFilePath(path.substr(4));
    std::string body;
    if (!file || !readSkinFile(options_.base_dir + "/ui", *file, body)) return notFound();
    return response.setContent(std::move(body), contentTypeOf(*file));
  }
  // The documents that parts serve themselves (framed pages with their own policy).
  for (const auto& part : parts_) {
    const std::string prefix = "/" + part->prefix() + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::optional<ShellPart::Document> document = part->document(path.substr(prefix.size()));
    if (!document) return notFound();
    for (const auto& [name, value] : document->headers) response.setHeader(name, value);
    return response.setContent(std::move(document->body), document->type);
  }
  notFound();
}

void WebShell::handleHello(HttpResponse& response) {
  json panes = readLayoutFile(options_.base_dir + "/layout.dat").value("panes", json::object());
  response.setContent(dump(json{{"token", token_},
                                {"skin", readLayoutSkin()},
                                {"skins", skins()},
                                {"panes", panes.is_object() ? panes : json::object()},
                                {"version", "35.16.59"}}),
                      "application/json");
}

void WebShell::handlePage(HttpResponse& response, const std::string& skin) {
  std::string page;
  const bool found = readSkinFile(options_.base_dir + "/ui", skin + "/index.html", page);
  if (!found && skin == "Default") page = shellAsset("index.html");
  // A missing skin leaves the view empty; the page still carries the shell's script, so
  // that another skin can be chosen.
  if (!found && skin != "Default") page = shellAsset("empty.html");
  std::vector<std::string> frames;
  for (const auto& part : parts_) {
    std::vector<std::string> more = part->frameSources();
    frames.insert(frames.end(), more.begin(), more.end());
  }
  response.setHeader("Content-Security-Policy", shell_files::shellPolicy(frames));
  response.setContent(std::move(page), "text/html; charset=utf-8");
}

void WebShell::handleEvents(HttpResponse& response) {
  std::shared_ptr<EventHub::Subscriber> subscriber = openStream();
  if (!subscriber) {
    response.status = 503;
    response.setContent("The shell is stopping.\n", "text/plain; charset=utf-8");
    return;
  }
  response.setHeader("Content-Type", "text/event-stream");
  response.setHeader("X-Accel-Buffering", "no");
  EventHub* hub = hub_.get();
  response.pull = [hub, subscriber]() { return hub->next(*subscriber, milliseconds(0)); };
  response.ended = [hub, subscriber]() { hub->unsubscribe(subscriber); };
}

void WebShell::handleView(const HttpRequest& request, HttpResponse& response) {
  json args = json::parse(request.body, nullptr, false);
  if (!args.is_object()) {
    response.status = 400;
    response.setContent(dump(json{{"error", "A view request is a JSON object."}}), "application/json");
    return;
  }
  const std::string view = args.value("view", "");
  const std::string key = args.value("key", "");
  ViewTable table;
  if (view == "sources") {
    table = views_.downloadSources(key);
  } else if (view == "colContList") {
    table = views_.collectionContents(key);
  } else if (view == "metaInfo") {
    table = views_.details(args.value("of", ""), key);
  } else {
    response.status = 404;
    response.setContent(dump(json{{"error", "No such view."}}), "application/json");
    return;
  }
  response.setContent(viewChangeText(view.c_str(), ViewTable{}, table, true), "application/json");
}

void WebShell::handleCall(const HttpRequest& request, HttpResponse& response) {
  json args = json::parse(request.body, nullptr, false);
  if (!args.is_object() || !args.contains("op") || !args["op"].is_string()) {
    response.status = 400;
    response.setContent(dump(json{{"error", "A call names its operation."}}), "application/json");
    return;
  }
  try {
    response.setContent(call(args["op"].get<std::string>(), args), "application/json");
  } catch (const json::exception&) {
    response.status = 400;
    response.setContent(dump(json{{"error", "Bad arguments."}}), "application/json");
  }
}
