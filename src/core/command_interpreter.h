// CommandInterpreter: every user action as one line of text, a command word followed by
// arguments. The console, the remote controller and the web shell all hand their lines to
// the one current interpreter. Each dispatch carries its own CommandContext: the handlers
// print to that dispatch's output and ask that dispatch's answer source, so front ends can
// run commands at the same time, each seeing only its own output. (The core's own messages
// still go to the process-wide messageSink().)
// The interpreter holds no network or file state: it reads and changes the preferences
// and the client's lists, and posts actions that change network state to the EventLoop.
//
// Threads: dispatch() runs on the caller's thread; several may dispatch at once. The
// console and the remote controller hand their lines to the client's CommandRunner, so
// that a line that blocks (a name look-up, a directory walk) holds up neither the socket
// pool nor the EventLoop. Handlers walk other parts' lists under those lists' own locks.
// The command table is fixed at construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class Client;
class MessageSink;
class MetaList;
class Meta;

// One dispatch's output and answers. Lives for the dispatch; `out` must outlive it.
struct CommandContext {
  // Where the command prints.
  MessageSink& out;
  // Fills one answer line; false at the end of input. Null answers every question no.
  std::function<bool(std::string& line)> answers;

  // Prints "%s?(y or n): " to `out` and reads one answer line of at most kMaxAnswer
  // characters; true when it begins with 'y' or 'Y'. End of input answers no.
  bool askYesNo(const char* question);
};

class CommandInterpreter {
 public:
  // Argument separators: space, comma, tab, line feed and double quote.
  static constexpr const char* kSeparators = " ,\t\n\"";
  static constexpr int kDefaultServerPort = 4661;
  static constexpr size_t kMaxSearchText = 49;
  static constexpr size_t kMaxAnswer = 81;

  // The words of a search as the `s` command sends them (the search forms too): cut to
  // kMaxSearchText characters, without trailing spaces, letters in lower case.
  static std::string searchWords(std::string query);

  // A command word (compared exactly, case-sensitive) and its handler, which receives the
  // whole untouched line, command word included.
  struct Command {
    std::string word;
    std::function<void(CommandContext& cx, const char* line)> handler;
    // The files (Client::SavedFile bits) that hold what the command may change: saved as
    // soon as it has run, whatever it printed.
    unsigned saves = 0;
  };

  // depends-on: `client` outlives the interpreter.
  explicit CommandInterpreter(Client& client);
  CommandInterpreter(const CommandInterpreter&) = delete;
  CommandInterpreter& operator=(const CommandInterpreter&) = delete;
  virtual ~CommandInterpreter();

  // Runs one line with its own output and answers: the first token picks the first
  // command of that word in table order; no match (or no token) calls unrecognized().
  // Never throws.
  void dispatch(const char* line, CommandContext& cx);
  // Runs one line printing to the process-wide sink and answering from the default
  // answer source.
  void dispatch(const char* line);
  // Prints "Unrecognized command. type ? for help\n".
  virtual void unrecognized(CommandContext& cx, const char* line);

  // The answer source of dispatch(line): a reader that fills one line and returns false at
  // the end of input. Standard input by default. REQUIRES: no dispatch(line) runs.
  void setAnswerSource(std::function<bool(std::string& line)> source);

  // Cleared by `q` (answered yes) and by the controller's stop message: the front end
  // then takes the client down.
  bool running() const { return running_.load(); }
  void requestStop() { running_.store(false); }

  const std::vector<Command>& commands() const { return commands_; }
  // The help text, one message per entry.
  static const std::vector<const char*>& helpLines();

  // The tokens of `line` split at the separators, at most `max`.
  static std::vector<std::string> tokens(const char* line, size_t max = 16);
  // The directory argument: the rest of the line after the separator that follows the
  // command word, spaces included; "" when there is none.
  static std::string restOfLine(const char* line);
  // C atoi of the token at `index` (0 when absent); `present` tells whether it exists.
  static int number(const std::vector<std::string>& words, size_t index, bool* present = nullptr);

 private:
  void add(const char* word, void (CommandInterpreter::*handler)(CommandContext& cx, const char* line),
           unsigned saves = 0);
  void printHelp(CommandContext& cx, const char*);
  // Lists and network (command_lists.cc).
  void addDirectory(CommandContext& cx, const char* line);
  void addDirectoryTree(CommandContext& cx, const char* line);
  void addServer(CommandContext& cx, const char* line);
  void quit(CommandContext& cx, const char* line);
  void viewResults(CommandContext& cx, const char* line);
  void viewServers(CommandContext& cx, const char* line);
  void viewShares(CommandContext& cx, const char* line);
  void viewSharedFiles(CommandContext& cx, const char* line);
  void viewPeers(CommandContext& cx, const char* line);
  void removeShare(CommandContext& cx, const char* line);
  void removeServer(CommandContext& cx, const char* line);
  void connect(CommandContext& cx, const char* line);
  void downloadResult(CommandContext& cx, const char* line);
  void search(CommandContext& cx, const char* line);
  void extendSearch(CommandContext& cx, const char* line);
  void downloadCollectionEntry(CommandContext& cx, const char* line);
  void collection(CommandContext& cx, const char* line);  // command_collections.cc
  void disconnect(CommandContext& cx, const char* line);
  void downloadLink(CommandContext& cx, const char* line);
  void nothing(CommandContext&, const char*) {}
  // Settings (command_settings.cc).
  void setAdmin(CommandContext& cx, const char* line);
  void setLimits(CommandContext& cx, const char* line);
  void setAutoConnect(CommandContext& cx, const char* line);
  void setName(CommandContext& cx, const char* line);
  void setVerbose(CommandContext& cx, const char* line);
  void setPort(CommandContext& cx, const char* line);
  void setAdminPort(CommandContext& cx, const char* line);
  void setTemp(CommandContext& cx, const char* line);
  void setIncoming(CommandContext& cx, const char* line);
  void setBannerLibrary(CommandContext& cx, const char* line);
  void setWebHosts(CommandContext& cx, const char* line);
  void setLine(CommandContext& cx, const char* line);
  void viewOptions(CommandContext& cx, const char* line);
  void serverStatus(CommandContext& cx, const char* line);
  void setLanguage(CommandContext& cx, const char* line);
  void setSaveCorrupted(CommandContext& cx, const char* line);
  void setRemoveDead(CommandContext& cx, const char* line);
  void setMaxConnections(CommandContext& cx, const char* line);
  void selfTest(CommandContext& cx, const char* line);
  // Transfers (command_transfers.cc).
  void viewDownloads(CommandContext& cx, const char* line);
  void viewUploads(CommandContext& cx, const char* line);
  void viewQueue(CommandContext& cx, const char* line);
  void changeDownload(CommandContext& cx, const char* line);
  void diskSpace(CommandContext& cx, const char* line);

  Client& client_;
  std::vector<Command> commands_;
  std::atomic<bool> running_{true};
  std::function<bool(std::string&)> answers_;
};

// The process-wide current interpreter; null while none is installed (lines are then
// ignored by the controller and the shell).
CommandInterpreter* commandInterpreter();
void setCommandInterpreter(CommandInterpreter* interpreter);

// The table view of a tag list (vr, vf, vm): "None." for an empty list; else a header of
// the first item's tag display names, each followed by a tab, and per item, numbered from
// 1, "(%d) " and that item's value of each header tag as text followed by a tab. `after`
// (when given) runs after each item's line, under the list's lock, which the whole walk
// holds.
void printMetaTable(MetaList& list, MessageSink& sink,
                    const std::function<void(const Meta& item)>& after = nullptr);
