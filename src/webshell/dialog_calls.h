// DialogCalls: what stands behind the page's dialogs that change the client's lists and
// settings: adding and removing a server ("dialogAddServer", "dialogRemoveServer"), saving
// the options ("dialogSaveOptions") and walking folders for a folder field
// ("dialogFolders"). The page checks its fields as the user types; these calls check them
// again, since any page (or script) may send anything. Every field is checked before
// anything changes: a refusal changes nothing, and its answer names the field (its key in
// "field" or "fields", its label in the text) and the fault.
//
// Threads: call() on the HTTP threads, concurrently. Changes run on the client's command
// runner, in order with the console's and the remote controller's commands; a host name is
// looked up on the calling HTTP thread first, so a slow lookup never holds the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/shell_part.h"

class Client;
class Preferences;

// A field that cannot be used: its key in the call and the text for the user, which begins
// with the field's label as the dialog shows it.
struct FieldFault {
  std::string field;
  std::string text;
};

// ---- adding a server ----

// The IPv4 address (network order) that a host name stands for, or none.
using HostResolver = std::function<std::optional<uint32_t>(const std::string& name)>;
// The system's look-up (resolve_host), IPv4 only.
std::optional<uint32_t> resolveHostName(const std::string& name);

struct ServerEntry {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
};
// The add-server dialog's fields: "host" a dotted address or a host name (which `resolve`
// must find), "port" a whole number from 1 to 65535, empty for the default port. An
// address that no server can have (0.0.0.0, broadcast, multicast) is refused.
std::variant<ServerEntry, FieldFault> checkServerEntry(const std::string& host, const std::string& port,
                                                       const HostResolver& resolve);

// ---- the options ----

// The options dialog's values, checked.
struct OptionValues {
  std::string name;
  uint16_t port = 0;
  uint16_t admin_port = 0;
  float download_kbps = 0;
  float upload_kbps = 0;
  float line_kbps = 0;
  uint32_t max_connections = 0;
  std::string temp;
  std::string incoming;
  std::string lang;  // without ".str"
  bool auto_connect = false;
  bool save_corrupted = false;
  bool remove_dead = false;
  bool verify_cancel = false;
  bool tray_check = false;
  uint32_t pm_allow = 0;
  uint16_t web_port = 0;
};
struct OptionsCheck {
  OptionValues values;
  std::vector<FieldFault> faults;  // one per faulty field, in the dialog's order
};
// Reads the options dialog's fields (by the keys of the "options" call; text or JSON
// numbers and booleans); a field that is absent keeps the value `prefs` has. The
// directories are checked against the file system only when they change.
OptionsCheck checkOptions(const nlohmann::json& fields, const Preferences& prefs);

// ---- folders ----

// `text` as an absolute path without ".", ".." or repeated separators ("~" is `home`);
// "" when it is not absolute.
std::string normalFolderPath(const std::string& text, const std::string& home);

class DialogCalls : public ShellPart {
 public:
  static constexpr size_t kMaxFolderEntries = 5000;

  explicit DialogCalls(Client& client, HostResolver resolve = resolveHostName);
  DialogCalls(const DialogCalls&) = delete;
  DialogCalls& operator=(const DialogCalls&) = delete;

  std::string prefix() const override { return "dialog"; }
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  std::string addServer(const nlohmann::json& args);
  std::string removeServer(const nlohmann::json& args);
  std::string saveOptions(const nlohmann::json& args);
  std::string folders(const nlohmann::json& args);
  // Applies checked values; a fault when the client refuses a directory after all (a
  // download started meanwhile), with nothing changed.
  std::optional<FieldFault> apply(const OptionValues& values, std::vector<std::string>& notes);

  Client& client_;
  const HostResolver resolve_;
};
