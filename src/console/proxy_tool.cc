/*
 * Runs the proxy subcommand. It parses the words after it into an action and an ordered list of
 * setting changes, loads proxy.conf from the resolved base directory, then applies first the
 * environment's password and then each change in order. After that it shows, tests or detects, and
 * with --save writes proxy.conf and, when it exists, the client's pref.met. With --save the
 * base-directory lock is taken before any work and held until the save is done; a small guard
 * closes its descriptor on every return. The password comes only from the environment or from one
 * question on the terminal.
 */
#include "console/proxy_tool.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/proxy_config.h"
#include "proxy/proxy_detect.h"
#include "proxy/proxy_progress.h"
#include "proxy/proxy_tester.h"
#include "console/internal/ask_terminal.h"
#include "console/version.h"
#include "settings/base_lock.h"
#include "settings/paths.h"
#include "settings/preferences.h"

namespace {

// Shared by the help text, every usage error and proxy_tool_usage().
constexpr const char* kUsage = "Usage: trellisnode proxy show|test|detect [OPTIONS]";
// The environment variable that gives the proxy's password.
constexpr const char* kPasswordVariable = "TRELLISNODE_PROXY_PASSWORD";

// Reached only through --help or -h, which run_proxy_tool looks for before any parsing, so it wins
// over any other word.
void printHelp(std::ostream& out) {
  out << kUsage << "\n"
      << "Show, test or detect the proxy that the client's connections go through.\n"
      << "\n"
      << "  show     the known proxies, the current one, whether proxies are enabled, the user\n"
      << "  test     connect through the current proxy to the test target and send one byte\n"
      << "  detect   look for SOCKS (port 1080) and HTTPS (port 3128) proxies on the local\n"
      << "           subnets; working ones are added and the last one found becomes current\n"
      << "\n"
      << "  --dir DIR            the client's directory, home of proxy.conf (default:\n"
      << "                       $TRELLISNODE_HOME, else ~/.local/share/trellisnode)\n"
      << "  --protocol NAME      make the proxy of NAME current: HTTPS, SOCKSV5 or SOCKSV4\n"
      << "  --host HOST          the current proxy's host\n"
      << "  --port N             the current proxy's port\n"
      << "  --user NAME          the user name given to the proxy\n"
      << "  --password -         ask for its password on the terminal (without echo)\n"
      << "  --forget-password    keep the password out of proxy.conf\n"
      << "  --enable, --disable  turn proxy connections on or off\n"
      << "  --test-host HOST     the host that the test connects to (saved in proxy.conf)\n"
      << "  --test-port N        and its port\n"
      << "  --subnet ADDR        detect: scan the /24 subnet of ADDR instead of those of the\n"
      << "                       machine's interfaces (repeatable)\n"
      << "  --yes                detect: answer the security warning with OK\n"
      << "  --save               write the settings (and what detect found) to proxy.conf\n"
      << "                       and the client's pref.met; refused while a client runs\n"
      << "                       in the directory\n"
      << "  --help               show this help and exit\n"
      << "  --version            show the version and exit\n"
      << "\n"
      << "The password is never taken from the command line, where every user of the machine\n"
      << "can read it: it comes from $" << kPasswordVariable << " when that is set, or from\n"
      << "the terminal with --password -.\n"
      << "Exit status: 0 on success, 1 when the test or the detection failed or proxy.conf\n"
      << "could not be written, 2 for a usage error.\n";
}

// What parseOptions collects. dir is null unless --dir was given, and then it points into
// dir_value, so it stays valid only as long as this Options does; a null dir lets
// resolveBaseDirectory pick its default.
struct Options {
  std::string action;
  const char* dir = nullptr;
  std::string dir_value;
  // Kept in the order given, so a later option overrides an earlier one: "--enable --disable" ends
  // disabled.
  std::vector<std::pair<std::string, std::string>> changes;  // option, value, in order
  // Each address as inet_pton gives it, in network byte order.
  std::vector<uint32_t> subnets;
  bool yes = false;
  bool save = false;
};

// True only for 1 to 65535 written in plain digits: "08080" gives 8080, while "0", "70000", "+80"
// and "" fail.
bool parsePort(const std::string& text, int& port) {
  // At most five digits, and no sign or space, are checked before atoi, so atoi cannot overflow
  // and sees only digits.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::atoi(text.c_str());
  return port >= 1 && port <= 0xFFFF;
}

// 2 on a usage error (reported), else 0.
int parseOptions(int argc, char** argv, Options& o, std::ostream& err) {
  // Every word is checked; --help and --version never get here because run_proxy_tool returns
  // before parsing.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word whatever it looks like, so "--host --port" sets the host to "--port";
    // with no next word it reports the error and the caller returns 2.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        err << "trellisnode: proxy: " << arg << " needs a value\n" << kUsage << "\n";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--dir") {
      if (!value(o.dir_value)) return 2;
      // A second --dir replaces both dir_value and the pointer into it.
      o.dir = o.dir_value.c_str();
    } else if (arg == "--password") {
      // Only "-": a password given here would be in every local user's process list.
      if (i + 1 >= argc || std::string(argv[i + 1]) != "-") {
        err << "trellisnode: proxy: --password takes no password on the command line: set " << kPasswordVariable
            << ", or give --password - to be asked on the terminal\n";
        return 2;
      }
      // Skips the "-". The change records only that a question is wanted; run_proxy_tool asks once
      // and applyChanges uses that answer.
      ++i;
      o.changes.emplace_back(arg, "-");
    } else if (arg == "--protocol" || arg == "--host" || arg == "--port" || arg == "--user" ||
               arg == "--test-host" || arg == "--test-port") {
      if (!value(v)) return 2;
      int port = 0;
      // Ports are checked here, so applyChanges can convert --test-port with a bare atoi.
      if ((arg == "--port" || arg == "--test-port") && !parsePort(v, port)) {
        err << "trellisnode: proxy: " << arg << " needs a port number from 1 to 65535, not '" << v << "'\n";
        return 2;
      }
      if (arg == "--protocol" && !sameProtocol(v, "HTTPS") && !sameProtocol(v, "SOCKSV5") &&
          !sameProtocol(v, "SOCKSV4")) {
        err << "trellisnode: proxy: unknown protocol '" << v << "' (HTTPS, SOCKSV5 or SOCKSV4)\n";
        return 2;
      }
      o.changes.emplace_back(arg, v);
    } else if (arg == "--enable" || arg == "--disable" || arg == "--forget-password") {
      o.changes.emplace_back(arg, "");
    } else if (arg == "--subnet") {
      if (!value(v)) return 2;
      in_addr address{};
      if (inet_pton(AF_INET, v.c_str(), &address) != 1) {
        err << "trellisnode: proxy: --subnet needs an IPv4 address, not '" << v << "'\n";
        return 2;
      }
      // A subnet is kept as the full address; the /24 around it is left to the detection.
      o.subnets.push_back(address.s_addr);
    } else if (arg == "--yes") {
      o.yes = true;
    } else if (arg == "--save") {
      o.save = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not taken as an option; it falls through and is reported as unexpected.
      err << "trellisnode: proxy: unknown option '" << arg << "'\n" << kUsage << "\n";
      return 2;
    } else if (o.action.empty() && (arg == "show" || arg == "test" || arg == "detect")) {
      // Only the first action word is taken; a second one, even the same, is reported as
      // unexpected.
      o.action = arg;
    } else {
      err << "trellisnode: proxy: unexpected '" << arg << "'\n" << kUsage << "\n";
      return 2;
    }
  }
  // An action is required, so "proxy --save" alone is a usage error.
  if (o.action.empty()) {
    err << "trellisnode: proxy: say show, test or detect\n" << kUsage << "\n";
    return 2;
  }
  return 0;
}

