/*
 * Answers the page's proxy operations: reading and saving proxy.conf in the base directory, and
 * running one proxy test or detection at a time on a thread of its own. That thread's progress
 * reaches the page as proxyProgress events marked with the task. lock_ guards the file, cancel_
 * and run_; running_ is shared with the thread, so a new run is refused until the current one has
 * finished. A saved setting is also copied into the client's preferences.
 */
#include "webshell/proxy_page.h"

#include <arpa/inet.h>

#include "core/client.h"
#include "proxy/connector.h"
#include "proxy/proxy_config.h"
#include "proxy/proxy_detect.h"
#include "proxy/proxy_progress.h"
#include "proxy/proxy_tester.h"
#include "settings/preferences.h"

namespace {

using json = nlohmann::json;

// Bytes that are not UTF-8 are replaced, so the dump does not fail on them.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The run's progress as events; the page answers the detection's warning before it starts.
class PageProgress : public ProxyProgress {
 public:
  PageProgress(ShellPart::Publish publish, std::string task, std::shared_ptr<std::atomic<bool>> cancel, bool confirmed)
      : publish_(std::move(publish)), task_(std::move(task)), cancel_(std::move(cancel)), confirmed_(confirmed) {}

  void status(const std::string& text) override { send(json{{"status", text}}); }
  // The percent is truncated: fractions 0.121 and 0.128 both give 12, so the second sends nothing.
  // Each change of percent sends the fraction once.
  void progress(double fraction) override {
    // A few steps a second at most reach the page: each percent once.
    const int percent = int(fraction * 100);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    send(json{{"fraction", fraction}});
  }
  bool cancelled() override { return cancel_->load(); }
  void message(const std::string& caption, const std::string& text) override {
    send(json{{"caption", caption}, {"message", text}});
  }
  // No question is asked here. The answer is the confirmed flag the page sent with the start, and
  // it goes out with the message so the page can show what was decided.
  bool confirm(const std::string& caption, const std::string& text) override {
    send(json{{"caption", caption}, {"message", text}, {"confirmed", confirmed_}});
    return confirmed_;
  }
  void finish(const std::string& result) { send(json{{"done", true}, {"result", result}}); }

 private:
  void send(json body) {
    body["task"] = task_;
    publish_("proxyProgress", dump(body));
  }

  ShellPart::Publish publish_;
  std::string task_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  bool confirmed_;
  int last_percent_ = -1;
};

const char* detectText(DetectResult result) {
  switch (result) {
    case DetectResult::kFound: return "found";
    case DetectResult::kNoProxy: return "none";
    case DetectResult::kNoComputers: return "Couldn't locate any other computers";
    case DetectResult::kNoIcmp: return "no ICMP";
    case DetectResult::kDeclined: return "declined";
    case DetectResult::kCancelled: return "cancelled";
  }
  // Reached only for a value outside the listed cases.
  return "";
}

// The password itself is never put in the answer, only whether one is stored.
json settingsJson(const u9_pconfig& config) {
  json entries = json::array();
  for (const ProxyEntry& e : config.entries()) {
    entries.push_back(json{{"host", e.host}, {"protocol", e.protocol}, {"port", e.port}, {"system", e.fromSystem}});
  }
  return json{{"entries", entries},
              {"current", config.currentIndex()},
              {"enabled", config.enabled()},
              {"user", config.user()},
              {"hasPassword", !config.password().empty()},
              {"remember", config.rememberPassword()},
              {"testHost", config.testHost()},
              {"testPort", config.testPort()},
              {"warning", kSecurityWarningText}};
}

}  // namespace

ProxyPage::ProxyPage(Client& client, std::string base_dir, Publish publish)
    : client_(client), conf_path_(std::move(base_dir) + "/proxy.conf"), publish_(std::move(publish)) {}

ProxyPage::~ProxyPage() {
  std::thread run;
  {
    u9_lock_guard hold(lock_);
    if (cancel_) cancel_->store(true);
    run.swap(run_);
  }
  if (run.joinable()) run.join();
}

