// Preferences: where the client's files live, every user setting, and the client's own
// identity as other clients see it (user hash, name, port, protocol version). Filled from
// "pref.met" at start-up, changed by commands, the controller and the options pages, and
// written back when options are confirmed, when a command has changed one (the client
// core saves then) and at shut-down.
//
// "pref.met" (little-endian, no marker, no version): the identity in its disk form (client
// ID and port written as 0 for a low ID, user hash, identity tags), then the settings as one
// tag list. Keys of the file that this version does not know are kept and written back.
//
// Threads: the plain settings are atomics, read from any thread without a lock and written
// by the GUI thread, the command interpreter or a controller. The text settings (paths,
// admin credentials, language) and the identity are changed and read under paths_lock_;
// the client ID under id_lock_. The rates are atomics written by the transfer threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "records/client_record.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "formats/meta.h"
#include "proxy/proxy_settings.h"
#include "u9min/threads/threads.h"

class StringTable;
enum class FileOpen;

// A smoothed peak transfer rate in KB/s: an 8-sample ring updated every 4000 ms by the
// socket pool, and raised at once by the transfer side whenever the current rate is higher.
class PeakRate {
 public:
  explicit PeakRate(float initial_kbps = 5.0f) { reset(initial_kbps); }
  // The peak and every sample become `kbps` (the value loaded from "pref.met").
  void reset(float kbps);
  // The periodic update with the current rate r: nothing when r is 0; else the next sample
  // is r when r >= peak, otherwise (3 * peak + r) / 4; the peak becomes the mean of the 8
  // samples but never less than r.
  void update(float current_kbps);
  // Raises the peak to the current rate when that is higher.
  void raise(float current_kbps);
  float kbps() const { return peak_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> peak_{5.0f};
  // Touched by update() only, which the one socket-pool thread calls.
  std::array<float, 8> samples_{};
  size_t next_ = 0;
};

class Preferences {
 public:
  static constexpr uint32_t kProtocolVersion = 59;
  static constexpr uint16_t kDefaultPort = 4662;
  static constexpr uint16_t kDefaultAdminPort = 4663;
  static constexpr uint32_t kDefaultWebPort = 4680;
  static constexpr uint32_t kDefaultIrcPort = 6667;
  // MiB that the unfinished messages of all peer connections may hold together, and the
  // most that can be set (a value of 0 or above it reads as the default).
  static constexpr uint32_t kDefaultFrameMemoryMiB = 64;
  static constexpr uint32_t kMaxFrameMemoryMiB = 65536;
  static constexpr uint32_t kDefaultBlockSize = 184320;
  static constexpr uint32_t kDefaultMaxUploads = 5;
  static constexpr size_t kMaxUserName = 64;

  // The built-in defaults, for the base directory "" until load().
  Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // Seeds the C random generator, creates `base_dir` when missing and builds the paths below
  // it, reads "pref.met" (a missing, short, malformed or all-zero-hash file gives a new
  // identity and the defaults), then rebuilds the string table. A stored incoming or
  // temporary directory that downloadDirectoryConflict refuses gives way to the default,
  // with a message that names it and says why. A "pref.met" that is present
  // but not accepted is never silently replaced: the alert "Error loading: %s" shows its
  // path and, when it is a regular file, it is kept as "pref.met.damaged" beside the new one
  // that the next save writes. Called once at start-up, before other threads run.
  void load(const std::string& base_dir);
  // Writes every setting into the settings tags (adding missing ones), the port into the
  // identity, then "pref.met" atomically: a failed save leaves the old file whole.
  bool save();

  // The string table that load() and setLanguage() rebuild (default: theStringTable()).
  void setStringTable(StringTable* table) { string_table_ = table; }

