// ShellPart: a part of the web shell that answers some of the page's calls (those whose
// operation starts with its prefix) and may send events to the pages. The shell makes its
// parts once (makeShellParts) and destroys them before its event stream closes.
//
// Threads: call() on the HTTP threads, concurrently; a part guards its own state. publish
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class Client;
class ClientRecord;

class ShellPart {
 public:
  // Sends one event ("event: TYPE", data: JSON text without a line end) to every page.
  using Publish = std::function<void(const std::string& type, const std::string& json)>;

  virtual ~ShellPart() = default;
  // The operations this part answers begin with this text ("proxy", ...); its documents
  // are served under "/PREFIX/".
  virtual std::string prefix() const = 0;
  // True for the operations this part answers: by default those that begin with prefix().
  virtual bool answers(const std::string& op) const { return op.rfind(prefix(), 0) == 0; }
  // The answer to operation `op` as JSON text ({"error": "..."} for a refusal).
  virtual std::string call(const std::string& op, const nlohmann::json& args) = 0;

  // A document the part serves itself at GET /PREFIX/NAME: its type, body and the headers
  // that replace the shell's defaults of the same name (a framed page's own policy).
  struct Document {
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The document `name` (the rest of the path, URL-decoded), or none (404). The name
  // comes from the browser: it is checked before it names anything.
  virtual std::optional<Document> document(const std::string& name) { return std::nullopt; }
  // Origins ("http://HOST:PORT") that the shell's page may show in its frames besides its
  // own, read when the page is served.
  virtual std::vector<std::string> frameSources() { return {}; }
};

// What some parts tell the shell's own views (any thread; the shell's views take their
// own lock).
struct ShellViewHooks {
  // The shared files' rows changed (their tags were edited).
  std::function<void()> shared_files_changed;
  // The shared folders changed (and with them the shared files).
  std::function<void()> shared_folders_changed;
  // A download was paused, resumed, cancelled or given another priority.
  std::function<void()> downloads_changed;
  // The page browses `peer`'s files: the friend-files view shows that peer's.
  std::function<void(const ClientRecord& peer)> browsing;
};

// Every part of the shell, made for `client` with the base directory's files.
std::vector<std::unique_ptr<ShellPart>> makeShellParts(Client& client, const std::string& base_dir,
                                                       ShellPart::Publish publish, ShellViewHooks views);
