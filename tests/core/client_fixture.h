// Helpers of the client-core tests: a loopback address and free port of the test's own, a
// "pref.met" written through the preferences, and a client started in a scratch directory
// with an interpreter whose transcript (lines in, messages out) the tests compare.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "core/hasher_wiring.h"
#include "settings/preferences.h"
#include "share/share_fixture.h"
#include "support/ports.h"
#include "support/wait.h"
#include "u9min/threads/threads.h"

namespace client_test {

using namespace share_test;

// 127.0.X.Y, different for each call and (very likely) for each test process, so that
// parallel tests never share an address. Network order, first octet in the low byte.
inline uint32_t ownLoopbackAddress() {
  static std::atomic<int> next{1};
  int n = next.fetch_add(1);
  int x = 20 + int(getpid() % 200);
  int y = 1 + (n % 250);
  return uint32_t(127) | uint32_t(0) << 8 | uint32_t(x) << 16 | uint32_t(y) << 24;
}

inline uint32_t ipOfDotted(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

inline std::string dotted(uint32_t ip) {
  in_addr a;
  a.s_addr = ip;
  return inet_ntoa(a);
}

// Writes "pref.met" in `dir` with the peer port, the user name and whatever `more` sets.
inline void writePrefs(const std::string& dir, uint16_t port, const std::string& name,
                       const std::function<void(Preferences&)>& more = nullptr) {
  Preferences prefs;
  prefs.load(dir);
  prefs.setPort(port);
  prefs.setUserName(name);
  if (more) more(prefs);
  prefs.save();
}

// A client started in `dir` on its own loopback address, loaded, with an interpreter.
// Messages are recorded from construction on. `plug_in` runs before start() (to plug in
// parts such as a hasher). `prefs`, when given, is the client's own instead of the process's
// (for several clients in one test); it must outlive the client. `bind_ip`, when not 0, is
// the address the client binds (a test that must know it before the start).
class RunningClient {
 public:
  explicit RunningClient(const std::string& dir, bool load = true,
                         const std::function<void(Client&)>& plug_in = nullptr, Preferences* prefs = nullptr,
                         uint32_t bind_ip = 0)
      : dir_(dir), client_(prefs ? *prefs : thePreferences()) {
    library_start();
    bind_ip_ = bind_ip != 0 ? bind_ip : ownLoopbackAddress();
    client_.setLoadedCallback([this] {
      std::lock_guard<std::mutex> hold(lock_);
      loaded_ = true;
      loaded_cv_.notify_all();
    });
    interpreter_ = std::make_unique<CommandInterpreter>(client_);
    interpreter_->setAnswerSource([this](std::string& line) {
      if (answers_.empty()) return false;
      line = answers_.front();
      answers_.erase(answers_.begin());
      return true;
    });
    if (plug_in) plug_in(client_);
    started_ = client_.start(ClientOptions{dir, bind_ip_});
    if (started_ && load) {
      client_.postLoad();
      std::unique_lock<std::mutex> hold(lock_);
      loaded_cv_.wait_for(hold, std::chrono::seconds(20), [this] { return loaded_; });
      hold.unlock();
      // The client's own hasher walks the shared directories after the load; what it shows
      // ("Done loading shared files.") must not fall into a test's transcript.
      if (HasherWiring* hasher = client_.ownHasher()) {
        support::eventually([&] { return hasher->hasher().done(); }, std::chrono::seconds(20));
      }
    }
  }
  ~RunningClient() { stop(); }

  void stop() {
    if (client_.running()) client_.stop();
  }

  // Dispatches each line and returns the messages they showed (also any shown before
  // since the last call).
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    sink_.take();
    for (const std::string& line : lines) interpreter_->dispatch(line.c_str());
    return sink_.take();
  }
  std::vector<std::string> run(const std::string& line) { return run(std::vector<std::string>{line}); }

  void answer(const std::string& line) { answers_.push_back(line); }

  bool started() const { return started_; }
  bool loaded() {
    std::lock_guard<std::mutex> hold(lock_);
    return loaded_;
  }
  Client& client() { return client_; }
  CommandInterpreter& interpreter() { return *interpreter_; }
  RecordingSink& sink() { return sink_; }
  uint32_t bindIp() const { return bind_ip_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  RecordingSink sink_;
  uint32_t bind_ip_ = 0;
  Client client_;
  std::unique_ptr<CommandInterpreter> interpreter_;
  std::vector<std::string> answers_;
  bool started_ = false;
  std::mutex lock_;
  std::condition_variable loaded_cv_;
  bool loaded_ = false;  // guarded by lock_
};

}  // namespace client_test
