// TagCalls: the page's tag editor for a shared file, named by its hash in "hash": its tags
// ("tagsGet"), and adding or changing one ("tagsAdd": "name", "value", "number") or
// removing one ("tagsRemove": "name"). Each answers with the file's tags after the change
// and, when the change was refused, the reason in "message".
//
// Threads: call() on the HTTP threads, concurrently; the edits take the shared list's lock.
#pragma once

#include <functional>
#include <string>

#include "webshell/shell_part.h"

class TagCalls : public ShellPart {
 public:
  // `changed` is told when a file's tags changed (the shared files' rows show them).
  TagCalls(Client& client, std::function<void()> changed);

  std::string prefix() const override { return "tags"; }
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  Client& client_;
  const std::function<void()> changed_;
};
