// ProxyPage: the web shell's proxy settings dialog. It shows and changes the settings kept in
// "proxy.conf" (u9_pconfig) and in "pref.met", applies them to the connector at once, and
// runs the proxy test and the detection on a thread of its own, one at a time, with their
// texts, fractions and messages sent to the page as "proxyProgress" events; the page's
// Cancel stops the run at its next check.
//
// Threads: calls from the HTTP threads; the run on its own thread (joined by the next run
// and by the destructor). lock_ guards the run's state; the settings file is read and
// written under it too.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "u9min/threads/threads.h"
#include "webshell/shell_part.h"

class Client;

class ProxyPage : public ShellPart {
 public:
  ProxyPage(Client& client, std::string base_dir, Publish publish);
  ~ProxyPage() override;

  std::string prefix() const override { return "proxy"; }
  // The dialog's operations ("proxyGet", "proxySet", "proxyTest", "proxyDetect",
  // "proxyCancel"); the answer as JSON text.
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  std::string settings();
  std::string set(const nlohmann::json& args);
  std::string startRun(bool detect, const nlohmann::json& args);

  Client& client_;
  const std::string conf_path_;
  Publish publish_;
  u9_mutex lock_;
  std::thread run_ GUARDED_BY(lock_);
  std::shared_ptr<std::atomic<bool>> cancel_ GUARDED_BY(lock_);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};
