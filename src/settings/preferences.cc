/*
 * Holds the client's identity and settings, reads and writes them in "pref.met", and guards them
 * with two locks: paths_lock_ for the paths, identity, strings and proxy, and id_lock_ for the
 * client id and the server it came from. load() must run first: it sets the base directory, resets
 * incoming and temporary to their defaults below it, then reads the file, or makes a new identity
 * when it cannot be read. Setters apply their rules (download limit tied to upload limit, refused
 * download directories) before storing. save() refreshes the settings tags from the fields and
 * writes identity then settings atomically.
 */
#include "settings/preferences.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "u9min/file/atomic_file.h"
#include "settings/message_sink.h"
#include "settings/string_table.h"
#include "proxy/connector.h"
#include "proxy/proxy_config.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// Limits and rates from a file are used only when they are real, non-negative numbers.
float sane(float kbps) { return std::isfinite(kbps) && kbps > 0 ? kbps : 0.0f; }

// A setting counts as present only with the type it is written with: a tag of another type
// (a damaged or foreign file) is treated as absent.
bool present(const Meta& meta, const char* key, int type) {
  const MetaTag* tag = meta.findTag(key);
  return tag && tag->type() == type;
}

// The full text of a string tag (getString would cut it to a buffer); false when absent or
// not a string.
bool stringOf(const Meta& meta, const char* key, std::string& out) {
  const MetaTag* tag = meta.findTag(key);
  if (!tag || tag->type() != TAG_STRING) return false;
  out = static_cast<const MetaTagString*>(tag)->value().str();
  return true;
}

// setOrAdd with the given type. A tag of that name but another type (a damaged or foreign
// file) is replaced: setValue would read the value as the wrong type.
void setTyped(Meta& meta, const char* key, const void* value, int type) {
  if (const MetaTag* tag = meta.findTag(key); tag && tag->type() != type) meta.removeTag(key);
  meta.setOrAddTag(key, value, type);
}
void setInt(Meta& meta, const char* key, uint32_t value) { setTyped(meta, key, &value, TAG_INT); }
void setFloat(Meta& meta, const char* key, float value) { setTyped(meta, key, &value, TAG_FLOAT); }
void setString(Meta& meta, const char* key, const std::string& value) {
  setTyped(meta, key, value.c_str(), TAG_STRING);
}
// The same type check for special tags: one of the wrong type is removed under its wire name
// before setOrAddSpecial stores the value.
void setSpecial(Meta& meta, int id, const void* value) {
  const MetaTag* tag = meta.findSpecial(id);
  if (tag && tag->type() != MetaTag::specialType(id)) meta.removeTag(MetaTag::wireName(id));
  meta.setOrAddSpecial(id, value);
}
void setSpecialInt(Meta& meta, int id, uint32_t value) { setSpecial(meta, id, &value); }

// KB/s times 1000, rounded, within the 32 bits of the tag.
uint32_t rateInFile(float kbps) {
  // Example: 12.5 KB/s is stored as 12500. The negated comparison also sends NaN to 0, and values
  // at or above the 32-bit range saturate to 0xFFFFFFFF instead of overflowing the cast.
  double scaled = double(kbps) * 1000.0;
  if (!(scaled > 0)) return 0;
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(std::llround(scaled));
}

}  // namespace

// ---- PeakRate ----

void PeakRate::reset(float kbps) {
  // Every sample slot takes the same value, so the running average starts exactly at `kbps`.
  peak_.store(kbps, std::memory_order_relaxed);
  samples_.fill(kbps);
  next_ = 0;
}

void PeakRate::update(float current_kbps) {
  // A zero rate leaves the samples alone, so an idle period does not pull the peak down.
  if (current_kbps == 0) return;
  float peak = kbps();
  // A rate above the peak is taken whole; a lower one moves the slot only a quarter of the way
  // down. Example: peak 10 and current 6 give (30 + 6) / 4 = 9.
  samples_[next_] = current_kbps >= peak ? current_kbps : (3 * peak + current_kbps) / 4;
  next_ = (next_ + 1) % samples_.size();
  float sum = 0;
  for (float s : samples_) sum += s;
  // The peak is the samples' average, but never below the current rate.
  peak_.store(std::max(sum / float(samples_.size()), current_kbps), std::memory_order_relaxed);
}