// The password of the run: $TRELLISNODE_PROXY_PASSWORD when set (even empty, which clears
// it), else the one saved. Then each change in the order given; `asked` is what the
// terminal gave for --password -.
void applyChanges(const Options& o, const std::optional<std::string>& asked, u9_pconfig& config) {
  // An empty but set variable still replaces the saved password, since only a null pointer skips
  // it. Because this runs before the changes, a later --password - answer wins over it.
  if (const char* env = std::getenv(kPasswordVariable)) config.setPassword(env);
  for (const auto& [option, v] : o.changes) {
    if (option == "--protocol") {
      config.selectProtocol(v);
    } else if (option == "--host") {
      config.current().host = v;
    } else if (option == "--port") {
      config.setPortText(v);
    } else if (option == "--user") {
      config.setUser(v);
    } else if (option == "--password") {
      // run_proxy_tool either fills `asked` whenever --password is among the changes or returns
      // first; the check keeps a missing answer from clearing the password.
      if (asked) config.setPassword(*asked);
    } else if (option == "--forget-password") {
      config.setRememberPassword(false);
    } else if (option == "--enable") {
      config.setEnabled(true);
    } else if (option == "--disable") {
      config.setEnabled(false);
    } else if (option == "--test-host") {
      // Host and port of the test target change one at a time, each keeping the other's current
      // value, so "--test-host h --test-port 9" ends at h:9.
      config.setTestTarget(v, config.testPort());
    } else if (option == "--test-port") {
      config.setTestTarget(config.testHost(), std::atoi(v.c_str()));
    }
  }
}