  // ---- paths ----
  Paths paths() const;
  std::string incomingDir() const;
  std::string tempDir() const;
  std::string stringTablePath() const;  // base + separator + the "lang" file name
  // Why `path` cannot become the incoming or temporary directory ("" when it can): see
  // downloadDirectoryConflict, with this client's base directory. Reads the file system.
  std::string downloadDirectoryConflict(const std::string& path) const;
  // A path that downloadDirectoryConflict refuses: says so through `out`, naming the path
  // and the reason, keeps the old path and returns false. Else under the lock sets the path
  // and creates the directory.
  bool setIncomingDir(const std::string& path, MessageSink& out = messageSink());
  // Unchanged path: nothing. A path that downloadDirectoryConflict refuses, or any change
  // with downloads pending (see setPendingDownloads; string 29): says so through `out`,
  // keeps the old path and returns false. Else sets the path and creates the directory.
  bool setTempDir(const std::string& path, MessageSink& out = messageSink());
  // How many downloads are pending; set by the client core once the download list exists.
  void setPendingDownloads(std::function<size_t()> count) { pending_downloads_ = std::move(count); }

  // ---- identity ----
  ClientRecord identity() const;  // a copy, with the current client ID and port
  MD4Hash userHash() const;
  std::string userName() const;
  // Names longer than kMaxUserName characters are cut.
  void setUserName(const std::string& name);
  uint16_t port() const;
  // Takes effect at the next start: the door is already open.
  void setPort(uint16_t port);
  uint32_t clientId() const;
  uint32_t serverIp() const;     // the server that gave the client ID
  uint16_t serverPort() const;
  // Stores the ID and the server that gave it; when the ID changes, the listener (set by
  // the core: forget remembered peers, tell the downloads) is called after the lock is left.
  void setClientId(uint32_t id, uint32_t server_ip = 0, uint16_t server_port = 0);
  void setClientIdListener(std::function<void(uint32_t)> listener) { id_listener_ = std::move(listener); }

  // ---- settings with rules ----
  // Limits in KB/s, 0 = none. A small upload limit caps the download limit at 3x (upload
  // below 5) or 4x (below 10).
  void setUploadLimit(float kbps);
  void setDownloadLimit(float kbps);
  // The string table file becomes name + ".str" and the table is rebuilt.
  void setLanguage(const std::string& name);
  std::string language() const;  // the file name, "default.str" by default
  std::string adminName() const;
  std::string adminPass() const;
  void setAdmin(const std::string& name, const std::string& password);
  // "webBind": the address the web shell listens on; empty is loopback (127.0.0.1). Any
  // other address admits only a browser that logs in with the admin name and password.
  std::string webBind() const;
  void setWebBind(const std::string& address);
  // "ircServer": the chat's IRC server, a host name or a dotted address; empty (the
  // default) until the user sets one, so that no server is contacted before.
  std::string ircServer() const;
  void setIrcServer(const std::string& host);
  // "adServer": the address of the web server of the ad pages ("http://HOST:PORT"); empty
  // (the default) shows no ads and contacts nothing.
  std::string adServer() const;
  void setAdServer(const std::string& address);
  // "homePage": the address the version page's address is built from; empty (the
  // default) shows the client's own home page and contacts nothing.
  std::string homePage() const;
  void setHomePage(const std::string& address);
  // "bannerLibrary": the path of the banner library that the owner names; empty (the
  // default) loads the one of the install's library folder. Read by the web shell at start.
  std::string bannerLibrary() const;
  void setBannerLibrary(const std::string& path);
  // "webHosts": further names of this machine (space-separated) that the page answers to
  // besides its address, the loopback names and the machine's own addresses. Read by the
  // web shell at start.
  std::string webHosts() const;
  void setWebHosts(const std::string& names);
  // The proxy for the connector (type PROXY_NONE when none). setProxy also hands it to the
  // process-wide connector.
  ProxySettings proxy() const;
  void setProxy(const ProxySettings& proxy);