void PeakRate::raise(float current_kbps) {
  float peak = kbps();
  // Compare-exchange loop: only ever raises the peak, and a failed exchange reloads `peak`, so a
  // concurrent higher value ends the loop.
  while (current_kbps > peak &&
         !peak_.compare_exchange_weak(peak, current_kbps, std::memory_order_relaxed)) {
  }
}

// ---- Preferences ----

Preferences::Preferences() : string_table_(&theStringTable()) {
  // With the base still empty, joinPath returns the bare names, so these defaults are "incoming"
  // and "temp" relative to the working directory until load() sets the base.
  incoming_ = paths_.defaultIncoming();
  temp_ = paths_.defaultTemp();
  language_ = "default.str";
}

void Preferences::load(const std::string& base_dir) {
  // Seeds std::rand, which makeNewIdentity uses for the user hash and name, so this has to come
  // before any new identity is made.
  std::srand(unsigned(cycle_counter()));
  // The default base directory does not exist at a first start; every file lives below it.
  if (!base_dir.empty()) makeDirectories(base_dir);
  {
    u9_lock_guard hold(paths_lock_);
    paths_.base = base_dir;
    // Defaults are rebuilt below the new base before the file is read, so stored directories from
    // readFile override them and a missing file leaves these.
    incoming_ = paths_.defaultIncoming();
    temp_ = paths_.defaultTemp();
  }
  const std::string pref_path = paths().pref();
  FileOpen outcome = FileOpen::absent;
  if (!readFile(pref_path, outcome)) {
    // An absent file makes a new identity silently; any other failure alerts, and only a file that
    // was actually opened is set aside as damaged.
    if (outcome != FileOpen::absent) {
      // The user's identity is not replaced behind their back: the file is kept aside (a
      // directory or device in its place is left alone) and the new one is saved beside it.
      messageSink().alert("Error loading: %s", pref_path.c_str());
      if (outcome == FileOpen::opened) keepDamagedFile(pref_path);
    }
    makeNewIdentity();
    applyDefaultsForNewIdentity();
  }
  rebuildStringTable();
}

