// ShellPart: a part of the web shell that answers some of the page's calls (those whose
// operation starts with its prefix) and may send events to the pages. The shell makes its
// parts once (makeShellParts) and destroys them before its event stream closes.
//
// Threads: call() on the HTTP threads, concurrently; a part guards its own state. publish
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class Client;

class ShellPart {
 public:
  // Sends one event ("event: TYPE", data: JSON text without a line end) to every page.
  using Publish = std::function<void(const std::string& type, const std::string& json)>;

  virtual ~ShellPart() = default;
  // The operations this part answers begin with this text ("proxy", ...).
  virtual std::string prefix() const = 0;
  // The answer to operation `op` as JSON text ({"error": "..."} for a refusal).
  virtual std::string call(const std::string& op, const nlohmann::json& args) = 0;
};

// Every part of the shell, made for `client` with the base directory's files.
std::vector<std::unique_ptr<ShellPart>> makeShellParts(Client& client, const std::string& base_dir,
                                                       ShellPart::Publish publish);
