/*
 * Maps the first word of a console line to a handler and runs it. The constructor fills a table of
 * words, member handlers and save flags; dispatch() takes the first token, runs the first entry
 * whose word equals it (or the unrecognized reply), catches the library's errors and then asks the
 * client to save what the entry's flags name. Handlers use the helpers here to split lines, read
 * numbers and ask yes/no questions through an answer source that reads standard input unless
 * replaced. A global atomic pointer lets other code reach the current interpreter. printMetaTable
 * prints any meta list as a numbered, tab-separated table.
 */
#include "core/command_interpreter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client.h"
#include "settings/message_sink.h"
#include "settings/string_table.h"
#include "formats/meta.h"
#include "formats/meta_tag.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

namespace {

// Cleared by the destructor only while it still points to that interpreter.
std::atomic<CommandInterpreter*> g_interpreter{nullptr};

// Token buffer of the splitter; a longer word comes out in pieces.
constexpr size_t kTokenBytes = 1024;

// fgets stops after kMaxAnswer characters or at the newline, which stays in the line; the rest of
// a longer line is left for the next read. False on end of input or a read error.
bool readStandardInput(std::string& line) {
  char buffer[CommandInterpreter::kMaxAnswer + 1];
  if (!fgets(buffer, sizeof buffer, stdin)) return false;
  line = buffer;
  return true;
}

}  // namespace

CommandInterpreter* commandInterpreter() { return g_interpreter.load(); }
void setCommandInterpreter(CommandInterpreter* interpreter) { g_interpreter.store(interpreter); }

// Matching compares whole words, so "a" never catches "a+"; order only decides which of two equal
// words wins.
CommandInterpreter::CommandInterpreter(Client& client) : client_(client), answers_(readStandardInput) {
  // Table order is matching order.
  add("?", &CommandInterpreter::printHelp);
  // The flags passed here are handed to Client::saveNow after the handler returns.
  add("a", &CommandInterpreter::addDirectory, Client::kSaveShares);
  add("a+", &CommandInterpreter::addDirectoryTree, Client::kSaveShares);
  add("n", &CommandInterpreter::addServer, Client::kSaveServers);
  add("q", &CommandInterpreter::quit);
  add("vr", &CommandInterpreter::viewResults);
  add("vm", &CommandInterpreter::viewServers);
  add("vd", &CommandInterpreter::viewDownloads);
  add("vu", &CommandInterpreter::viewUploads);
  add("vs", &CommandInterpreter::viewShares);
  // "vc" and "t" are accepted words whose handler is nothing.
  add("vc", &CommandInterpreter::nothing);
  add("vf", &CommandInterpreter::viewSharedFiles);
  add("vp", &CommandInterpreter::viewPeers);
  add("vq", &CommandInterpreter::viewQueue);
  add("u", &CommandInterpreter::removeShare, Client::kSaveShares);
  add("b", &CommandInterpreter::removeServer, Client::kSaveServers);
  add("c", &CommandInterpreter::connect);
  add("d", &CommandInterpreter::downloadResult);
  add("m", &CommandInterpreter::changeDownload);
  add("s", &CommandInterpreter::search);
  add("xs", &CommandInterpreter::extendSearch);
  add("t", &CommandInterpreter::nothing);
  add("p", &CommandInterpreter::downloadCollectionEntry);
  add("col", &CommandInterpreter::collection);
  add("pass", &CommandInterpreter::setAdmin, Client::kSaveSettings);
  add("dumax", &CommandInterpreter::setLimits, Client::kSaveSettings);
  add("auto", &CommandInterpreter::setAutoConnect, Client::kSaveSettings);
  add("name", &CommandInterpreter::setName, Client::kSaveSettings);
  add("verbose", &CommandInterpreter::setVerbose);
  add("port", &CommandInterpreter::setPort, Client::kSaveSettings);
  add("aport", &CommandInterpreter::setAdminPort, Client::kSaveSettings);
  add("temp", &CommandInterpreter::setTemp, Client::kSaveSettings);
  // Changing the incoming directory saves both the settings and the shares, the two flags
  // combined.
  add("in", &CommandInterpreter::setIncoming, Client::kSaveSettings | Client::kSaveShares);
  add("line", &CommandInterpreter::setLine, Client::kSaveSettings);
  add("vo", &CommandInterpreter::viewOptions);
  add("g", &CommandInterpreter::serverStatus);
  add("x", &CommandInterpreter::disconnect);
  add("space", &CommandInterpreter::diskSpace);
  add("lang", &CommandInterpreter::setLanguage, Client::kSaveSettings);
  add("save", &CommandInterpreter::setSaveCorrupted, Client::kSaveSettings);
  add("asr", &CommandInterpreter::setRemoveDead, Client::kSaveSettings);
  add("mcon", &CommandInterpreter::setMaxConnections, Client::kSaveSettings);
  add("dllink", &CommandInterpreter::downloadLink);
  add("test", &CommandInterpreter::selfTest);
  add("banner", &CommandInterpreter::setBannerLibrary, Client::kSaveSettings);
  add("webhosts", &CommandInterpreter::setWebHosts, Client::kSaveSettings);
}