std::string entryLine(const ProxyEntry& e) {
  std::string line = e.protocol + " " + (e.host.empty() ? std::string("(no host)") : e.host) + ":" +
                     std::to_string(e.port);
  if (e.fromSystem) line += " (system)";
  return line;
}

// Entries are numbered from 1, the current one marked with "* ". The password shows only as set or
// not, never its text.
void show(const u9_pconfig& config, std::ostream& out) {
  out << "Proxy connections: " << (config.enabled() ? "enabled" : "disabled") << "\n";
  out << "Proxies:\n";
  for (size_t i = 0; i < config.entries().size(); ++i) {
    out << (i == config.currentIndex() ? "* " : "  ") << i + 1 << ". " << entryLine(config.entries()[i])
        << "\n";
  }
  out << "Current: " << entryLine(config.current()) << "\n";
  out << "User: " << (config.user().empty() ? "(none)" : config.user()) << "\n";
  out << "Password: " << (config.password().empty() ? "(none)" : "(set)")
      << (config.rememberPassword() ? "" : ", not saved") << "\n";
  out << "Test target: " << config.testHost() << ":" << config.testPort() << "\n";
}

// 0 when saved, else 1 with the reason on `err`.
int save(const u9_pconfig& config, const std::string& base, const std::string& path, std::ostream& err) {
  // Checked before anything is written, so an unsavable field leaves both files as they were.
  if (const std::string field = config.invalidField(); !field.empty()) {
    err << "trellisnode: proxy: not saved: the " << field
        << " holds a line break or another character that proxy.conf cannot keep\n";
    return 1;
  }
  // An empty base makes no directories, and the config then saves to the path it was built with.
  if (!base.empty()) makeDirectories(base);
  if (!config.save()) {
    err << "trellisnode: proxy: cannot write " << path << "\n";
    return 1;
  }
  // A client that already has its "pref.met" takes its proxy from there, not from
  // proxy.conf (which only seeds a new client): the saved choice goes there too, so the
  // client uses it from its next start.
  struct stat info;
  // pref.met is updated only when stat finds it; with no pref.met only proxy.conf is written.
  if (::stat(Paths{base}.pref().c_str(), &info) == 0) {
    Preferences prefs;
    prefs.load(base);
    prefs.setProxy(config.toConnectorSettings());
    if (!prefs.save()) {
      err << "trellisnode: proxy: cannot write " << Paths{base}.pref() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

const char* proxy_tool_usage() { return kUsage; }

// Help and version are looked for among all words first, so "proxy --bogus --help" prints the help
// rather than a usage error.
int run_proxy_tool(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      printHelp(out);
      return 0;
    }
    if (std::string(argv[i]) == "--version") {
      printVersion(out);
      return 0;
    }
  }
  Options o;
  if (int status = parseOptions(argc, argv, o, err); status != 0) return status;
  // With no --dir, o.dir is null and the default directory is used.
  const std::string base = resolveBaseDirectory(o.dir);
  const std::string path = Paths{base}.proxyConf();
  // A client running in the directory would overwrite both files with its own copies: the
  // change is refused before anything runs, and the lock is kept until the save is done so
  // that no client starts in between.
  BaseLock lock;
  // Only --save with a known base takes the lock; otherwise it keeps its default state and the
  // guard below holds its fd as is.
  if (o.save && !base.empty()) {
    makeDirectories(base);
    lock = tryLockBaseDirectory(base);
    // Only kBusy stops the run; any other result of the lock attempt goes on.
    if (lock.result == BaseLockResult::kBusy) {
      err << "trellisnode: proxy: not saved: a client is running in " << base
          << " and would overwrite the change; quit it (q) and save again\n";
      return 1;
    }
  }
  // The destructor runs on every return below, so the lock's descriptor is closed only after
  // save() has finished.
  struct LockRelease {
    int fd;
    ~LockRelease() {
      if (fd >= 0) ::close(fd);
    }
  } release{lock.fd};

  // Asked at most once however often --password - was given, and before proxy.conf is read, so a
  // missing terminal ends the run before any work.
  std::optional<std::string> asked;
  for (const auto& change : o.changes) {
    if (change.first != "--password") continue;
    // The second argument asks for the answer without echo, as the help text promises.
    asked = askTerminal("Proxy password: ", true);
    if (!asked) {
      err << "trellisnode: proxy: --password -: no terminal to ask on (set " << kPasswordVariable << ")\n";
      return 1;
    }
    break;
  }

  // The loaded settings come first and the changes of this run go on top of them.
  u9_pconfig config(path);
  config.load();
  applyChanges(o, asked, config);

  int status = 0;
  if (o.action == "show") {
    show(config, out);
  } else if (o.action == "test") {
    ConsoleProgress progress(out, &in, o.yes);
    // Any result other than kSuccess gives exit status 1.
    status = testProxy(config, &progress, false) == ProxyTestResult::kSuccess ? 0 : 1;
  } else {
    ConsoleProgress progress(out, &in, o.yes);
    DetectOptions options;
    // The lambda captures o by reference; o outlives detectProxies, so the list it returns stays
    // valid.
    if (!o.subnets.empty()) options.localAddresses = [&o] { return o.subnets; };
    // The number of entries before detection: any entry at or after this index was added by
    // detectProxies.
    const size_t before = config.entries().size();
    const DetectResult result = detectProxies(config, progress, options);
    if (result == DetectResult::kFound) {
      out << "Found:\n";
      for (size_t i = 0; i < config.entries().size(); ++i) {
        // Prints the newly added entries and the current one, even if the current one was known
        // before.
        if (i >= before || i == config.currentIndex()) {
          out << (i == config.currentIndex() ? "* " : "  ") << i + 1 << ". " << entryLine(config.entries()[i])
              << "\n";
        }
      }
    } else if (result == DetectResult::kNoProxy) {
      out << "No proxy found.\n";
    }
    // kNoProxy and any other result both exit 1; only kNoProxy prints a message here.
    status = result == DetectResult::kFound ? 0 : 1;
  }
  // The save runs even after a failed test or detection, so what was found or changed is still
  // written; a failed save turns status into 1 but never turns a 1 back into 0.
  if (o.save && save(config, base, path, err) != 0) status = 1;
  return status;
}
