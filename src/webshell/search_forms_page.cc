/*
 * Answers the search pane's two calls from forms loaded once, in the constructor. formsList turns
 * each form's label and fields into JSON. formsSearch checks the index and arguments, builds the
 * expression with SearchForms::build and hands it to the server link's results together with the
 * form's users flag. Bad arguments and build's u9_err come back as {"error": ...}.
 */
#include "webshell/search_forms_page.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "core/client.h"
#include "formats/search_expr.h"
#include "server/search.h"
#include "server/server_link.h"
#include "settings/paths.h"
#include "u9min/threads/error.h"

namespace {

using json = nlohmann::json;

// Invalid UTF-8, as in a label from search.ini, is replaced instead of making dump throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* kindName(TermKind kind) {
  switch (kind) {
    case TermKind::kNumber: return "number";
    case TermKind::kFind: return "find";
    case TermKind::kText: break;
  }
  return "text";
}

// The running program's directory; "" when the system does not say.
std::string programDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the length comes from n; n <= 0 covers failure.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string self(path, size_t(n));
  const size_t slash = self.rfind('/');
  // "/usr/bin/app" gives "/usr/bin".
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

}  // namespace

SearchFormsPage::SearchFormsPage(Client& client, const std::vector<std::string>& paths)
    : client_(client), forms_(SearchForms::load(paths)) {}

std::vector<std::string> SearchFormsPage::iniPaths(const std::string& base_dir) {
  std::vector<std::string> paths{joinPath(base_dir, "search.ini")};
  const std::string program = programDirectory();
  // For a program in /usr/bin this is "/usr/bin/../share/trellisnode/search.ini".
  if (!program.empty()) paths.push_back(program + "/../share/trellisnode/search.ini");
  return paths;
}

std::string SearchFormsPage::call(const std::string& op, const json& args) {
  if (op == "formsList") {
    json forms = json::array();
    for (const SearchForm& form : forms_) {
      json fields = json::array();
      for (const FormTerm& field : form.soft) fields.push_back(json{{"caption", field.caption}, {"kind", kindName(field.kind)}});
      forms.push_back(json{{"label", form.label}, {"fields", fields}});
    }
    return dump(json{{"forms", forms}});
  }
  if (op == "formsSearch") {
    const json& index = args.contains("form") ? args["form"] : json();
    // The sign check comes before the unsigned comparison, so a negative index is refused on its
    // own; a missing or non-integer "form" is refused as well.
    if (!index.is_number_integer() || index.get<int64_t>() < 0 || index.get<uint64_t>() >= forms_.size()) {
      return dump(json{{"error", "No such search form."}});
    }
    const SearchForm& form = forms_[index.get<size_t>()];
    std::vector<std::string> fields;
    if (args.contains("fields") && args["fields"].is_array()) {
      for (const json& value : args["fields"]) {
        // At most one value per field is kept; a non-string value counts as empty, so the later
        // values keep their positions.
        if (fields.size() == form.soft.size()) break;
        fields.push_back(value.is_string() ? value.get<std::string>() : std::string());
      }
    }
    const json& typed = args.contains("text") ? args["text"] : json();
    std::shared_ptr<Search> search;
    try {
      search = SearchForms::build(form, typed.is_string() ? typed.get<std::string>() : std::string(), fields);
    } catch (const u9_err& e) {
      return dump(json{{"error", e.what()}});
    }
    // The text is taken before the search is moved away.
    const std::string text = search->toText();
    client_.serverLink().results().startSearch(std::move(search), form.users);
    return dump(json{{"search", text}});
  }
  return dump(json{{"error", "Unknown operation."}});
}