CommandInterpreter::~CommandInterpreter() {
  CommandInterpreter* self = this;
  // compare_exchange_strong clears the global only when it still names this object, so destroying
  // an interpreter that was already replaced leaves the newer one registered.
  g_interpreter.compare_exchange_strong(self, nullptr);
}

void CommandInterpreter::add(const char* word,
                             void (CommandInterpreter::*handler)(CommandContext& cx, const char* line),
                             unsigned saves) {
  // The lambda binds the member pointer to this interpreter, so every entry calls back into the
  // object that built the table.
  commands_.push_back(
      {word, [this, handler](CommandContext& cx, const char* line) { (this->*handler)(cx, line); }, saves});
}

void CommandInterpreter::dispatch(const char* line) {
  // A console line uses the message sink for output and the stored answer source for questions.
  CommandContext cx{messageSink(), answers_};
  dispatch(line, cx);
}

void CommandInterpreter::dispatch(const char* line, CommandContext& cx) {
  if (!line) line = "";
  // Handlers receive the whole line, command word included, and split it themselves.
  const std::string untouched(line);
  char token[kTokenBytes];
  const Command* match = nullptr;
  // A line with no token (empty or only separators) matches nothing and gets the unrecognized
  // reply.
  if (u9_strtok(untouched.c_str(), kSeparators, 0, token, sizeof token) != 0) {
    for (const Command& command : commands_) {
      if (command.word == token) {
        match = &command;
        break;
      }
    }
  }
  // A library error inside a handler ends that command only.
  try {
    if (match) {
      match->handler(cx, untouched.c_str());
    } else {
      unrecognized(cx, untouched.c_str());
    }
  } catch (const u9_err& e) {
    log_printf("*** Exception in command: %s\n", e.what());
  }
  // Also after an error: the command may have changed something before it.
  if (match && match->saves) client_.saveNow(match->saves);
}

void CommandInterpreter::unrecognized(CommandContext& cx, const char* line) {
  cx.out.print("Unrecognized command. type ? for help\n");
}

