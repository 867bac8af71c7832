/*
 * Checks and carries out the web shell's dialog operations: adding and removing servers, saving
 * the options, and browsing folders. The parsing helpers turn JSON fields into text and then into
 * bounded values, and each refusal is a FieldFault naming the field it concerns. Changes to the
 * server list and preferences run inside commandRunner().runAndWait, so each call blocks until its
 * change has been made and saved. Saving the options checks every field first and collects all
 * faults. Only a fault-free result is applied, with the directories changed first so a refusal
 * there leaves the rest untouched.
 */
#include "webshell/dialog_calls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "core/command_runner.h"
#include "server/server_link.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "share/share_list.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"
#include "webshell/internal/shell_files.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;

// 253 is the longest textual DNS host name.
constexpr size_t kMaxHostName = 253;
// String fields longer than this are cut by fieldText before any check.
constexpr size_t kMaxFieldText = 4096;
// The limits and the line speed in KB/s: beyond this a typing slip, not a line.
constexpr double kMaxKbps = 10'000'000;

// A message sink that keeps what the preferences say when they refuse a directory.
class Said : public MessageSink {
 public:
  // All messages shown so far, joined into one line.
  std::string text() {
    u9_lock_guard hold(lock_);
    return text_;
  }

 protected:
  // Joins messages with a space and strips trailing newlines and spaces, so "a\n" then "b" reads
  // "a b".
  void show(const char* text) override {
    u9_lock_guard hold(lock_);
    if (!text_.empty()) text_ += ' ';
    text_ += text;
    while (!text_.empty() && (text_.back() == '\n' || text_.back() == ' ')) text_.pop_back();
  }

 private:
  u9_mutex lock_;
  std::string text_ GUARDED_BY(lock_);
};

// Strips space, tab, CR and LF at both ends; text made only of these gives empty. Example: "  ab
// \n" gives "ab".
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What the user typed, shown back in a message: quoted, cut, one line.
std::string asTyped(const std::string& text) {
  // Keeps the first 40 bytes and turns control bytes into spaces, so a pasted multi-line value
  // stays on one line of the message.
  std::string shown = text.substr(0, 40);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
}

// Bytes below 0x20 and DEL count as control characters.
bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A field as text: strings as sent, numbers as written; none when absent or null.
std::optional<std::string> fieldText(const json& fields, const char* key) {
  // Booleans become "1" or "0", so flag accepts JSON true and false. Integers are written as JSON
  // writes them, floats through the default stream format (2.5 gives "2.5"), and arrays or objects
  // become "?".
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>().substr(0, kMaxFieldText);
  if (it->is_boolean()) return std::string(it->get<bool>() ? "1" : "0");
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    std::ostringstream out;
    out << it->get<double>();
    return out.str();
  }
  return std::string("?");
}

// A whole decimal number from `min` to `max`, digits only (no sign, point or exponent).
std::optional<uint64_t> wholeNumber(const std::string& text, uint64_t min, uint64_t max) {
  // At most 19 digits keeps strtoull below the uint64 limit, so it cannot overflow; leading zeros
  // count toward the 19, and "0080" gives 80.
  const std::string t = trimmed(text);
  if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const uint64_t value = std::strtoull(t.c_str(), nullptr, 10);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A number of KB/s: digits with at most one point, from 0 to kMaxKbps.
std::optional<double> kbps(const std::string& text) {
  // No '-' is allowed, so negatives are refused. "5." and ".5" pass, and a lone "." is refused;
  // the 24-byte cap bounds strtod's input.
  const std::string t = trimmed(text);
  if (t.empty() || t.size() > 24 || t.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(t.begin(), t.end(), '.') > 1 || t == ".") {
    return std::nullopt;
  }
  const double value = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(value) || value > kMaxKbps) return std::nullopt;
  return value;
}

// stat follows symbolic links, so a link to a folder counts as a directory here.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The page shows the text beside the input named by "field".
std::string faultAnswer(const FieldFault& fault) { return dump(json{{"error", fault.text}, {"field", fault.field}}); }

