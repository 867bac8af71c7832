// The commands that read and change settings: remote-control credentials, limits, flags,
// name, ports, directories, the banner library, language, the options and server-status
// views, self-tests.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "core/internal/self_test.h"
#include "settings/string_table.h"
#include "server/server_link.h"

namespace {

// Flag commands: 1, unless an argument is given whose first character is '-'.
uint32_t flagValue(const char* line) {
  std::vector<std::string> words = CommandInterpreter::tokens(line, 2);
  return words.size() >= 2 && words[1][0] == '-' ? 0 : 1;
}

void invalidArguments(MessageSink& out) { out.print("Invalid arguments."); }

}  // namespace

void CommandInterpreter::setAdmin(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 3);
  // Either missing clears both, which admits no controller.
  if (words.size() < 3) {
    client_.prefs().setAdmin("", "");
  } else {
    client_.prefs().setAdmin(words[1], words[2]);
    // Remote control opens with the first name and password (the client starts without
    // its door while none is set).
    client_.openControlDoor();
  }
}

void CommandInterpreter::setLimits(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 3);
  if (words.size() < 3) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().setUploadLimit(float(number(words, 2)));
  client_.prefs().setDownloadLimit(float(number(words, 1)));
  cx.out.print("Done.");
}

void CommandInterpreter::setAutoConnect(CommandContext& cx, const char* line) { client_.prefs().autoConnect = flagValue(line); }

void CommandInterpreter::setName(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  if (words.size() < 2) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().setUserName(words[1].substr(0, Preferences::kMaxUserName));
  cx.out.print("ok.");
}

void CommandInterpreter::setVerbose(CommandContext& cx, const char* line) { messageSink().setVerbose(uint8_t(flagValue(line))); }

void CommandInterpreter::setPort(CommandContext& cx, const char* line) {
  int port = number(tokens(line, 2), 1);
  if (port <= 0 || port > 0xFFFF) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().setPort(uint16_t(port));
  cx.out.print("Port will change when you restart.");
}

void CommandInterpreter::setAdminPort(CommandContext& cx, const char* line) {
  int port = number(tokens(line, 2), 1);
  if (port <= 0 || port > 0xFFFF) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().adminDoorPort = uint32_t(port);
  cx.out.print("Port will change when you restart.");
}

void CommandInterpreter::setTemp(CommandContext& cx, const char* line) {
  std::string dir = restOfLine(line);
  if (dir.empty()) return;
  // A refused directory, or downloads pending: the preferences say why themselves.
  if (client_.prefs().setTempDir(dir, cx.out)) cx.out.print("Temp directory is now: %s", dir.c_str());
}

void CommandInterpreter::setIncoming(CommandContext& cx, const char* line) {
  std::string dir = restOfLine(line);
  if (dir.empty()) return;
  if (!client_.prefs().setIncomingDir(dir, cx.out)) return;  // refused: said why
  cx.out.print("Incoming directory is now: %s", dir.c_str());
  // The incoming directory is always shared: the list takes the new one at once.
  client_.changeSharedDirectories(client_.shareList().entries());
}

void CommandInterpreter::setBannerLibrary(CommandContext& cx, const char* line) {
  const std::string path = restOfLine(line);
  if (path.empty()) {
    cx.out.print("Usage: banner /path/of/the/library.so, or banner - for the install's library.");
    return;
  }
  if (path == "-") {
    client_.prefs().setBannerLibrary("");
    cx.out.print("Banner library: the install's (loaded at the next start).");
    return;
  }
  // Loaded at start from wherever the client runs: only an absolute path names one file.
  if (path[0] != '/') {
    cx.out.print("The banner library must be an absolute path: %s", path.c_str());
    return;
  }
  client_.prefs().setBannerLibrary(path);
  cx.out.print("Banner library is now: %s (loaded at the next start).", path.c_str());
}

