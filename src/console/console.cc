#include "console/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/command_runner.h"
#include "core/command_interpreter.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "console/browser_launch.h"
#include "console/internal/console_input.h"
#include "console/internal/console_terminal.h"
#include "console/single_instance.h"
#include "core/ui_fanout.h"
#include "webshell/web_shell.h"
#include "server/server_events.h"
#include "u9min/threads/threads.h"

namespace {

static_assert(std::string_view(WebShell::kLaunchFile) == kPageLaunchFileName);

constexpr const char* kReconnectHint =
    "Auto-connect is off: type c to connect again, or auto to have the client reconnect by itself.";

// How often the main thread looks for a stop request between signals.
constexpr int kStopPollMs = 100;

// How long a second start waits for a client that holds the directory but is still starting
// to open its instance socket.
constexpr std::chrono::milliseconds kStartingClientWait{5000};

// Opens the client's page in the browser when there is a page and the options and the
// session allow it (`forced`: the user asked for it, --no-browser or not). The browser gets
// an owner-only file that sends it on to a fresh one-time launch address, so that the
// address never shows in the process list; without a desktop, the file is named on the
// message sink. Any thread.
void showPage(const ConsoleOptions& options, WebShell* shell, bool forced) {
  if (!shell) return;
  const EnvironmentLookup env = [](const char* name) -> const char* { return ::getenv(name); };
  const bool wanted = options.open_browser || forced;
  if (!wanted) return;
  std::string error;
  const std::string file = shell->writeLaunchFile(error);
  if (file.empty()) {
    messageSink().alert("Can't open the page: %s", error.c_str());
    return;
  }
  const std::string url = "file://" + file;
  if (!browserUrlToOpen(true, shell->port(), env)) {
    if (forced) messageSink().print("Open %s in a browser of this computer within two minutes.", url.c_str());
    return;
  }
  if (!launchDetached(browserProgram(env), url, error)) {
    messageSink().alert("Can't open %s in the browser: %s", url.c_str(), error.c_str());
  }
}

// The console's view of the server link: the shell's window title as a line whenever it
// changes ("Trellisnode Connected To: %s" on login, again when the server's identity
// names it, "Trellisnode Connected To: Offline" when a logged-in link drops), and the search
// pane's "Extending to:" line. Called on the socket-pool and EventLoop threads.
class ConsoleInterface : public UserInterface {
 public:
  explicit ConsoleInterface(const Preferences& prefs) : prefs_(prefs) {}
  void connected(const std::string& server_name) override { showTitle("Trellisnode Connected To: " + server_name); }
  void disconnected() override {
    // Reconnecting by itself is off by default: a user whose server went away is told how to
    // get back.
    if (showTitle("Trellisnode Connected To: Offline") && prefs_.autoConnect.load() == 0) {
      messageSink().print("%s", kReconnectHint);
    }
  }
  void searchExtended(const std::string& server_name) override {
    messageSink().print("%s %s", theStringTable().get(STRINGS_EXTENDING_TO), server_name.c_str());
  }

 private:
  // True when the title changed (and was printed).
  bool showTitle(const std::string& title) {
    u9_lock_guard hold(lock_);
    if (title == title_) return false;
    title_ = title;
    messageSink().print("%s", title_.c_str());
    return true;
  }

  const Preferences& prefs_;
  u9_mutex lock_;
  std::string title_ GUARDED_BY(lock_) = "Trellisnode Not Connected";
};

}  // namespace