bool Preferences::readFile(const std::string& path, FileOpen& outcome) {
  // Only a regular file is read; the open never waits on a FIFO or device.
  std::unique_ptr<u9_file> file = open_regular_file(path.c_str(), &outcome);
  if (!file) return false;
  ClientRecord record;
  Meta settings;
  try {
    if (!record.fromDisk(*file) || !settings.fromDisk(*file)) return false;
  } catch (const u9_err&) {
    return false;
  }
  const MetaTag* name = record.findSpecial(SPECIAL_NAME);
  // A record without a string name or with an all-zero user hash counts as unreadable, like a
  // parse failure, so load() makes a new identity.
  if (!name || name->type() != TAG_STRING || record.userHash().isZero()) return false;

  // The stored version is always replaced with the current protocol version.
  setSpecialInt(record, SPECIAL_VERSION, kProtocolVersion);

  uploadLimitKbps = sane(present(settings, "userMaxUpF", TAG_FLOAT) ? settings.getFloat("userMaxUpF") : 0);
  downloadLimitKbps = sane(present(settings, "userMaxDownF", TAG_FLOAT) ? settings.getFloat("userMaxDownF") : 0);
  // The raw limits are assigned first and then passed through both setters, so the limit rules
  // hold for values read from the file too.
  setUploadLimit(uploadLimitKbps);
  setDownloadLimit(downloadLimitKbps);
  lineDownKbps = sane(settings.getFloat("lineDown"));
  pmAllow = settings.getInt("pmAllow");
  maxDownloads = settings.getInt("maxDown");
  ipOver = settings.getInt("ipOver");
  // The file keeps peak rates as KB/s times 1000 (see rateInFile); an absent or zero value starts
  // the peak at 5 KB/s.
  float up = float(settings.getInt("maxUpSpeed") / 1000.0);
  float down = float(settings.getInt("maxDownSpeed") / 1000.0);
  peakUp.reset(up == 0 ? 5.0f : up);
  peakDown.reset(down == 0 ? 5.0f : down);
  // A setting that is absent or not an integer tag keeps the field's current value instead of
  // becoming 0.
  auto ifPresent = [&settings](const char* key, std::atomic<uint32_t>& field) {
    if (present(settings, key, TAG_INT)) field = settings.getInt(key);
  };
  ifPresent("maxCon", maxConnections);
  ifPresent("auto", autoConnect);
  ifPresent("saveCor", saveCorrupted);
  ifPresent("trayCheck", trayCheck);
  ifPresent("verifyCancel", verifyCancel);
  ifPresent("servRemove", removeDeadServers);
  uint32_t admin_port = settings.getInt("adminDoorPort");
  // 0 (also the value of an absent tag) and anything beyond a 16-bit port fall back to the
  // default; frameMemory below uses the same pattern with its own maximum.
  adminDoorPort = admin_port == 0 || admin_port > 0xFFFF ? kDefaultAdminPort : admin_port;
  // 0 stored turns the shell off; absent or out of range is the default.
  uint32_t web = settings.getInt("webPort");
  webPort = !present(settings, "webPort", TAG_INT) || web > 0xFFFF ? kDefaultWebPort : web;
  uint32_t irc_port = settings.getInt("ircPort");
  ircPort = irc_port == 0 || irc_port > 0xFFFF ? kDefaultIrcPort : irc_port;
  uint32_t frame_mib = settings.getInt("frameMemory");
  frameMemoryMiB = frame_mib == 0 || frame_mib > kMaxFrameMemoryMiB ? kDefaultFrameMemoryMiB : frame_mib;
  // The listening port comes from the identity record's port tag, not from the settings.
  uint32_t port = record.getInt(MetaTag::wireName(SPECIAL_PORT));
  if (port == 0 || port > 0xFFFF) port = kDefaultPort;

  ProxySettings proxy;
  proxy.type = int(settings.getInt("pType"));
  // Proxy host, port, user and password are read only when a proxy type is set; otherwise they
  // keep their defaults.
  if (proxy.type != PROXY_NONE) {
    stringOf(settings, "pSName", proxy.host);
    proxy.port = uint16_t(settings.getInt("pPort"));
    stringOf(settings, "pUName", proxy.user);
    stringOf(settings, "pUPass", proxy.password);
  }

  // An incoming directory that is missing or empty would put finished files in the working
  // directory, and one that the rules refuse (the base directory, ...) would put them among
  // the client's own files: the default applies instead.
  auto storedDirectory = [&](const char* key, const char* what, const std::string& fallback) {
    std::string text;
    if (!stringOf(settings, key, text) || text.empty()) return std::string();
    // The member overload calls paths(), which takes paths_lock_, so both stored directories are
    // checked here, before the locked block below.
    if (const std::string why = downloadDirectoryConflict(text); !why.empty()) {
      messageSink().print("Can't use the stored %s %s: %s. The default %s is used.", what, text.c_str(),
                          why.c_str(), fallback.c_str());
      return std::string();
    }
    return text;
  };
  // Copied once so the fallback names in the messages use the base set above.
  const Paths where = paths();
  const std::string stored_incoming = storedDirectory("incoming", "incoming directory", where.defaultIncoming());
  const std::string stored_temp = storedDirectory("temp", "temporary directory", where.defaultTemp());

  {
    u9_lock_guard hold(paths_lock_);
    // Holds the stored "lang" value for the check below.
    std::string text;
    if (!stored_incoming.empty()) incoming_ = stored_incoming;
    admin_name_.clear();
    admin_pass_.clear();
    stringOf(settings, "adminName", admin_name_);
    stringOf(settings, "adminPass", admin_pass_);
    web_bind_.clear();
    stringOf(settings, "webBind", web_bind_);
    irc_server_.clear();
    stringOf(settings, "ircServer", irc_server_);
    ad_server_.clear();
    stringOf(settings, "adServer", ad_server_);
    home_page_.clear();
    stringOf(settings, "homePage", home_page_);
    banner_library_.clear();
    stringOf(settings, "bannerLibrary", banner_library_);
    web_hosts_.clear();
    stringOf(settings, "webHosts", web_hosts_);
    if (!stored_temp.empty()) temp_ = stored_temp;
    // Like the `lang` command: a name picks a file in the base directory, never one elsewhere.
    if (stringOf(settings, "lang", text) && !text.empty() && text.find('/') == std::string::npos) language_ = text;
    proxy_ = proxy;
    port_ = uint16_t(port);
    user_hash_ = record.userHash();
    identity_ = record;
    // fillSettingsMeta overwrites only its own keys, so any other tag copied here from the file is
    // written back by save().
    settings_.copyFrom(settings);
  }
  {
    u9_lock_guard hold(id_lock_);
    // The client id lives under the separate id_lock_, taken after paths_lock_ is released.
    client_id_ = record.clientId();
  }
  return true;
}

