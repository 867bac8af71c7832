/*
 * Serves the tag editor's calls for one shared file. The op is checked first, then the hex hash.
 * An add or remove then edits the file's tags, and every accepted call answers with the file's tag
 * list as read afterwards. The edit's outcome goes along as "message" only when it is not kDone,
 * and the changed_ hook fires after any add or remove, whether refused or not.
 */
#include "webshell/tag_calls.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/shared_tags.h"
#include "formats/md4_hash.h"
#include "webshell/internal/shell_files.h"

namespace {

using json = nlohmann::json;
using shell_files::dump;
using shell_files::oneLine;

}  // namespace

TagCalls::TagCalls(Client& client, std::function<void()> changed) : client_(client), changed_(std::move(changed)) {}

std::string TagCalls::call(const std::string& op, const json& args) {
  if (op != "tagsGet" && op != "tagsAdd" && op != "tagsRemove") return dump(json{{"error", "Unknown operation."}});
  MD4Hash hash;
  if (!hash.fromHex(oneLine(args.value("hash", std::string())).c_str())) return dump(json{{"error", "Not a file hash."}});
  TagEdit result = TagEdit::kDone;
  if (op == "tagsAdd") {
    result = addSharedFileTag(client_, hash, args.value("name", std::string()), args.value("value", std::string()),
                              args.value("number", false));
  } else if (op == "tagsRemove") {
    result = removeSharedFileTag(client_, hash, args.value("name", std::string()));
  }
  std::optional<std::vector<SharedTag>> tags = sharedFileTags(client_, hash);
  // A hash with no shared file yields no list, so the answer is then the no-file error, whatever
  // the edit returned.
  if (!tags) return dump(json{{"error", tagEditText(TagEdit::kNoFile)}});
  json rows = json::array();
  for (const SharedTag& tag : *tags) {
    rows.push_back(json{{"name", tag.name}, {"value", tag.value}, {"type", tag.number ? "number" : "string"},
                        {"removable", tag.removable}});
  }
  json answer{{"columns", {"Tag Name", "Tag Value", "Tag Type"}}, {"tags", rows}};
  if (result != TagEdit::kDone) answer["message"] = tagEditText(result);
  if (op != "tagsGet" && changed_) changed_();
  return dump(answer);
}