// A link from the command line or from a second start: what the client did with it, or
// why it refused it, is said.
void takeUpLink(Client& client, const std::string& text) {
  const LinkResult result = client.openLink(text);
  if (result != LinkResult::ok) messageSink().print("The link was refused: %s", linkRefusalText(result));
}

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
  // A client already running in this directory takes the link over; this start ends here.
  if (!base.empty()) {
    if (std::optional<int> status = handOverIfRunning(base, options.link, options.open_page, kStartingClientWait)) return *status;
  }

  // On a terminal the typed line is edited in place and every message goes through the
  // terminal, which keeps the line whole; piped input and output stay as they are. The sink
  // is in place before the client starts, so that the remote-control door passes its lines
  // on to it; it is taken down after the client has stopped.
  std::unique_ptr<ConsoleTerminal> terminal = ConsoleTerminal::open(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  struct SinkRestore {
    MessageSink* previous;
    ~SinkRestore() {
      if (previous) setMessageSink(previous);
    }
  } sink_restore{terminal ? setMessageSink(terminal.get()) : nullptr};

  library_start();
  Client client;
  // Every status message also reaches the front ends' notifier (the web shell); the relay
  // sits over the terminal's sink from before the start to after the stop.
  StatusRelay relay(&messageSink(), client.notifier());
  struct RelayRestore {
    MessageSink* previous;
    ~RelayRestore() { setMessageSink(previous); }
  } relay_restore{setMessageSink(&relay)};
  ConsoleInterface ui(client.prefs());
  client.addInterface(&ui);
  // The fanout outlives `ui`: it lets go of it first, whichever way this function returns.
  struct InterfaceRemove {
    Client& client;
    UserInterface* ui;
    ~InterfaceRemove() { client.removeInterface(ui); }
  } interface_remove{client, &ui};
  CommandInterpreter interpreter(client);
  ConsoleInput input(STDIN_FILENO, terminal.get());
  interpreter.setAnswerSource([&input](std::string& line) {
    if (!input.readLine(line, ConsoleInput::Purpose::kAnswer)) return false;
    if (line.size() > CommandInterpreter::kMaxAnswer) line.resize(CommandInterpreter::kMaxAnswer);
    return true;
  });
  setCommandInterpreter(&interpreter);

  // Commands are read once the data files are loaded, so that the first lines already see
  // the lists (a script piped in would otherwise race the load).
  u9_mutex load_lock;
  std::condition_variable_any load_done;
  bool loaded = false;    // guarded by load_lock
  bool stopping = false;  // guarded by load_lock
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

  // The web shell on "webPort" (--web-port wins; 0: none), on loopback unless "webBind"
  // names another address.
  std::unique_ptr<WebShell> shell;
  const uint16_t web_port = options.web_port.value_or(uint16_t(client.prefs().webPort.load()));
  if (web_port != 0) {
    WebShellOptions web;
    web.base_dir = base;
    web.port = web_port;
    if (!client.prefs().webBind().empty()) web.bind = client.prefs().webBind();
    std::istringstream hosts(client.prefs().webHosts());
    for (std::string name; hosts >> name;) web.hosts.push_back(name);
    web.exit = [&interpreter] { interpreter.requestStop(); };
    shell = std::make_unique<WebShell>(client, std::move(web));
    if (!shell->start()) shell.reset();
  }
  if (shell) {
    for (const std::string& address : shell->addresses()) messageSink().print("The page: %s", address.c_str());
  }

  // The page in the browser now, and again whenever a later start in this directory asks
  // for it; that start's link is taken up like a command line's, after the lines before it.
  showPage(options, shell.get(), options.open_page);
  std::unique_ptr<InstanceDoor> instance_door;
  if (!base.empty()) {
    InstanceDoor::Hooks hooks;
    hooks.link = [&client](const std::string& link) -> std::string {
      // Checked here, so that the second start can say why; taken up on the command thread.
      Link parsed;
      const LinkResult result = parseLink(link, parsed);
      if (result != LinkResult::ok) {
        messageSink().print("A second start handed over a link that was refused: %s", linkRefusalText(result));
        return linkRefusalText(result);
      }
      client.commandRunner().post([&client, link] { takeUpLink(client, link); });
      return "";
    };
    hooks.show = [&options, &shell](bool open) { showPage(options, shell.get(), open); };
    std::string error;
    instance_door = InstanceDoor::open(base, std::move(hooks), error);
    if (!instance_door) messageSink().alert("%s", error.c_str());
  }

  std::thread reader([&] {
    {
      u9_unique_lock hold(load_lock);
      load_done.wait(hold, [&] { return loaded || stopping; });
      if (!loaded) return;
    }
    // Each line runs where the controller's lines run, on the client's command thread;
    // the next is read once it is done, so that its questions read their answers first.
    std::string line;
    while (interpreter.running() && input.readLine(line)) {
      if (!client.commandRunner().runAndWait([&] { interpreter.dispatch(line.c_str()); })) break;
    }
  });

  // The stop request: `q` answered yes (or the controller's stop), or a signal.
  timespec slice{0, kStopPollMs * 1000000L};
  while (interpreter.running()) {
    int signal_number = sigtimedwait(&stop_signals, nullptr, &slice);
    if (signal_number == SIGINT || signal_number == SIGTERM) break;
  }

  instance_door.reset();  // its hooks reach the client: gone before the client stops
  if (shell) shell->stop();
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