  // ---- plain settings: key in "pref.met", then meaning ----
  // Atomics: commands and the controller write them while the socket pool, the EventLoop
  // and the download worker read them, each value on its own (no setting depends on
  // another being read at the same moment).
  std::atomic<float> uploadLimitKbps{0};                  // "userMaxUpF"; change through setUploadLimit
  std::atomic<float> downloadLimitKbps{0};                // "userMaxDownF"; through setDownloadLimit
  std::atomic<float> lineDownKbps{0};                     // "lineDown": the line's download speed
  std::atomic<uint32_t> pmAllow{0};                       // "pmAllow": who may send private messages
  std::atomic<uint32_t> maxDownloads{5};                  // "maxDown"
  std::atomic<uint32_t> maxUploads{kDefaultMaxUploads};    // "maxNumUp": never read, always 5 at start
  std::atomic<uint32_t> maxConnections{45};               // "maxCon": open peer connections
  std::atomic<uint32_t> adminDoorPort{kDefaultAdminPort};  // "adminDoorPort"
  std::atomic<uint32_t> ipOver{0};                        // "ipOver": kept and written back
  std::atomic<uint32_t> autoConnect{0};                   // "auto": 1 connects at start
  std::atomic<uint32_t> saveCorrupted{1};                 // "saveCor": keep downloads failing verification
  std::atomic<uint32_t> trayCheck{1};                     // "trayCheck"
  std::atomic<uint32_t> verifyCancel{1};                  // "verifyCancel": ask before cancelling
  std::atomic<uint32_t> removeDeadServers{1};             // "servRemove"
  std::atomic<uint32_t> blockSize{kDefaultBlockSize};      // "pSize": never read, always the default
  std::atomic<uint32_t> webPort{kDefaultWebPort};          // "webPort": the web shell's HTTP port, 0 none
  std::atomic<uint32_t> frameMemoryMiB{kDefaultFrameMemoryMiB};  // "frameMemory": read when the peer door opens
  std::atomic<uint32_t> ircPort{kDefaultIrcPort};          // "ircPort": the chat server's port

  // Smoothed peaks ("maxUpSpeed", "maxDownSpeed": KB/s times 1000 in the file).
  PeakRate peakUp;
  PeakRate peakDown;
  // Current total rates in KB/s, written by the transfer side.
  std::atomic<float> currentUpKbps{0};
  std::atomic<float> currentDownKbps{0};
  // Open peer connections, kept by the peer connection list.
  std::atomic<int32_t> peerConnections{0};

 private:
  // True when accepted and applied; `outcome` tells whether the file could be opened.
  bool readFile(const std::string& path, FileOpen& outcome);
  void makeNewIdentity();
  void applyDefaultsForNewIdentity();
  void rebuildStringTable();
  void fillSettingsMeta() REQUIRES(paths_lock_);

  mutable u9_mutex paths_lock_;
  Paths paths_ GUARDED_BY(paths_lock_);
  std::string incoming_ GUARDED_BY(paths_lock_);
  std::string temp_ GUARDED_BY(paths_lock_);
  std::string language_ GUARDED_BY(paths_lock_);
  std::string admin_name_ GUARDED_BY(paths_lock_);
  std::string admin_pass_ GUARDED_BY(paths_lock_);
  std::string web_bind_ GUARDED_BY(paths_lock_);
  std::string irc_server_ GUARDED_BY(paths_lock_);
  std::string ad_server_ GUARDED_BY(paths_lock_);
  std::string home_page_ GUARDED_BY(paths_lock_);
  std::string banner_library_ GUARDED_BY(paths_lock_);
  std::string web_hosts_ GUARDED_BY(paths_lock_);
  ProxySettings proxy_ GUARDED_BY(paths_lock_);
  ClientRecord identity_ GUARDED_BY(paths_lock_);  // the client ID lives in client_id_
  uint16_t port_ GUARDED_BY(paths_lock_) = kDefaultPort;
  MD4Hash user_hash_ GUARDED_BY(paths_lock_);  // copy of the identity's hash
  Meta settings_ GUARDED_BY(paths_lock_);  // touched by load() and save()

  mutable u9_mutex id_lock_;
  uint32_t client_id_ GUARDED_BY(id_lock_) = 0;
  uint32_t server_ip_ GUARDED_BY(id_lock_) = 0;
  uint16_t server_port_ GUARDED_BY(id_lock_) = 0;

  StringTable* string_table_;
  std::function<size_t()> pending_downloads_;
  std::function<void(uint32_t)> id_listener_;
};

// The process-wide preferences.
Preferences& thePreferences();