void Preferences::makeNewIdentity() {
  ClientRecord record;
  MD4Hash hash;
  do {
    // Repeated until the hash is non-zero, because readFile rejects an all-zero user hash and
    // would replace the identity on every start.
    for (uint8_t& b : hash.bytes) b = uint8_t(std::rand() & 0xFF);
  } while (hash.isZero());
  std::string name;
  // A five-letter lowercase name, drawn from std::rand.
  for (int i = 0; i < 5; ++i) name += char('a' + std::rand() % 25);

  u9_lock_guard hold(paths_lock_);
  record.setUserHash(hash);
  // The identity carries the port already in port_ (the default unless load set it), both as field
  // and as special tag.
  record.setPort(port_);
  record.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record.setOrAddSpecialInt(SPECIAL_PORT, port_);
  record.setOrAddSpecialInt(SPECIAL_VERSION, kProtocolVersion);
  identity_ = record;
  user_hash_ = hash;
}

void Preferences::applyDefaultsForNewIdentity() {
  // The system proxy configuration is read before paths_lock_ is taken.
  u9_pconfig system_proxy(paths().proxyConf());
  system_proxy.load();
  u9_lock_guard hold(paths_lock_);
  incoming_ = paths_.defaultIncoming();
  // All settings tags, including any left from a damaged file, are dropped and only the defaults
  // below are written.
  settings_.clearTags();
  setString(settings_, "incoming", incoming_);
  setString(settings_, "temp", temp_);
  setInt(settings_, "pSize", blockSize);
  setInt(settings_, "maxNumUp", maxUploads);
  setInt(settings_, "maxDown", maxDownloads);
  setString(settings_, "adminName", admin_name_);
  setString(settings_, "adminPass", admin_pass_);
  proxy_ = system_proxy.toConnectorSettings();
}

void Preferences::rebuildStringTable() {
  // Skipped when there is no string table; the path is taken under paths_lock_ inside
  // stringTablePath.
  if (string_table_) string_table_->rebuild(stringTablePath());
}

// Writes every known setting from its field into settings_; save() calls it with paths_lock_ held,
// which guards the string fields read here.
void Preferences::fillSettingsMeta() {
  Meta& m = settings_;
  setFloat(m, "userMaxUpF", uploadLimitKbps);
  setFloat(m, "userMaxDownF", downloadLimitKbps);
  setFloat(m, "lineDown", lineDownKbps);
  setInt(m, "pmAllow", pmAllow);
  setInt(m, "maxDown", maxDownloads);
  setInt(m, "maxNumUp", maxUploads);
  setInt(m, "maxCon", maxConnections);
  setInt(m, "maxUpSpeed", rateInFile(peakUp.kbps()));
  setInt(m, "maxDownSpeed", rateInFile(peakDown.kbps()));
  setInt(m, "adminDoorPort", adminDoorPort);
  setString(m, "incoming", incoming_);
  setString(m, "temp", temp_);
  setString(m, "adminName", admin_name_);
  setString(m, "adminPass", admin_pass_);
  setString(m, "lang", language_);
  setInt(m, "ipOver", ipOver);
  setInt(m, "auto", autoConnect);
  setInt(m, "saveCor", saveCorrupted);
  setInt(m, "trayCheck", trayCheck);
  setInt(m, "verifyCancel", verifyCancel);
  setInt(m, "servRemove", removeDeadServers);
  setInt(m, "pSize", blockSize);
  setInt(m, "pType", uint32_t(proxy_.type));
  setString(m, "pSName", proxy_.host);
  setInt(m, "pPort", proxy_.port);
  setString(m, "pUName", proxy_.user);
  setString(m, "pUPass", proxy_.password);
  setInt(m, "webPort", webPort);
  setString(m, "webBind", web_bind_);
  setInt(m, "frameMemory", frameMemoryMiB);
  setString(m, "ircServer", irc_server_);
  setInt(m, "ircPort", ircPort);
  setString(m, "adServer", ad_server_);
  setString(m, "homePage", home_page_);
  setString(m, "bannerLibrary", banner_library_);
  setString(m, "webHosts", web_hosts_);
}

