// The commands on the client's lists and the network: shared directories, servers,
// searches and results, peer connections, downloads started from results, collections and
// links.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "core/file_link.h"
#include "settings/message_sink.h"
#include "settings/string_table.h"
#include "formats/meta_tag.h"
#include "formats/search_expr.h"
#include "server/search.h"
#include "server/server_link.h"
#include "share/peer_connection_list.h"
#include "share/share_list.h"
#include "u9min/socket.h"

namespace {

// Looks up the shared message text for a string-table id, so these commands print the same texts
// as the rest of the client.
const char* text(int id) { return theStringTable().get(id); }

}  // namespace

// The argument is the rest of the line, spaces kept, so a path with spaces stays whole. An empty
// argument prints nothing. The whole list, current entries plus the new one, goes to
// changeSharedDirectories in one call.
void CommandInterpreter::addDirectory(CommandContext& cx, const char* line) {
  std::string dir = restOfLine(line);
  if (dir.empty()) return;
  std::vector<std::string> copy = client_.shareList().entries();
  copy.push_back(dir);
  client_.changeSharedDirectories(copy);
}

// The walk appends every readable directory under `dir` to the copy and names each unreadable one.
// The list is replaced only when the walk added something, so a tree that gave nothing leaves the
// shares untouched.
void CommandInterpreter::addDirectoryTree(CommandContext& cx, const char* line) {
  std::string dir = restOfLine(line);
  if (dir.empty()) return;
  std::vector<std::string> copy = client_.shareList().entries();
  size_t before = copy.size();
  std::vector<std::string> unreadable;
  ::addDirectoryTree(dir, copy, &unreadable);
  for (const std::string& skipped : unreadable) cx.out.print("Skipped, cannot be read: %s", skipped.c_str());
  if (copy.size() != before) client_.changeSharedDirectories(copy);
}

namespace {

// The IPv4 address (network order) of `text`: a dotted address of four numbers from 0 to
// 255, or a host name that resolves. A text whose last label does not begin with a letter
// is never looked up as a name ("383.256.256.257" and "127.0.0.1x" are refused, not
// wrapped or guessed). 0 when there is none.
uint32_t serverAddressOf(const std::string& text) {
  in_addr address;
  // inet_pton with AF_INET accepts only the four-number dotted form, so a dotted address never
  // reaches the name look-up.
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) return address.s_addr;
  size_t dot = text.rfind('.');
  const char first = dot == std::string::npos ? text[0] : (dot + 1 < text.size() ? text[dot + 1] : '\0');
  if (!std::isalpha(static_cast<unsigned char>(first))) return 0;
  std::unique_ptr<u9_address> found = resolve_host(text.c_str(), false);
  return found ? found->ip() : 0;
}

}  // namespace

void CommandInterpreter::addServer(CommandContext& cx, const char* line) {
  // The tokens are the command word, the host and the port. With no port token, 4661 is used. A
  // port token that atoi turns into 0 ("abc") or one above 65535 ("70000") gives the same
  // invalid-arguments message as an unknown host or a server the client refuses.
  std::vector<std::string> words = tokens(line, 3);
  bool has_port = false;
  int port = number(words, 2, &has_port);
  if (!has_port) port = kDefaultServerPort;
  uint32_t ip = words.size() >= 2 && !words[1].empty() ? serverAddressOf(words[1]) : 0;
  if (ip == 0 || port <= 0 || port > 0xFFFF || !client_.addServer(ip, uint16_t(port))) {
    cx.out.print("%s", text(STRINGS_INVALID_ARGUMENTS));
    return;
  }
  cx.out.print("%s %s\n", words[1].c_str(), text(STRINGS_ADDED));
}

void CommandInterpreter::quit(CommandContext& cx, const char*) {
  // Only a yes clears running_; the front end sees running() turn false and takes the client down.
  if (cx.askYesNo("Are you sure you want to exit")) requestStop();
}

void CommandInterpreter::viewResults(CommandContext& cx, const char*) {
  SearchResults& results = client_.serverLink().results();
  // Shows whichever list the last search filled: file results or client results.
  if (results.lastWasFileList()) {
    printMetaTable(results.files(), cx.out);
  } else {
    printMetaTable(results.clients(), cx.out);
  }
}

void CommandInterpreter::viewServers(CommandContext& cx, const char*) {
  ServerList& servers = client_.serverLink().serverList();
  MessageSink& sink = cx.out;
  // Checked here so an empty list prints the string table's text instead of printMetaTable's
  // "None.".
  if (servers.size() == 0) {
    sink.print("%s", text(STRINGS_NONE));
    return;
  }
  // The lambda prints each server's address and port on the line after its row, while
  // printMetaTable still holds the list's lock.
  printMetaTable(servers, sink, [&sink](const Meta& item) {
    const auto& server = static_cast<const ServerRecord&>(item);
    sink.print("\t%s : %d", server.addressText().c_str(), int(server.port()));
  });
}

void CommandInterpreter::viewShares(CommandContext& cx, const char*) {
  int n = 0;
  // Numbered from 1, the numbers removeShare takes.
  for (const std::string& dir : client_.shareList().entries()) cx.out.print("(%d) %s", ++n, dir.c_str());
}

void CommandInterpreter::viewSharedFiles(CommandContext& cx, const char*) { printMetaTable(client_.sharedFiles(), cx.out); }

void CommandInterpreter::viewPeers(CommandContext& cx, const char*) {
  std::vector<std::string> connections = client_.peers().descriptions();
  MessageSink& sink = cx.out;
  sink.print("%d Connections.", int(connections.size()));
  int n = 0;
  for (const std::string& description : connections) sink.print("(%d) %s", ++n, description.c_str());
}

