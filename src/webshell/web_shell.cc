#include "webshell/web_shell.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "core/command_runner.h"
#include "core/hasher_wiring.h"
#include "core/login_throttle.h"
#include "core/shared_tags.h"
#include "downloads/download_manager.h"
#include "formats/md4_hash.h"
#include "server/search.h"
#include "server/server_link.h"
#include "formats/search_expr.h"
#include "records/client_record.h"
#include "share/peer_sessions.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/file/stream.h"
#include "webshell/event_hub.h"
#include "webshell/internal/shell_files.h"
#include "webshell/shell_part.h"
#include "webshell/view_changes.h"
#include "webshell/shell_assets.h"
#include "webshell/web_rules.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;
using shell_files::readLayoutFile;
using shell_files::oneLine;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kViewNames[] = {"dlView", "ulView", "serverView", "searchResults", "shareList",
                                      "shareTree", "colList", "friendList", "friendResults"};
constexpr const char* kSkinChangeText = "Skin will change when you restart the trellis.";
// The page takes a new skin when it is loaded again, which the described line does not say.
constexpr const char* kSkinReloadText = "The page shows the new skin when you reload it.";
constexpr size_t kMaxCommandOutputLines = 10000;
// Views whose figures move without a notification (speeds, progress): rebuilt this often
// while a page watches.
constexpr milliseconds kMovingViewsPeriod{1000};

// A message sink that keeps a command's output for the page.
class LineCapture : public MessageSink {
 public:
  std::vector<std::string> take() {
    u9_lock_guard hold(lock_);
    return std::move(lines_);
  }

 protected:
  void show(const char* text) override {
    u9_lock_guard hold(lock_);
    if (lines_.size() < kMaxCommandOutputLines) lines_.emplace_back(text);
  }

 private:
  u9_mutex lock_;
  std::vector<std::string> lines_ GUARDED_BY(lock_);
};


}  // namespace

struct WebShell::Layout {
  std::string skin = "Default";
  json panes = json::object();
};

// ---- notifications: record, wake the update thread ----

void WebShell::markViews(unsigned views) {
  {
    u9_lock_guard hold(lock_);
    dirty_ |= views;
  }
  wake_.notify_all();
}

void WebShell::queueEvent(const std::string& type, const std::string& json_text) {
  {
    u9_lock_guard hold(lock_);
    pending_.emplace_back(type, json_text);
  }
  wake_.notify_all();
}

void WebShell::statusMessage(const std::string& text, StatusKind kind) {
  const std::string event = dump(json{{"text", text}, {"kind", int(kind)}});
  u9_lock_guard hold(lock_);
  backlog_.push_back(event);
  while (backlog_.size() > kStatusBacklog) backlog_.pop_front();
  pending_.emplace_back("status", event);
}

void WebShell::connected(const std::string& server_name) {
  {
    u9_lock_guard hold(lock_);
    ever_connected_ = connected_ = true;
    link_heard_ = true;
    server_name_ = server_name;
  }
  queueEvent("connected", dump(json{{"server", server_name}}));
  markViews(1u << kServers);
}

void WebShell::disconnected() {
  {
    u9_lock_guard hold(lock_);
    connected_ = false;
    link_heard_ = true;
    users_ = files_ = 0;
  }
  queueEvent("disconnected", "{}");
  markViews(1u << kServers);
}

void WebShell::serverCounts(uint32_t users, uint32_t files) {
  u9_lock_guard hold(lock_);
  counts_heard_ = true;
  users_ = users;
  files_ = files;
}

void WebShell::takeLinkState() {
  std::optional<ServerStatus> status = client_.serverLink().status();
  if (!status || !status->logged_in) return;
  u9_lock_guard hold(lock_);
  if (!link_heard_) {
    ever_connected_ = connected_ = true;
    server_name_ = status->name;
  }
  if (!counts_heard_) {
    users_ = status->users;
    files_ = status->files;
  }
}

void WebShell::searchExtended(const std::string& server_name) { queueEvent("extending", dump(json{{"server", server_name}})); }
void WebShell::searchRefresh() { markViews(1u << kResults); }
void WebShell::searchItem(size_t, bool) { markViews(1u << kResults); }
void WebShell::downloadAdded() { markViews(1u << kDownloads | 1u << kSharedFiles); }
void WebShell::downloadRemoved() { markViews(1u << kDownloads | 1u << kSharedFiles); }
void WebShell::downloadsRefresh() { markViews(1u << kDownloads); }
void WebShell::uploadAdded() { markViews(1u << kUploads); }
void WebShell::uploadChanged() { markViews(1u << kUploads); }
void WebShell::uploadRemoved() { markViews(1u << kUploads); }