std::string dottedKey(uint32_t ip, uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = ip;
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// ---- adding a server ----

std::optional<uint32_t> resolveHostName(const std::string& name) {
  // An address of 0 is treated the same as a failed lookup.
  std::unique_ptr<u9_address> found = resolve_host(name.c_str(), false);
  if (!found || found->ip() == 0) return std::nullopt;
  return found->ip();
}

// The port is checked before the host, so a bad port is reported even when the host is empty; an
// empty port takes the default server port.
std::variant<ServerEntry, FieldFault> checkServerEntry(const std::string& host_text, const std::string& port_text,
                                                       const HostResolver& resolve) {
  const std::string host = trimmed(host_text);
  const std::string port = trimmed(port_text);
  ServerEntry entry;
  if (port.empty()) {
    entry.port = uint16_t(CommandInterpreter::kDefaultServerPort);
  } else if (std::optional<uint64_t> n = wholeNumber(port, 1, 65535)) {
    entry.port = uint16_t(*n);
  } else {
    return FieldFault{"port", "Port: " + asTyped(port) + " is not a port; give a whole number from 1 to 65535."};
  }
  if (host.empty()) return FieldFault{"host", "Address: type the server's IP address or host name."};
  // Only name characters are allowed, with no leading '.' or '-' and no empty label, so "host:80"
  // and "a..b" are refused here before any lookup.
  const bool name_chars = host.size() <= kMaxHostName &&
                          host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
                              std::string::npos &&
                          host.front() != '.' && host.front() != '-' && host.find("..") == std::string::npos;
  if (!name_chars) {
    return FieldFault{"host", "Address: " + asTyped(host) +
                                  " is neither an IP address nor a host name (letters, digits, '-' and '.'; the port "
                                  "goes in its own field)."};
  }
  // A text whose last label begins with a digit is meant as a dotted address: it must be
  // one, never a name looked up ("383.256.256.257" and "127.0.0" are refused, not guessed).
  const size_t dot = host.rfind('.');
  const char last_first = dot == std::string::npos ? host[0] : (dot + 1 < host.size() ? host[dot + 1] : '\0');
  in_addr address{};
  if (std::isdigit(static_cast<unsigned char>(last_first)) || last_first == '\0') {
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
      return FieldFault{"host", "Address: " + asTyped(host) + " is not an IP address (four numbers from 0 to 255 with dots between them)."};
    }
    entry.ip = address.s_addr;
  } else {
    std::optional<uint32_t> found = resolve(host);
    if (!found) return FieldFault{"host", "Address: can't find the host " + asTyped(host) + "; check the name, or type its IP address."};
    entry.ip = *found;
  }
  const uint32_t first = ntohl(entry.ip) >> 24;
  if (entry.ip == 0 || first == 0 || first >= 224) {
    const std::string key = dottedKey(entry.ip, entry.port);
    // The message shows the address without its port.
    return FieldFault{"host", "Address: " + key.substr(0, key.find(':')) + " cannot be a server's address."};
  }
  return entry;
}

// ---- the options ----

