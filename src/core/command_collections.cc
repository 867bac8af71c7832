// The `col` command: the console's way to the client's collections. Without arguments it
// shows the selected collection with its numbered entries (the numbers `p` takes);
// "open FILE" selects a collection file, "new NAME" starts one, "add #" adds a shared file
// (numbered as `vf` shows them), "publish" shares it from the incoming directory and "all"
// downloads every entry.
#include <cstring>
#include <string>

#include "core/client.h"
#include "core/collection_wiring.h"
#include "core/command_interpreter.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "share/collection.h"

namespace {

// The text after the first `skip` words of the line, without the separators around it.
std::string textAfterWords(const char* line, int skip) {
  std::string text(line);
  const char* separators = CommandInterpreter::kSeparators;
  size_t at = 0;
  for (int i = 0; i < skip; ++i) {
    at = text.find_first_not_of(separators, at);
    if (at == std::string::npos) return "";
    at = text.find_first_of(separators, at);
    if (at == std::string::npos) return "";
  }
  at = text.find_first_not_of(separators, at);
  if (at == std::string::npos) return "";
  const size_t end = text.find_last_not_of(separators);
  return text.substr(at, end - at + 1);
}

}  // namespace

void CommandInterpreter::collection(CommandContext& cx, const char* line) {
  CollectionWiring& collections = client_.ownCollections();
  std::vector<std::string> words = tokens(line, 3);
  const std::string action = words.size() > 1 ? words[1] : "";
  if (action == "open") {
    const std::string path = textAfterWords(line, 2);
    std::string opened;
    if (path.empty() || !collections.open(path, &opened)) {
      cx.out.print("Could not open the collection %s\n", path.c_str());
      return;
    }
    cx.out.print("Opened the collection %s\n", opened.c_str());
  } else if (action == "new") {
    const std::string name = textAfterWords(line, 2);
    if (name.empty()) {
      cx.out.print("A new collection needs a name.\n");
      return;
    }
    collections.create(name);
    cx.out.print("New collection %s\n", name.c_str());
    return;
  } else if (action == "add") {
    std::shared_ptr<Collection> selected = collections.current();
    if (!selected) {
      cx.out.print("No Collection selected.\n");
      return;
    }
    const int position = number(words, 2);
    std::unique_ptr<FileRecord> file;
    {
      FileRecordList& shared = client_.sharedFiles();
      u9_lock_guard hold(shared.lock());
      if (position > 0 && size_t(position) <= shared.count()) {
        file = std::make_unique<FileRecord>(static_cast<const FileRecord&>(*shared.at(size_t(position - 1))));
      }
    }
    if (!file) {
      cx.out.print("Invalid file number.\n");
      return;
    }
    selected->addEntry(*file);
    cx.out.print("Added %s\n", file->name().c_str());
    return;
  } else if (action == "publish") {
    const std::string path = collections.publish();
    if (path.empty()) {
      cx.out.print(collections.selected() ? "Could not publish the collection.\n" : "No Collection selected.\n");
      return;
    }
    cx.out.print("Published the collection as %s\n", path.c_str());
    return;
  } else if (action == "all") {
    if (!collections.selected()) {
      cx.out.print("No Collection selected.\n");
      return;
    }
    collections.downloadAll([&cx](const std::string& name) { cx.out.print("Downloading: %s\n", name.c_str()); });
    return;
  } else if (!action.empty()) {
    // `?` keeps the interpreter's own list; this command's forms are listed here.
    cx.out.print("Usage: col [open FILE | new NAME | add # | publish | all]\n");
    return;
  }
  std::shared_ptr<Collection> selected = collections.current();
  if (!selected) {
    cx.out.print("No Collection selected.\n");
    return;
  }
  cx.out.print("Collection %s: %d entries\n", selected->name().c_str(), int(selected->entryCount()));
  printMetaTable(selected->entries(), cx.out);
}
