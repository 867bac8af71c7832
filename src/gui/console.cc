#include "gui/console.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "settings/string_table.h"
#include "server/server_events.h"
#include "u9min/threads/threads.h"

namespace {

// How often the main thread looks for a stop request between signals.
constexpr int kStopPollMs = 100;

// Lines from a file descriptor, with a way to cut a blocked read short at shut-down.
// readLine() is called by the console thread (and by askYesNo from whichever thread
// dispatches); lock_ serialises them.
class ConsoleInput {
 public:
  explicit ConsoleInput(int fd) : fd_(fd) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~ConsoleInput() {
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // One line without its line feed (and a carriage return before it). False at the end of
  // input or after close().
  bool readLine(std::string& line) {
    u9_lock_guard hold(lock_);
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (eof_ || closed_) {
        if (closed_ || buffer_.empty()) return false;
        line.swap(buffer_);  // a last line without a line feed
        buffer_.clear();
        return true;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      if (fds[1].revents) {
        closed_ = true;
        continue;
      }
      if (fds[0].revents & POLLNVAL) {
        eof_ = true;
        continue;
      }
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, size_t(got));
    }
  }

  // Ends every read, now and later. Callable from any thread.
  void close() {
    if (wake_[1] >= 0) {
      char byte = 1;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
    }
  }

 private:
  int fd_;
  int wake_[2];
  u9_mutex lock_;
  std::string buffer_ GUARDED_BY(lock_);
  bool eof_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
};

// The console's view of the server link: the shell's window title as a line whenever it
// changes ("Trellisnode Connected To: %s" on login, again when the server's identity
// names it, "Trellisnode Connected To: Offline" when a logged-in link drops), and the search
// pane's "Extending to:" line. Called on the socket-pool and EventLoop threads.
class ConsoleInterface : public ServerEvents {
 public:
  void connected(const std::string& server_name) override {
    u9_lock_guard hold(lock_);
    connected_ = true;
    showTitleLocked("Trellisnode Connected To: " + server_name);
  }
  void serverIdentified(const std::string& server_name) override {
    u9_lock_guard hold(lock_);
    if (connected_) showTitleLocked("Trellisnode Connected To: " + server_name);
  }
  // Only a link that was up can go down: an attempt that never logged in has said so
  // with "Can't connect to" already.
  void disconnected() override {
    u9_lock_guard hold(lock_);
    if (!connected_) return;
    connected_ = false;
    showTitleLocked("Trellisnode Connected To: Offline");
  }
  void extendingTo(const std::string& server_name) override {
    messageSink().print("%s %s", theStringTable().get(STRINGS_EXTENDING_TO), server_name.c_str());
  }

 private:
  void showTitleLocked(const std::string& title) REQUIRES(lock_) {
    if (title == title_) return;
    title_ = title;
    messageSink().print("%s", title_.c_str());
  }

  u9_mutex lock_;
  bool connected_ GUARDED_BY(lock_) = false;  // logged in to a server
  std::string title_ GUARDED_BY(lock_) = "Trellisnode Not Connected";
};

}  // namespace

const char* consoleUsage() {
  return "Usage: trellisnode [--dir DIR] [--bind ADDR] [--connect] [LINK]\n"
         "Runs the client: commands are read from standard input (type ? for help).\n"
         "  --dir DIR     keep the client's files in DIR (default: $TRELLISNODE_HOME, else\n"
         "                $XDG_DATA_HOME/trellisnode, else ~/.local/share/trellisnode)\n"
         "  --bind ADDR   listen on, and connect from, the local IPv4 address ADDR\n"
         "  --connect     connect to a server at start (this run only; see also `auto`)\n"
         "  LINK          a tnd4://|server|ADDR|PORT| or tnd4://|file|NAME|SIZE|HASH| link\n";
}

bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::ostream& err) {
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    auto takeValue = [&](const char* name) -> bool {
      size_t n = strlen(name);
      if (word.size() > n && word.compare(0, n, name) == 0 && word[n] == '=') {
        value = word.substr(n + 1);
        return true;
      }
      if (word != name) return false;
      value = argv[++i];  // present: checked above
      return true;
    };
    if ((word == "--dir" || word == "--bind") && i + 1 >= argc) {
      err << "trellisnode: option " << word << " needs a value\n";
      return false;
    }
    if (word == "--connect") {
      options.connect = true;
    } else if (takeValue("--dir")) {
      if (value.empty()) {
        err << "trellisnode: --dir needs a directory\n";
        return false;
      }
      options.dir = value;
    } else if (takeValue("--bind")) {
      in_addr address;
      if (value.empty() || inet_pton(AF_INET, value.c_str(), &address) != 1) {
        err << "trellisnode: --bind needs an IPv4 address such as 127.0.0.2\n";
        return false;
      }
      options.bind_ip = address.s_addr;  // first octet in the low byte, as the client keeps it
    } else if (word.size() > 1 && word[0] == '-') {
      err << "trellisnode: unknown option '" << word << "'\n";
      return false;
    } else if (word.find('|') == std::string::npos) {
      err << "trellisnode: unknown command '" << word << "'\n";
      return false;
    } else if (options.link.empty()) {
      options.link = word;
    } else {
      err << "trellisnode: only one link may be given\n";
      return false;
    }
  }
  return true;
}

void takeUpLink(Client& client, const std::string& text) { client.openLink(text); }

int runConsole(const ConsoleOptions& options) {
  // Every thread inherits this mask, so SIGINT and SIGTERM reach only the wait below; a
  // peer that goes away never raises SIGPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string base = resolveBaseDirectory(options.dir.empty() ? nullptr : options.dir.c_str());
  if (!base.empty() && !makeDirectories(base)) {
    messageSink().alert("Can't create the directory %s", base.c_str());
    return 1;
  }

  library_start();
  Client client;
  ConsoleInterface ui;
  client.setInterface(&ui);
  CommandInterpreter interpreter(client);
  ConsoleInput input(STDIN_FILENO);
  interpreter.setAnswerSource([&input](std::string& line) {
    if (!input.readLine(line)) return false;
    if (line.size() > CommandInterpreter::kMaxAnswer) line.resize(CommandInterpreter::kMaxAnswer);
    return true;
  });
  setCommandInterpreter(&interpreter);

  // Commands are read once the data files are loaded, so that the first lines already see
  // the lists (a script piped in would otherwise race the load).
  u9_mutex load_lock;
  std::condition_variable_any load_done;
  bool loaded GUARDED_BY(load_lock) = false;
  bool stopping GUARDED_BY(load_lock) = false;
  client.setLoadedCallback([&] {
    u9_lock_guard hold(load_lock);
    loaded = true;
    load_done.notify_all();
  });

  if (!client.start(ClientOptions{base, options.bind_ip})) {
    setCommandInterpreter(nullptr);
    return 1;
  }
  client.postLoad();
  if (!options.link.empty()) takeUpLink(client, options.link);
  if (options.connect) client.connect(std::nullopt);
  if (isatty(STDIN_FILENO)) messageSink().print("Trellisnode is running in %s. Type ? for help.", base.c_str());

  std::thread reader([&] {
    {
      u9_unique_lock hold(load_lock);
      load_done.wait(hold, [&] { return loaded || stopping; });
      if (!loaded) return;
    }
    std::string line;
    while (interpreter.running() && input.readLine(line)) interpreter.dispatch(line.c_str());
  });

  // The stop request: `q` answered yes (or the controller's stop), or a signal.
  timespec slice{0, kStopPollMs * 1000000L};
  while (interpreter.running()) {
    int signal_number = sigtimedwait(&stop_signals, nullptr, &slice);
    if (signal_number == SIGINT || signal_number == SIGTERM) break;
  }

  {
    u9_lock_guard hold(load_lock);
    stopping = true;
    load_done.notify_all();
  }
  input.close();
  reader.join();
  setCommandInterpreter(nullptr);
  client.stop();
  return 0;
}