void WebShell::sharedFilesText(const std::string& text) {
  {
    u9_lock_guard hold(lock_);
    shared_text_ = text;
  }
  queueEvent("sharedText", dump(json{{"text", text}}));
  markViews(1u << kSharedFiles | 1u << kSharedFolders);
}

void WebShell::friendsRefresh() { markViews(1u << kFriends | 1u << kFriendFiles); }

void WebShell::peerMessage(uint32_t session, const std::string& text) {
  queueEvent("peerMessage", dump(json{{"session", session}, {"text", text}}));
}

void WebShell::peerState(uint32_t session) { queueEvent("peerState", dump(json{{"session", session}})); }

void WebShell::peerFilesRefresh() { markViews(1u << kFriendFiles); }

void WebShell::adRefresh() { queueEvent("adRefresh", "{}"); }

// ---- the update thread ----

std::string WebShell::headerJson() {
  Preferences& prefs = client_.prefs();
  HasherWiring* hasher = client_.ownHasher();
  const std::string hashing = hasher ? hasher->hashingFile() : std::string();
  u9_lock_guard hold(lock_);
  return dump(json{
      {"title", windowTitle(ever_connected_, connected_, server_name_)},
      {"connected", connected_},
      // A link that was up and dropped (the page offers Reconnect).
      {"offline", ever_connected_ && !connected_},
      {"server", server_name_},
      {"users", connected_ ? usersFilesPane(users_, files_) : usersFilesPane(0, 0)},
      {"rates", ratesPane(prefs.currentUpKbps.load(), prefs.peakUp.kbps(), prefs.currentDownKbps.load(),
                          prefs.peakDown.kbps())},
      {"sharedText", shared_text_.empty() ? hashing : shared_text_},
      {"id", prefs.clientId()},
  });
}

ViewTable WebShell::table(unsigned view) {
  if (options_.tables) return options_.tables(kViewNames[view]);
  switch (View(view)) {
    case kDownloads: return views_.downloads();
    case kUploads: return views_.uploads();
    case kServers: return views_.servers();
    case kResults: return views_.searchResults();
    case kSharedFiles: return views_.sharedFiles();
    case kSharedFolders: return views_.sharedFolders();
    case kCollections: return views_.collections();
    case kFriends: return views_.friends();
    case kFriendFiles: return views_.friendFiles();
    case kViewCount: break;
  }
  return {};
}

void WebShell::publishViews(unsigned views, bool everything) {
  for (unsigned v = 0; v < kViewCount; ++v) {
    if (!(views & (1u << v))) continue;
    ViewTable table = this->table(v);
    const std::string change = viewChangeText(kViewNames[v], last_[v], table, everything);
    last_[v] = std::move(table);
    if (!change.empty()) hub_->publish("view", change);
  }
}

void WebShell::updateLoop() {
  constexpr unsigned kMoving = 1u << kDownloads | 1u << kUploads | 1u << kServers;
  steady_clock::time_point last_batch = steady_clock::now() - milliseconds(kTickMs);
  // When each moving view was last built: the period counts from there.
  steady_clock::time_point built[kViewCount];
  for (auto& at : built) at = last_batch;
  for (;;) {
    {
      u9_unique_lock hold(lock_);
      // Asleep until the core says something changed, or the header and the moving figures
      // are due; a batch goes out at once, but never sooner than a tick after the one before,
      // so that a busy core costs the page a few batches a second, each with the newest state.
      wake_.wait_for(hold, milliseconds(kTickMs), [&]() REQUIRES(lock_) { return stopping_ || dirty_ != 0 || !pending_.empty(); });
      const steady_clock::time_point earliest = last_batch + milliseconds(kTickMs);
      if (!stopping_ && steady_clock::now() < earliest) wake_.wait_until(hold, earliest, [&]() REQUIRES(lock_) { return stopping_; });
      if (stopping_) return;
    }
    // The whole batch in the publishers' order: a new stream joins before or after it.
    u9_lock_guard order(views_lock_);
    unsigned dirty;
    std::vector<std::pair<std::string, std::string>> pending;
    {
      u9_lock_guard hold(lock_);
      dirty = dirty_;
      dirty_ = 0;
      pending.swap(pending_);
    }
    const steady_clock::time_point now = steady_clock::now();
    // Only a batch the core asked for counts: after a quiet tick the next change goes out
    // at once.
    if (dirty != 0 || !pending.empty()) last_batch = now;
    for (auto& [type, text] : pending) hub_->publish(type, text);
    // Nobody watches: the tables are built when a page opens its stream.
    if (hub_->subscribers() == 0) continue;
    watchSharedFiles(now);
    {
      u9_lock_guard hold(lock_);
      dirty |= dirty_;
      dirty_ = 0;
    }
    // The figures that move without a word from the core (speeds, bytes received): a moving
    // view not built for a period is built now.
    for (unsigned v = 0; v < kViewCount; ++v) {
      if ((kMoving & (1u << v)) && now - built[v] >= kMovingViewsPeriod) dirty |= 1u << v;
    }
    for (unsigned v = 0; v < kViewCount; ++v) {
      if (dirty & (1u << v)) built[v] = now;
    }
    publishViews(dirty, false);
    std::string header = headerJson();
    if (header != last_header_) {
      last_header_ = header;
      hub_->publish("header", header);
    }
  }
}

