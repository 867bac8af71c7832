// The tag editor of a shared file: its tags as the editor lists them, and adding and
// removing tags. A change goes to the shared-file list and to the known-file list (so that
// "known.met" keeps it) and the changed record is published again.
//
// Threads: any; each list is changed under its own lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

class Client;
class MD4Hash;

struct SharedTag {
  std::string name;   // the name the editor shows (a well-known tag's display name)
  std::string value;  // as text
  bool number = false;  // "number", else "string"
  bool removable = true;
};

enum class TagEdit { kDone, kNoFile, kExists, kTooShort, kNotRemovable, kNotANumber, kNoSuchTag };

// The editor's message for a refused edit ("Tag already exists.", "Name must be at least
// three characters.", "Can't remove this tag."), "" for kDone.
const char* tagEditText(TagEdit result);

// The shared file's tags in order, or none when no shared file has this hash.
std::optional<std::vector<SharedTag>> sharedFileTags(Client& client, const MD4Hash& file);
// Adds a tag; `number` takes a decimal value. A name is at least three characters and not
// the name of a tag the file has.
TagEdit addSharedFileTag(Client& client, const MD4Hash& file, const std::string& name, const std::string& value,
                         bool number);
TagEdit removeSharedFileTag(Client& client, const MD4Hash& file, const std::string& name);