OptionsCheck checkOptions(const json& fields, const Preferences& prefs) {
  // Every value starts from the current preference, and an absent or null field keeps it. Faults
  // accumulate so the page can mark every bad field at once, and the values are meant to be
  // applied only when there are no faults.
  OptionsCheck check;
  OptionValues& v = check.values;
  auto fault = [&](const char* key, const std::string& text) { check.faults.push_back(FieldFault{key, text}); };
  // min is 1 for the client and remote-control ports and 0 for the web shell port.
  auto port = [&](const char* key, const char* label, uint32_t current, uint64_t min, uint16_t& out) {
    out = uint16_t(current);
    std::optional<std::string> text = fieldText(fields, key);
    if (!text) return;
    if (std::optional<uint64_t> n = wholeNumber(*text, min, 65535)) {
      out = uint16_t(*n);
    } else {
      fault(key, std::string(label) + ": " + asTyped(trimmed(*text)) + " is not a port; give a whole number from " +
                     std::to_string(min) + " to 65535.");
    }
  };
  auto rate = [&](const char* key, const char* label, float current, float& out) {
    out = current;
    std::optional<std::string> text = fieldText(fields, key);
    if (!text) return;
    if (std::optional<double> n = kbps(*text)) {
      out = float(*n);
    } else {
      fault(key, std::string(label) + ": " + asTyped(trimmed(*text)) + " is not a speed; give KB/s as a number from 0 (no limit) up.");
    }
  };
  // Accepts "1", "true", "0" and "false" exactly; anything else, including "yes", is a fault.
  auto flag = [&](const char* key, const char* label, uint32_t current, bool& out) {
    out = current != 0;
    std::optional<std::string> text = fieldText(fields, key);
    if (!text) return;
    if (*text == "1" || *text == "true") out = true;
    else if (*text == "0" || *text == "false") out = false;
    else fault(key, std::string(label) + ": on or off, not " + asTyped(*text) + ".");
  };
  // A path equal to the current one after trimming is taken without further checks. Any other path
  // must be absolute, free of control characters and free of the conflict the preferences report.
  auto directory = [&](const char* key, const char* label, const std::string& current, std::string& out) {
    out = current;
    std::optional<std::string> text = fieldText(fields, key);
    if (!text) return;
    const std::string path = trimmed(*text);
    if (path == current) return;
    if (path.empty()) {
      fault(key, std::string(label) + ": type a folder, or choose one with the button beside it.");
    } else if (path[0] != '/') {
      fault(key, std::string(label) + ": " + asTyped(path) + " is not a full path; it starts with /.");
    } else if (hasControl(path)) {
      fault(key, std::string(label) + ": the path holds a control character.");
    } else if (const std::string why = prefs.downloadDirectoryConflict(path); !why.empty()) {
      fault(key, std::string(label) + ": can't use " + path + ": " + why + ".");
    } else {
      out = path;
    }
  };

  // Empty, over kMaxUserName or control-bearing names are faults and keep the current name.
  v.name = prefs.userName();
  if (std::optional<std::string> text = fieldText(fields, "name")) {
    const std::string name = trimmed(*text);
    if (name.empty()) fault("name", "User name: type the name other users see.");
    else if (name.size() > Preferences::kMaxUserName) fault("name", "User name: at most " + std::to_string(Preferences::kMaxUserName) + " characters.");
    else if (hasControl(name)) fault("name", "User name: the name holds a control character.");
    else v.name = name;
  }
  port("port", "Port for other clients", prefs.port(), 1, v.port);
  port("adminPort", "Remote-control port", prefs.adminDoorPort.load(), 1, v.admin_port);
  rate("download", "Download limit", prefs.downloadLimitKbps.load(), v.download_kbps);
  rate("upload", "Upload limit", prefs.uploadLimitKbps.load(), v.upload_kbps);
  rate("line", "Line speed", prefs.lineDownKbps.load(), v.line_kbps);
  // Any count from 0 to UINT32_MAX is accepted.
  v.max_connections = prefs.maxConnections.load();
  if (std::optional<std::string> text = fieldText(fields, "maxCon")) {
    if (std::optional<uint64_t> n = wholeNumber(*text, 0, UINT32_MAX)) v.max_connections = uint32_t(*n);
    else fault("maxCon", "Connections from peers: " + asTyped(trimmed(*text)) + " is not a count; give a whole number from 0 up.");
  }
  directory("temp", "Temporary directory", prefs.tempDir(), v.temp);
  directory("incoming", "Incoming directory", prefs.incomingDir(), v.incoming);
  // The preference holds the file name with ".str"; the field holds it without, so "en.str"
  // compares as "en". The size check keeps a bare ".str" whole.
  std::string lang = prefs.language();
  if (lang.size() > 4 && lang.ends_with(".str")) lang.resize(lang.size() - 4);
  v.lang = lang;
  if (std::optional<std::string> text = fieldText(fields, "lang")) {
    const std::string name = trimmed(*text);
    if (name != lang) {
      // The name picks a file in the base directory, never one elsewhere.
      if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || hasControl(name)) {
        fault("lang", "String table: " + asTyped(name) + " is not a string table's name (a file name without '/' or \".str\").");
      } else if (!isFile(prefs.paths().file(name + ".str"))) {
        fault("lang", "String table: there is no " + name + ".str in " + prefs.paths().base + ".");
      } else {
        v.lang = name;
      }
    }
  }
  flag("auto", "Connect at start", prefs.autoConnect.load(), v.auto_connect);
  flag("saveCor", "Save corrupted complete downloads", prefs.saveCorrupted.load(), v.save_corrupted);
  flag("servRemove", "Remove dead servers", prefs.removeDeadServers.load(), v.remove_dead);
  flag("verifyCancel", "Ask before cancelling", prefs.verifyCancel.load(), v.verify_cancel);
  flag("trayCheck", "Close sends to System Tray", prefs.trayCheck.load(), v.tray_check);
  // Only 0, 1 or 2 are accepted.
  v.pm_allow = prefs.pmAllow.load();
  if (std::optional<std::string> text = fieldText(fields, "pmAllow")) {
    if (std::optional<uint64_t> n = wholeNumber(*text, 0, 2)) v.pm_allow = uint32_t(*n);
    else fault("pmAllow", "Private messages from: 0 (all), 1 (open sessions) or 2 (friends), not " + asTyped(trimmed(*text)) + ".");
  }
  port("webPort", "Web shell port", prefs.webPort.load(), 0, v.web_port);
  return check;
}