bool Preferences::save() {
  // Read before paths_lock_ is taken, so this method never holds id_lock_ and paths_lock_
  // together.
  uint32_t id = clientId();
  u9_lock_guard hold(paths_lock_);
  fillSettingsMeta();
  // Port and client id are copied into the identity just before writing, so the file holds their
  // latest values.
  setSpecialInt(identity_, SPECIAL_PORT, port_);
  identity_.setPort(port_);
  identity_.setClientId(id);
  // The writer runs inside saveFileAtomically, on this thread, while paths_lock_ is held.
  return saveFileAtomically(paths_.pref(), [this](u9_stream& stream) NO_THREAD_SAFETY_ANALYSIS {
    return identity_.toDisk(stream) && settings_.toDisk(stream);
  });
}

// ---- paths ----

Paths Preferences::paths() const {
  u9_lock_guard hold(paths_lock_);
  return paths_;
}

std::string Preferences::incomingDir() const {
  u9_lock_guard hold(paths_lock_);
  return incoming_;
}

std::string Preferences::tempDir() const {
  u9_lock_guard hold(paths_lock_);
  return temp_;
}

std::string Preferences::stringTablePath() const {
  u9_lock_guard hold(paths_lock_);
  return paths_.file(language_);
}

std::string Preferences::downloadDirectoryConflict(const std::string& path) const {
  return ::downloadDirectoryConflict(paths().base, path);
}

// The conflict check runs before the lock, since it takes paths_lock_ itself through paths().
bool Preferences::setIncomingDir(const std::string& path, MessageSink& out) {
  if (const std::string why = downloadDirectoryConflict(path); !why.empty()) {
    out.print("Can't use %s as the incoming directory: %s. It stays %s.", path.c_str(), why.c_str(),
              incomingDir().c_str());
    return false;
  }
  u9_lock_guard hold(paths_lock_);
  incoming_ = path;
  // The result of makeDirectories is not checked: the path is kept even when it could not be
  // created.
  makeDirectories(path);
  return true;
}

bool Preferences::setTempDir(const std::string& path, MessageSink& out) {
  // Setting the current directory again succeeds before any check or pending-download test.
  if (path == tempDir()) return true;
  if (const std::string why = downloadDirectoryConflict(path); !why.empty()) {
    out.print("Can't use %s as the temporary directory: %s. It stays %s.", path.c_str(), why.c_str(),
              tempDir().c_str());
    return false;
  }
  // Refused while the pending-download callback reports any download; the text comes from the
  // loaded string table, or the built-in one when there is none.
  if (pending_downloads_ && pending_downloads_() > 0) {
    const char* text = string_table_ ? string_table_->get(STRINGS_CANT_CHANGE_TEMP)
                                     : StringTable::builtIn(STRINGS_CANT_CHANGE_TEMP);
    out.print("%s", text);
    return false;
  }
  u9_lock_guard hold(paths_lock_);
  temp_ = path;
  makeDirectories(path);
  return true;
}

// ---- identity ----

ClientRecord Preferences::identity() const {
  // A copy whose port field and client id are filled from the current values, not from the stored
  // record alone.
  ClientRecord record;
  {
    u9_lock_guard hold(paths_lock_);
    record = identity_;
    record.setPort(port_);
  }
  record.setClientId(clientId());
  return record;
}

MD4Hash Preferences::userHash() const {
  u9_lock_guard hold(paths_lock_);
  return user_hash_;
}

std::string Preferences::userName() const {
  u9_lock_guard hold(paths_lock_);
  return identity_.name();
}

void Preferences::setUserName(const std::string& name) {
  // substr cuts to kMaxUserName bytes, not characters.
  std::string cut = name.substr(0, kMaxUserName);
  u9_lock_guard hold(paths_lock_);
  setSpecial(identity_, SPECIAL_NAME, cut.c_str());
}

uint16_t Preferences::port() const {
  u9_lock_guard hold(paths_lock_);
  return port_;
}

void Preferences::setPort(uint16_t port) {
  u9_lock_guard hold(paths_lock_);
  port_ = port;
  identity_.setPort(port);
  setSpecialInt(identity_, SPECIAL_PORT, port);
}

uint32_t Preferences::clientId() const {
  u9_lock_guard hold(id_lock_);
  return client_id_;
}

uint32_t Preferences::serverIp() const {
  u9_lock_guard hold(id_lock_);
  return server_ip_;
}

uint16_t Preferences::serverPort() const {
  u9_lock_guard hold(id_lock_);
  return server_port_;
}