bool CommandContext::askYesNo(const char* question) {
  out.print("%s?(y or n): ", question);
  std::string answer;
  // No answer source, or a failed read, counts as "no".
  if (!answers || !answers(answer)) return false;
  if (answer.size() > CommandInterpreter::kMaxAnswer) answer.resize(CommandInterpreter::kMaxAnswer);
  // Only the first character decides: "yes" and "Y" give true, "n", "" and "ok" give false.
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void CommandInterpreter::setAnswerSource(std::function<bool(std::string& line)> source) {
  answers_ = std::move(source);
}

// At most `max` words are returned, e.g. tokens("col open a b", 3) gives "col", "open", "a";
// anything later must be read from the line itself. u9_strtok returns 0 when no token was found
// and a negative value when the token it wrote was the last.
std::vector<std::string> CommandInterpreter::tokens(const char* line, size_t max) {
  std::vector<std::string> out;
  char token[kTokenBytes];
  int at = 0;
  while (out.size() < max) {
    int next = u9_strtok(line, kSeparators, at, token, sizeof token);
    if (next == 0) break;
    out.emplace_back(token);
    if (next < 0) break;
    at = next;
  }
  return out;
}

// After the command word exactly one separator is skipped, so "name  bob" gives " bob" with the
// second space kept; a line with only the command word gives "".
std::string CommandInterpreter::restOfLine(const char* line) {
  const char* p = line;
  while (*p && strchr(kSeparators, *p)) ++p;   // separators before the command word
  while (*p && !strchr(kSeparators, *p)) ++p;  // the command word
  if (!*p) return "";
  return std::string(p + 1);                   // after exactly one separator
}

// atoi makes a non-number 0, so `present` is the way to tell a missing word from a written 0.
int CommandInterpreter::number(const std::vector<std::string>& words, size_t index, bool* present) {
  if (present) *present = index < words.size();
  return index < words.size() ? atoi(words[index].c_str()) : 0;
}

const std::vector<const char*>& CommandInterpreter::helpLines() {
  // Built once, on the first call, and shared by later calls.
  static const std::vector<const char*> lines = {
      "Commands: (optional arguments)",
      "add new server: n servername",
      "\tExample: n 192.0.2.34",
      "b # : remove server",
      "\tExample: b 2",
      "connect: c (#) [# is the number displayed in the server view]",
      "\tExample: c",
      "\tExample: c 2",
      "search: s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])",
      "\tExample: s fat day -Audio",
      "view results: vr",
      "extend search: xs",
      "space: show space available and the amount of space needed by downloads",
      "download: d # ",
      "\tExample: d 5",
      "view downloads: vd",
      "change download: m # [option] [# is the number displayed in the download view]",
      "\toptions: c -cancel the download",
      "\toptions: p -pause the download",
      "\toptions: r -resume the download",
      "\toptions: l -change download priority to low",
      "\toptions: n -change download priority to normal",
      "\toptions: h -change download priority to high",
      "\toptions: v -view the details of the download",
      "g\t\t: get server stats",
      "name [desired name]\t: change your user name",
      "temp [dirname]\t: sets the temp directory.",
      "in [dirname]\t: sets the incoming directory.",
      "lang [string table name]\t: changes the string table used.",
      "dumax # #\t: sets the maximum download and upload bandwidth.(in KB/sec)",
      "line #\t: Sets the maximum possible download speed of your line.(in KB/sec)",
      "auto (-)\t: sets auto connect on or off(-).",
      "save (-)\t: sets 'save corrupted complete downloads' on or off(-).",
      "asr (-)\t: sets 'automatically remove dead servers' on or off(-).",
      "mcon #\t: sets max. number of connections from peers allowed to your machine.",
      "dllink\t: starts a download from an tnd4-link - usage:",
      "dllink tnd4://|file|<filename>|<size in bytes>|<hash>|",
      "pass (name password)\t: sets the name and password to allow a remote controller",
      "\t\t\t of this client. If name ans password are left blank then the username",
      "\t\t\t and password are cleared. While either is empty no controller can log in.",
      "\tExample: pass bob bobpass",
      "verbose (-)\t: sets debugging messages on or off(-).",
      "port #\t: sets the port that you listen for other clients on. Takes effect upon restart.",
      "aport #\t: sets the port that you listen for controllers on. Takes effect upon restart.",
      "vo\tview options",
      "vu\tView Uploads",
      "vq\tView Upload Queue",
      "vm\tview servers",
      "vf\tview shared files",
      "vs\tview shared directories",
      "vp\tview connections to other clients",
      "a dirname\t:add shared directory.",
      "\tExample: a usr/movies",
      "a+ dirname\t:add shared directory include subdirectories",
      "\tExample: a+ c:\\program files",
      "unshared directory: u # ",
      "\tExample: u 7",
      "disconnect: x",
      "quit: q",
      "\nTrellisnode on the web: https://trellisnode.org/",
  };
  return lines;
}

void CommandInterpreter::printHelp(CommandContext& cx, const char*) {
  MessageSink& sink = cx.out;
  // Each help line is a message of its own.
  for (const char* line : helpLines()) sink.print("%s", line);
}

void printMetaTable(MetaList& list, MessageSink& sink, const std::function<void(const Meta& item)>& after) {
  // The list lock is held for the whole table, `after` calls included.
  u9_lock_guard hold(list.lock());
  if (list.count() == 0) {
    sink.print("None.");
    return;
  }
  // The columns are the first item's tags, in their stored order. A message shows at most
  // MessageSink::kMaxLine characters, so columns and values past that are never looked at:
  // a record with a huge number of tags costs what fits on the line, not tags squared.
  std::vector<const MetaTag*> columns;
  std::string header;
  for (const std::unique_ptr<MetaTag>& tag : list.at(0)->tags()) {
    // The check comes before a name is added, so the header may end one name past kMaxLine.
    if (header.size() >= MessageSink::kMaxLine) break;
    columns.push_back(tag.get());
    const char* name = tag->displayName();
    header += name ? name : "";
    header += '\t';
  }
  sink.print("%s", header.c_str());
  size_t n = 0;
  for (const std::unique_ptr<Meta>& item : list.items()) {
    // Rows are numbered from 1; the commands that take these numbers look up position n - 1.
    std::string line = "(" + std::to_string(++n) + ") ";
    for (const MetaTag* column : columns) {
      if (line.size() >= MessageSink::kMaxLine) break;
      // Starting empty makes an item without the column's tag, or a column without a name, print
      // an empty cell.
      char value[256] = "";
      if (column->name().get()) item->getString(column->name().get(), value, sizeof value);
      line += value;
      line += '\t';
    }
    sink.print("%s", line.c_str());
    if (after) after(*item);
  }
}