void WebShell::watchSharedFiles(steady_clock::time_point now) {
  uint64_t seen = 0;
  {
    FileRecordList& shared = client_.sharedFiles();
    u9_lock_guard hold(shared.lock());
    // Order-independent and cheap: a file added, dropped or replaced changes it.
    for (const std::unique_ptr<Meta>& item : shared.items()) {
      uint64_t word = 0;
      std::memcpy(&word, static_cast<const FileRecord&>(*item).hash().bytes, sizeof word);
      seen += word * 0x9E3779B97F4A7C15ull + 1;
    }
  }
  HasherWiring* hasher = client_.ownHasher();
  const std::string hashing = hasher ? hasher->hashingFile() : std::string();
  if (seen == shared_seen_ && hashing == hashing_seen_) return;
  // While the hasher walks, the shared views are rebuilt at most once a period (a walk of
  // many small files changes them every tick); a change outside a walk, and the walk's
  // end, go out at once.
  const bool walking = hasher && !hasher->hasher().done();
  if (walking && now - shared_built_ < kMovingViewsPeriod) return;
  shared_seen_ = seen;
  hashing_seen_ = hashing;
  shared_built_ = now;
  u9_lock_guard hold(lock_);
  dirty_ |= 1u << kSharedFiles | 1u << kSharedFolders | 1u << kCollections;
}

std::shared_ptr<EventHub::Subscriber> WebShell::openStream() {
  u9_lock_guard order(views_lock_);
  std::string text = EventHub::eventText("hello", dump(json{{"version", "35.16.59"}}));
  // The tables are built now (nobody may have watched for a while); the streams already
  // open are brought to the same state first, so that every stream goes on from last_.
  for (unsigned v = 0; v < kViewCount; ++v) {
    ViewTable table = this->table(v);
    const std::string change = viewChangeText(kViewNames[v], last_[v], table, false);
    if (!change.empty()) hub_->publish("view", change);
    text += EventHub::eventText("view", viewChangeText(kViewNames[v], ViewTable{}, table, true));
    last_[v] = std::move(table);
  }
  std::string header = headerJson();
  if (header != last_header_) {
    hub_->publish("header", header);
    last_header_ = header;
  }
  text += EventHub::eventText("header", header);
  std::deque<std::string> backlog;
  {
    u9_lock_guard hold(lock_);
    backlog = backlog_;
    // The lines still queued for the next batch reach this stream with it: not twice.
    size_t queued = size_t(std::count_if(pending_.begin(), pending_.end(), [](const auto& e) { return e.first == "status"; }));
    backlog.resize(backlog.size() - std::min(queued, backlog.size()));
  }
  for (const std::string& line : backlog) text += EventHub::eventText("status", line);
  return hub_->subscribe(std::move(text));
}

std::vector<std::string> WebShell::runCommand(const std::string& line) {
  LineCapture out;
  const std::string text = oneLine(line);
  client_.commandRunner().runAndWait([&] {
    if (CommandInterpreter* interpreter = commandInterpreter()) {
      // Questions (the `q` confirmation) are answered no: the page has "Exit" instead.
      CommandContext cx{out, nullptr};
      interpreter->dispatch(text.c_str(), cx);
    }
  });
  return out.take();
}