// proxyCancel only raises the current run's flag. With no run started yet it does nothing, and it
// still answers an empty object.
std::string ProxyPage::call(const std::string& op, const json& args) {
  if (op == "proxyGet") return settings();
  if (op == "proxySet") return set(args);
  if (op == "proxyTest") return startRun(false, args);
  if (op == "proxyDetect") return startRun(true, args);
  if (op == "proxyCancel") {
    u9_lock_guard hold(lock_);
    if (cancel_) cancel_->store(true);
    return "{}";
  }
  return dump(json{{"error", "Unknown operation."}});
}

std::string ProxyPage::settings() {
  u9_lock_guard hold(lock_);
  u9_pconfig config(conf_path_);
  config.load();
  return dump(settingsJson(config));
}

// Each field absent from args keeps its stored value, and the password changes only when one is
// sent. Nothing is saved while invalidField names a bad value, and the client's preferences are
// updated only after proxy.conf has been written.
std::string ProxyPage::set(const json& args) {
  u9_lock_guard hold(lock_);
  u9_pconfig config(conf_path_);
  config.load();
  config.selectProtocol(args.value("protocol", config.current().protocol));
  config.current().host = args.value("host", config.current().host);
  config.setPortText(std::to_string(args.value("port", config.current().port)));
  config.setEnabled(args.value("enabled", config.enabled()));
  config.setUser(args.value("user", config.user()));
  if (args.contains("password")) config.setPassword(args["password"].get<std::string>());
  config.setRememberPassword(args.value("remember", config.rememberPassword()));
  if (args.contains("testHost")) config.setTestTarget(args["testHost"].get<std::string>(), args.value("testPort", config.testPort()));
  const std::string bad = config.invalidField();
  if (!bad.empty()) return dump(json{{"error", "This value can't be saved: " + bad}});
  config.registerConnector(&theConnector());
  if (!config.saveAndApply()) return dump(json{{"error", "Can't write proxy.conf"}});
  // The client's own copy, so that its next start and its saves keep the same proxy.
  client_.prefs().setProxy(config.toConnectorSettings());
  client_.saveNow(Client::kSaveSettings);
  return dump(settingsJson(config));
}

// While a run is going, this answers an error. A finished thread is joined before run_ is
// reassigned, because assigning over a joinable std::thread ends the program.
std::string ProxyPage::startRun(bool detect, const json& args) {
  u9_lock_guard hold(lock_);
  if (running_->load()) return dump(json{{"error", "A test or detection is running."}});
  if (run_.joinable()) run_.join();
  auto config = std::make_shared<u9_pconfig>(conf_path_);
  config->load();
  uint32_t subnet = 0;
  const std::string subnet_text = args.value("subnet", std::string());
  if (detect && !subnet_text.empty() && inet_pton(AF_INET, subnet_text.c_str(), &subnet) != 1) {
    return dump(json{{"error", "The subnet is given by an IPv4 address."}});
  }
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  running_->store(true);
  auto progress = std::make_shared<PageProgress>(publish_, detect ? "detect" : "test", cancel_, args.value("confirmed", false));
  // The thread holds its own shared pointers to the configuration, the progress and the running
  // flag. It clears the flag before the finish event, so a page that starts again on seeing done
  // is not refused.
  run_ = std::thread([this, detect, config, progress, subnet, running = running_] {
    if (detect) {
      DetectOptions options;
      if (subnet != 0) options.localAddresses = [subnet] { return std::vector<uint32_t>{subnet}; };
      const DetectResult result = detectProxies(*config, *progress, options);
      if (result == DetectResult::kFound) {
        // Only a found proxy is saved, under lock_ as in set.
        u9_lock_guard hold(lock_);
        config->registerConnector(&theConnector());
        config->saveAndApply();
        client_.prefs().setProxy(config->toConnectorSettings());
        client_.saveNow(Client::kSaveSettings);
      }
      running->store(false);
      progress->finish(detectText(result));
    } else {
      const ProxyTestResult result = testProxy(*config, progress.get(), false);
      running->store(false);
      progress->finish(result == ProxyTestResult::kDisabled ? "No proxy is enabled." : proxyTestText(result));
    }
  });
  return "{}";
}
