// TransferCalls: the page's calls on transfers and shares: downloading a search result by
// its hash ("download"), changing a download ("changeDownload": "hash" and "option", one of
// the console's download options: p pause, r resume, c cancel, l/n/h priority) and ending
// the share of a folder ("unshare": "path").
//
// Threads: call() on the HTTP threads, concurrently; the part keeps no state of its own.
#pragma once

#include <string>

#include "webshell/shell_part.h"

class TransferCalls : public ShellPart {
 public:
  TransferCalls(Client& client, ShellViewHooks views);

  std::string prefix() const override { return "transfer"; }
  bool answers(const std::string& op) const override;
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  Client& client_;
  const ShellViewHooks views_;
};