// ---- folders ----

std::string normalFolderPath(const std::string& text, const std::string& home) {
  // Expands a leading "~" to home, refuses relative paths with an empty result, and drops empty
  // and "." parts. ".." removes the previous part but never climbs above the root. Example:
  // "/a/./b/../c//" gives "/a/c", and "/.." gives "/".
  std::string path = trimmed(text);
  if (path == "~" || path.starts_with("~/")) path = home + path.substr(1);
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// ---- the calls ----

DialogCalls::DialogCalls(Client& client, HostResolver resolve) : client_(client), resolve_(std::move(resolve)) {}

std::string DialogCalls::call(const std::string& op, const json& args) {
  // Names not listed get an error answer, not an exception.
  if (op == "dialogAddServer") return addServer(args);
  if (op == "dialogRemoveServer") return removeServer(args);
  if (op == "dialogSaveOptions") return saveOptions(args);
  if (op == "dialogFolders") return folders(args);
  return dump(json{{"error", "Unknown operation."}});
}

// The host is checked and resolved before entering the runner, so a slow lookup does not hold it.
// Inside the runner, the duplicate test and the add happen together with the save.
std::string DialogCalls::addServer(const json& args) {
  std::variant<ServerEntry, FieldFault> checked =
      checkServerEntry(fieldText(args, "host").value_or(""), fieldText(args, "port").value_or(""), resolve_);
  if (const FieldFault* fault = std::get_if<FieldFault>(&checked)) return faultAnswer(*fault);
  const ServerEntry entry = std::get<ServerEntry>(checked);
  const std::string key = dottedKey(entry.ip, entry.port);
  const std::string host = trimmed(fieldText(args, "host").value_or(""));
  std::optional<FieldFault> refused;
  // The lambda captures locals by reference, which holds because runAndWait returns only after it
  // ran.
  client_.commandRunner().runAndWait([&] {
    ServerList& servers = client_.serverLink().serverList();
    if (servers.contains(entry.ip, entry.port)) {
      refused = FieldFault{"host", "Address: " + key + " is in the server list already."};
    } else if (!client_.addServer(entry.ip, entry.port)) {
      refused = FieldFault{"host", "Address: the server list is full; remove a server first."};
    } else {
      client_.saveNow(Client::kSaveServers);
    }
  });
  if (refused) return faultAnswer(*refused);
  // A typed dotted address shows just the key; a name shows as "name (ip:port)".
  std::string shown = host == key.substr(0, key.find(':')) ? key : host + " (" + key + ")";
  return dump(json{{"key", key}, {"lines", {shown + " " + theStringTable().get(STRINGS_ADDED)}}});
}

// Removal takes only a dotted address and a port from 1 to 65535, as sent in a key, never a name.
std::string DialogCalls::removeServer(const json& args) {
  in_addr address{};
  const std::string ip = fieldText(args, "ip").value_or("");
  std::optional<uint64_t> port = wholeNumber(fieldText(args, "port").value_or(""), 1, 65535);
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1 || !port) return dump(json{{"error", "Not a server's address."}});
  bool removed = false;
  // The presence test runs in the runner, so a server removed meanwhile is reported instead of
  // removed twice.
  client_.commandRunner().runAndWait([&] {
    ServerList& servers = client_.serverLink().serverList();
    if (!servers.contains(address.s_addr, uint16_t(*port))) return;
    servers.remove(address.s_addr, uint16_t(*port));
    client_.saveNow(Client::kSaveServers);
    removed = true;
  });
  if (!removed) return dump(json{{"error", "That server is not in the list any more."}});
  return dump(json{{"lines", {"Server Removed."}}});
}

std::string DialogCalls::saveOptions(const json& args) {
  std::vector<std::string> notes;
  std::vector<FieldFault> faults;
  // Checking and applying share one runAndWait, so the preferences cannot change between them; a
  // refusal from apply joins the faults.
  client_.commandRunner().runAndWait([&] {
    OptionsCheck check = checkOptions(args, client_.prefs());
    faults = std::move(check.faults);
    if (!faults.empty()) return;
    if (std::optional<FieldFault> refused = apply(check.values, notes)) faults.push_back(*refused);
  });
  if (!faults.empty()) {
    json named = json::object();
    // One entry per field; if a field had two faults, the later text wins in this map.
    for (const FieldFault& f : faults) named[f.field] = f.text;
    const std::string first = faults.front().text;
    return dump(json{{"error", "Options not saved. " + first}, {"fields", named}});
  }
  // Restart notes from apply follow the saved line.
  notes.insert(notes.begin(), "Options saved.");
  return dump(json{{"saved", true}, {"lines", notes}});
}