void CommandInterpreter::removeShare(CommandContext& cx, const char* line) {
  // atoi gives 0 both for a missing argument and for a non-number such as "rs abc", so both get
  // the message. A negative number or one past the end is ignored silently. With three entries,
  // "rs 2" erases index 1.
  int position = number(tokens(line, 2), 1);
  if (position == 0) {
    cx.out.print("Invalid Directory number.\n");
    return;
  }
  std::vector<std::string> copy = client_.shareList().entries();
  if (position < 0 || size_t(position) > copy.size()) return;
  copy.erase(copy.begin() + (position - 1));
  client_.changeSharedDirectories(copy);
}

void CommandInterpreter::removeServer(CommandContext& cx, const char* line) {
  int position = number(tokens(line, 2), 1);
  // The check on position <= 0 comes first, so a negative number is never turned into a huge
  // size_t index. A false from removeAt gets the same message.
  if (position <= 0 || !client_.serverLink().serverList().removeAt(size_t(position - 1))) {
    cx.out.print("Invalid server number\n");
    return;
  }
  cx.out.print("Server Removed.\n");
}

void CommandInterpreter::connect(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  // With no argument, the client picks the server itself (nullopt).
  if (words.size() < 2) {
    client_.connect(std::nullopt);
    return;
  }
  int position = number(words, 1);
  if (position == 0) {
    cx.out.print("Invalid server number\n");
    return;
  }
  // A negative number is ignored without a message; a number past the end gets a null record and
  // does nothing.
  if (position < 0) return;
  std::unique_ptr<ServerRecord> server = client_.serverLink().serverList().copyAt(size_t(position - 1));
  if (server) client_.connect(ServerAddress{server->ip(), server->port()});
}

void CommandInterpreter::downloadResult(CommandContext& cx, const char* line) {
  int position = number(tokens(line, 2), 1);
  std::unique_ptr<FileRecord> result;
  // Only a positive number is looked up; 0, a missing argument and an index past the end all print
  // the same message.
  if (position > 0) result = client_.serverLink().results().fileAt(size_t(position - 1));
  if (!result) {
    cx.out.print("Invalid Result number\n");
    return;
  }
  client_.download(std::move(result));
}

std::string CommandInterpreter::searchWords(std::string query) {
  // The text holds at most kMaxSearchText characters: a longer one is cut.
  if (query.size() > kMaxSearchText) query.resize(kMaxSearchText);
  while (!query.empty() && query.back() == ' ') query.pop_back();
  // Words are held in lower case.
  for (char& c : query) c = char(std::tolower(static_cast<unsigned char>(c)));
  return query;
}

void CommandInterpreter::search(CommandContext& cx, const char* line) {
  // At most four tokens after the command word are read; later words are lost. Each word starting
  // with '-' replaces the type, so the last one wins. For "s -Audio foo bar" the type is "Audio"
  // and the words are "foo bar".
  std::vector<std::string> words = tokens(line, 5);
  std::string type;
  std::string query;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i][0] == '-') {
      type = words[i].substr(1);
    } else {
      query += words[i] + " ";
    }
  }
  query = searchWords(std::move(query));
  if (query.empty()) {
    cx.out.print("No search string.\n");
    return;
  }
  // The type goes as typed.
  auto expression = std::make_shared<Search>();
  if (!type.empty()) expression->addTerm(std::make_unique<SN_TagString>(type.c_str(), MetaTag::wireName(SPECIAL_TYPE)));
  expression->addTerm(std::make_unique<SN_String>(query.c_str()));
  client_.serverLink().results().startSearch(std::move(expression), false);
}

void CommandInterpreter::extendSearch(CommandContext& cx, const char*) {
  if (!client_.serverLink().results().extendSearch()) cx.out.print("%s", text(STRINGS_NO_SEARCH_EXTEND));
}

void CommandInterpreter::downloadCollectionEntry(CommandContext& cx, const char* line) {
  std::vector<std::string> words = tokens(line, 2);
  CollectionSelection* collections = client_.collections();
  // The collection is checked before the argument, so a missing number also prints "No Collection
  // selected.".
  if (!collections || !collections->selected() || words.size() < 2) {
    cx.out.print("No Collection selected.\n");
    return;
  }
  int position = number(words, 1);
  std::unique_ptr<FileRecord> entry;
  if (position > 0) entry = collections->entry(size_t(position - 1));
  if (!entry) {
    cx.out.print("Invalid Part number.\n");
    return;
  }
  // The name is printed before the move, which empties `entry`.
  cx.out.print("Downloading: %s\n", entry->name().c_str());
  client_.download(std::move(entry));
}

void CommandInterpreter::disconnect(CommandContext& cx, const char*) { client_.disconnect(); }

void CommandInterpreter::downloadLink(CommandContext& cx, const char* line) {
  FileLink link;
  const FileLinkResult parsed = parseFileLink(line, link);
  // A line without a link marker is dropped silently; any other refusal prints its reason. A good
  // link becomes a FileRecord carrying the link's name, size and hash.
  if (parsed == FileLinkResult::noMarker) return;
  if (parsed != FileLinkResult::ok) {
    cx.out.print("%s", linkRefusalText(parsed));
    return;
  }
  auto file = std::make_unique<FileRecord>();
  file->setOrAddSpecialString(SPECIAL_NAME, link.name.c_str());
  file->setOrAddSpecialInt(SPECIAL_SIZE, link.size);
  file->setHash(link.hash);
  client_.download(std::move(file));
}