std::string WebShell::call(const std::string& op, const json& args) {
  auto text = [&](const char* name) { return oneLine(args.value(name, std::string())); };
  auto lines = [](std::vector<std::string> printed) { return dump(json{{"lines", printed}}); };
  if (op == "command") return lines(runCommand(text("text")));
  if (op == "strings") {
    // Texts of the string table (in the client's language) that the page shows itself, by
    // id; ids outside the table are left out.
    json out = json::object();
    if (args.contains("ids") && args["ids"].is_array()) {
      for (const json& id : args["ids"]) {
        if (!id.is_number_integer()) continue;
        const int n = id.get<int>();
        if (n > 0 && n < StringTable::kCount) out[std::to_string(n)] = theStringTable().get(n);
      }
    }
    return dump(out);
  }
  if (op == "connect") {
    client_.connect(std::nullopt);
    return "{}";
  }
  if (op == "disconnect") {
    client_.disconnect();
    return "{}";
  }
  if (op == "connectServer") {
    ServerAddress address;
    if (inet_pton(AF_INET, text("ip").c_str(), &address.ip) != 1) return dump(json{{"error", "Not an address."}});
    address.port = uint16_t(args.value("port", 0));
    client_.connect(address);
    return "{}";
  }
  if (op == "search" || op == "share") {
    // Through the interpreter, so that its checks and messages are the console's.
    std::string argument = text("text");
    if (op == "search") return lines(runCommand("s " + argument));
    return lines(runCommand((args.value("recursive", false) ? "a+ " : "a ") + argument));
  }
  if (op == "options") {
    Preferences& p = client_.prefs();
    return dump(json{{"name", p.userName()},
                     {"port", p.port()},
                     {"adminPort", p.adminDoorPort.load()},
                     {"adminName", p.adminName()},
                     {"download", p.downloadLimitKbps.load()},
                     {"upload", p.uploadLimitKbps.load()},
                     {"line", p.lineDownKbps.load()},
                     {"maxCon", p.maxConnections.load()},
                     {"auto", p.autoConnect.load()},
                     {"saveCor", p.saveCorrupted.load()},
                     {"servRemove", p.removeDeadServers.load()},
                     {"temp", p.tempDir()},
                     {"incoming", p.incomingDir()},
                     {"lang", p.language()},
                     {"pmAllow", p.pmAllow.load()},
                     {"trayCheck", p.trayCheck.load()},
                     {"verifyCancel", p.verifyCancel.load()},
                     {"webPort", p.webPort.load()},
                     {"webBind", p.webBind()}});
  }
  if (op == "skin") {
    const std::string skin = text("name");
    std::vector<std::string> known = skins();
    if (std::find(known.begin(), known.end(), skin) == known.end()) return dump(json{{"error", "No such skin."}});
    if (!saveLayout(json(), skin)) return dump(json{{"error", "Can't write layout.dat"}});
    messageSink().print("%s", kSkinChangeText);
    return dump(json{{"lines", {kSkinChangeText, kSkinReloadText}}});
  }
  if (op == "layout") {
    if (!args.contains("panes") || !args["panes"].is_object()) return dump(json{{"error", "No pane sizes."}});
    saveLayout(args["panes"], "");
    return "{}";
  }
  for (const auto& part : parts_) {
    if (part->answers(op)) return part->call(op, args);
  }
  if (op == "about") return dump(json{{"version", "35.16.59"}, {"id", client_.prefs().clientId()}});
  if (op == "exit") {
    if (options_.exit) options_.exit();
    return "{}";
  }
  return dump(json{{"error", "Unknown operation."}});
}

// ---- skins and layout.dat ----
// layout.dat: a JSON object, the skin name ("skin") and the pane sizes the page reports
// ("panes", integers by name), written atomically.

std::vector<std::string> WebShell::skins() {
  std::vector<std::string> names{"Default"};
  const std::string ui = options_.base_dir + "/ui";
  if (DIR* dir = opendir(ui.c_str())) {
    std::vector<std::string> found;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.' || name == "Default" || !skinFilePath(name)) continue;
      struct stat st {};
      if (stat((ui + "/" + name + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(name);
      if (found.size() >= 256) break;
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
  }
  return names;
}

std::string WebShell::readLayoutSkin() {
  json layout = readLayoutFile(options_.base_dir + "/layout.dat");
  std::string skin = layout.value("skin", std::string("Default"));
  if (!skinFilePath(skin) || skin.find('/') != std::string::npos) skin = "Default";
  return skin;
}

bool WebShell::saveLayout(const json& panes, const std::string& skin) {
  static u9_mutex save_lock;
  u9_lock_guard hold(save_lock);
  const std::string path = options_.base_dir + "/layout.dat";
  json layout = readLayoutFile(path);
  if (!skin.empty()) layout["skin"] = skin;
  if (panes.is_object()) {
    json kept = json::object();
    for (auto it = panes.begin(); it != panes.end() && kept.size() < 32; ++it) {
      if (it.value().is_number_integer() && it.key().size() <= 32) kept[it.key()] = it.value();
    }
    layout["panes"] = kept;
  }
  const std::string text = dump(layout) + "\n";
  return saveFileAtomically(path, [&](u9_stream& out) {
    out.write(text.data(), uint32_t(text.size()));
    return true;
  });
}