std::optional<FieldFault> DialogCalls::apply(const OptionValues& v, std::vector<std::string>& notes) {
  Preferences& p = client_.prefs();
  // The directories first: the only changes the client may still refuse (a download that
  // started since the check keeps the temporary directory), and then nothing else changed.
  const std::string old_temp = p.tempDir();
  if (v.temp != old_temp) {
    Said said;
    if (!p.setTempDir(v.temp, said)) return FieldFault{"temp", "Temporary directory: " + said.text()};
  }
  if (v.incoming != p.incomingDir()) {
    Said said;
    if (!p.setIncomingDir(v.incoming, said)) {
      // Puts the old temporary directory back so a refused save changes neither directory;
      // messages from that restore are dropped.
      Said ignored;
      p.setTempDir(old_temp, ignored);
      return FieldFault{"incoming", "Incoming directory: " + said.text()};
    }
    // The incoming directory is always shared: the list takes the new one at once.
    client_.changeSharedDirectories(client_.shareList().entries());
  }
  if (v.name != p.userName()) p.setUserName(v.name);
  if (v.port != p.port()) {
    p.setPort(v.port);
    notes.push_back("Port will change when you restart.");
  }
  if (v.admin_port != p.adminDoorPort.load()) {
    p.adminDoorPort = v.admin_port;
    notes.push_back("Remote-control port will change when you restart.");
  }
  // The upload limit first: it caps the download limit.
  p.setUploadLimit(v.upload_kbps);
  p.setDownloadLimit(v.download_kbps);
  p.lineDownKbps = v.line_kbps;
  p.maxConnections = v.max_connections;
  std::string lang = p.language();
  // The stored name carries ".str"; setLanguage gets the bare name.
  if (lang != v.lang + ".str") p.setLanguage(v.lang);
  p.autoConnect = v.auto_connect ? 1 : 0;
  p.saveCorrupted = v.save_corrupted ? 1 : 0;
  p.removeDeadServers = v.remove_dead ? 1 : 0;
  p.verifyCancel = v.verify_cancel ? 1 : 0;
  p.trayCheck = v.tray_check ? 1 : 0;
  p.pmAllow = v.pm_allow;
  if (v.web_port != p.webPort.load()) {
    p.webPort = v.web_port;
    notes.push_back("Web shell port will change when you restart.");
  }
  // One save after all fields have been set.
  client_.saveNow(Client::kSaveSettings);
  return std::nullopt;
}

std::string DialogCalls::folders(const json& args) {
  // HOME is used only when it is absolute, normalized with "/" as its own home; otherwise home is
  // "/". An empty path opens home.
  const char* home_env = getenv("HOME");
  const std::string home = home_env && *home_env == '/' ? normalFolderPath(home_env, "/") : "/";
  const std::string asked = fieldText(args, "path").value_or("");
  std::string path = trimmed(asked).empty() ? home : normalFolderPath(asked, home);
  if (path.empty()) return faultAnswer({"path", "Folder: " + asTyped(trimmed(asked)) + " is not a full path; it starts with / (or ~ for your home)."});
  // Starting at a folder already chosen that is not there (yet): the nearest one above it.
  if (args.value("nearest", false)) {
    while (path != "/" && !isDirectory(path)) path = normalFolderPath(path + "/..", home);
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    // stat tells why the folder could not be opened: unreadable, a file, or absent.
    const std::string why = isDirectory(path) ? "can't be read" : isFile(path) ? "is a file, not a folder" : "does not exist";
    return faultAnswer({"path", "Folder: " + path + " " + why + "."});
  }
  std::vector<std::string> dirs;
  // Hidden entries, "." and ".." included, are skipped. Listing stops at kMaxFolderEntries in
  // readdir order, and only then is it sorted.
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (isDirectory(path + (path == "/" ? "" : "/") + name)) dirs.push_back(name);
    if (dirs.size() >= kMaxFolderEntries) break;
  }
  closedir(dir);
  std::sort(dirs.begin(), dirs.end());
  json answer{{"path", path}, {"dirs", dirs}};
  // "parent" is absent at the root, where there is nothing above.
  if (path != "/") answer["parent"] = normalFolderPath(path + "/..", home);
  return dump(answer);
}