void CommandInterpreter::setWebHosts(CommandContext& cx, const char* line) {
  const std::string rest = restOfLine(line);
  if (rest.empty()) {
    cx.out.print("Usage: webhosts NAME..., the names of this machine the page answers to, or webhosts - for none.");
    return;
  }
  std::string names;
  if (rest != "-") {
    for (std::string name : tokens(rest.c_str(), 64)) {
      // Host names and addresses only: the list is compared with what browsers send as Host.
      const bool plain = name.size() <= 253 && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos;
      if (!plain || name.front() == '.' || name.front() == '-') {
        cx.out.print("Not a host name: %s", name.c_str());
        return;
      }
      if (!names.empty()) names += ' ';
      names += name;
    }
  }
  client_.prefs().setWebHosts(names);
  cx.out.print("Web page host names are now: %s (from the next start).", names.empty() ? "none" : names.c_str());
}

void CommandInterpreter::setLine(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  if (words.size() < 2) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().lineDownKbps = float(number(words, 1));
  cx.out.print("Done.");
}

void CommandInterpreter::viewOptions(CommandContext& cx, const char*) {
  Preferences& prefs = client_.prefs();
  MessageSink& sink = cx.out;
  sink.print("Name:\t\t\t%s", prefs.userName().c_str());
  sink.print("AdminName:\t\t%s", prefs.adminName().c_str());
  sink.print("AdminPass:\t\t%s", prefs.adminPass().c_str());
  sink.print("AdminPort:\t\t%d", int(prefs.adminDoorPort));
  sink.print("Max Download Speed:\t%.2f", double(prefs.downloadLimitKbps));
  sink.print("Max Upload Speed:\t%.2f", double(prefs.uploadLimitKbps));
  sink.print("Line Speed Down:\t%.2f", double(prefs.lineDownKbps));
  sink.print("Door Port:\t\t%d", int(prefs.port()));
  sink.print("AutoConnect:\t\t%d", int(prefs.autoConnect));
  sink.print("Verbose:\t\t%d", int(sink.verbose()));
  sink.print("SaveCorrupted:\t\t%d", int(prefs.saveCorrupted));
  sink.print("AutoServerRemove:\t%d", int(prefs.removeDeadServers));
  sink.print("MaxConnections:\t\t%d", int(prefs.maxConnections));
  sink.print("BannerLibrary:\t\t%s", prefs.bannerLibrary().c_str());
  sink.print("WebHosts:\t\t%s", prefs.webHosts().c_str());
}

void CommandInterpreter::serverStatus(CommandContext& cx, const char*) {
  MessageSink& sink = cx.out;
  uint32_t id = client_.prefs().clientId();
  sink.print(id <= 0xFFFFFF ? "ClientID: %u (firewalled)" : "ClientID: %u (open)", id);
  std::optional<ServerStatus> status = client_.serverLink().status();
  if (status) {
    sink.print("Connected to: %s", status->description.c_str());
    sink.print("   Users: %d    Files: %d", int(status->users), int(status->files));
  } else {
    sink.print("Not connected to a server.");
  }
}

void CommandInterpreter::setLanguage(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  // The name picks a file in the base directory, never one elsewhere.
  if (words.size() < 2 || words[1].find('/') != std::string::npos) {
    invalidArguments(cx.out);
    return;
  }
  client_.prefs().setLanguage(words[1]);
  cx.out.print("ok.");
}

void CommandInterpreter::setSaveCorrupted(CommandContext& cx, const char* line) { client_.prefs().saveCorrupted = flagValue(line); }

void CommandInterpreter::setRemoveDead(CommandContext& cx, const char* line) { client_.prefs().removeDeadServers = flagValue(line); }

void CommandInterpreter::setMaxConnections(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  if (words.size() < 2) return;
  // Only a whole decimal number counts (and no negative count).
  const char* begin = words[1].c_str();
  char* end = nullptr;
  errno = 0;
  long value = strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE || value < 0 || value > long(UINT32_MAX)) return;
  client_.prefs().maxConnections = uint32_t(value);
  cx.out.print("Done.");
}

void CommandInterpreter::selfTest(CommandContext& cx, const char* line) {
  if (tokens(line, 2).size() >= 2) {
    cx.out.print("Number set.");
    return;
  }
  runSelfTests(cx.out);
  // With debugging messages on, the texts of the string table follow, one per id.
  if (messageSink().verbose()) theStringTable().printAll(cx.out);
}