void Preferences::setClientId(uint32_t id, uint32_t server_ip, uint16_t server_port) {
  // Server address and port are always stored, but the listener runs only when the id itself
  // changes, and outside id_lock_ so it may call back into these getters.
  bool changed;
  {
    u9_lock_guard hold(id_lock_);
    changed = id != client_id_;
    client_id_ = id;
    server_ip_ = server_ip;
    server_port_ = server_port;
  }
  if (changed && id_listener_) id_listener_(id);
}

// ---- settings with rules ----

void Preferences::setUploadLimit(float u) {
  // Example: upload 3 with download 20 gives 3 * 3 = 9 < 20, so download becomes 9; upload 8 with
  // download 40 becomes 32. A zero on either side means no limit and no rule.
  u = sane(u);
  float d = downloadLimitKbps;
  if (u != 0 && d != 0) {
    if (u < 5 && 3 * u < d) {
      d = 3 * u;
    } else if (u < 10 && 4 * u < d) {
      d = 4 * u;
    }
  }
  downloadLimitKbps = d;
  uploadLimitKbps = u;
}

void Preferences::setDownloadLimit(float d) {
  d = sane(d);
  float u = uploadLimitKbps;
  // Under 5 KB/s of upload the download is capped at three times it, under 10 at four times; an
  // unlimited download (0) is capped too. Example: upload 3 and download 0 give 9.
  if (u > 0 && u < 5) {
    if (d == 0 || d > 3 * u) d = 3 * u;
  } else if (u > 0 && u < 10) {
    if (d == 0 || d > 4 * u) d = 4 * u;
  }
  downloadLimitKbps = d;
}

void Preferences::setLanguage(const std::string& name) {
  {
    u9_lock_guard hold(paths_lock_);
    // Only the suffix is added here; the table is rebuilt after the lock is released because
    // stringTablePath takes it again.
    language_ = name + ".str";
  }
  rebuildStringTable();
}

std::string Preferences::language() const {
  u9_lock_guard hold(paths_lock_);
  return language_;
}

std::string Preferences::adminName() const {
  u9_lock_guard hold(paths_lock_);
  return admin_name_;
}

std::string Preferences::adminPass() const {
  u9_lock_guard hold(paths_lock_);
  return admin_pass_;
}

void Preferences::setAdmin(const std::string& name, const std::string& password) {
  u9_lock_guard hold(paths_lock_);
  admin_name_ = name;
  admin_pass_ = password;
}

std::string Preferences::webBind() const {
  u9_lock_guard hold(paths_lock_);
  return web_bind_;
}

void Preferences::setWebBind(const std::string& address) {
  u9_lock_guard hold(paths_lock_);
  web_bind_ = address;
}

std::string Preferences::ircServer() const {
  u9_lock_guard hold(paths_lock_);
  return irc_server_;
}

void Preferences::setIrcServer(const std::string& host) {
  u9_lock_guard hold(paths_lock_);
  irc_server_ = host;
}

std::string Preferences::adServer() const {
  u9_lock_guard hold(paths_lock_);
  return ad_server_;
}

void Preferences::setAdServer(const std::string& address) {
  u9_lock_guard hold(paths_lock_);
  ad_server_ = address;
}

std::string Preferences::homePage() const {
  u9_lock_guard hold(paths_lock_);
  return home_page_;
}

void Preferences::setHomePage(const std::string& address) {
  u9_lock_guard hold(paths_lock_);
  home_page_ = address;
}

std::string Preferences::bannerLibrary() const {
  u9_lock_guard hold(paths_lock_);
  return banner_library_;
}

void Preferences::setBannerLibrary(const std::string& path) {
  u9_lock_guard hold(paths_lock_);
  banner_library_ = path;
}

std::string Preferences::webHosts() const {
  u9_lock_guard hold(paths_lock_);
  return web_hosts_;
}

void Preferences::setWebHosts(const std::string& names) {
  u9_lock_guard hold(paths_lock_);
  web_hosts_ = names;
}

ProxySettings Preferences::proxy() const {
  u9_lock_guard hold(paths_lock_);
  return proxy_;
}

void Preferences::setProxy(const ProxySettings& proxy) {
  {
    u9_lock_guard hold(paths_lock_);
    proxy_ = proxy;
  }
  // The connector gets the new settings after paths_lock_ is released.
  theConnector().setSettings(proxy);
}

Preferences& thePreferences() {
  // A function-local static: built on the first call, with the default paths, before load() runs.
  static Preferences preferences;
  return preferences;
}
