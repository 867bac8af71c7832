/*
 * Parses the text of search.ini into search forms, and turns a form, the typed words and its field
 * values into a Search expression. IniValues reads the whole text once into a map keyed by folded
 * section and key. parse walks the sections search[0], search[1], ... and readTerms walks each
 * form's hard and soft items, mapping their type, mod, comp and tag texts through the static code
 * mappers. load puts the built-in category forms first and appends the forms of the first file
 * that opens. build folds the typed words and adds them, then each fixed term and each non-empty
 * field, through termNode, which picks the node class from the term's kind.
 */
#include "webshell/search_forms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/command_interpreter.h"
#include "formats/meta_tag.h"
#include "formats/search_expr.h"
#include "u9min/file/file.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

namespace {

// Only space and tab count as blanks, and a line made only of blanks gives an empty view; "  a
// b\t" gives "a b".
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Folds ASCII case byte by byte; the cast to unsigned char keeps tolower defined for bytes above
// 127.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Section and key of one value, folded: "search[0]\nname".
std::string entryKey(std::string_view section, std::string_view key) {
  return lowered(section) + '\n' + lowered(key);
}

// The values of an ini text, by entryKey; the first line that gives a key wins.
class IniValues {
 public:
  // Lines split at '\n', and a '\r' anywhere in a line is dropped, so CRLF files read like LF
  // ones. The section lasts until the next header, so keys before any header go under section "".
  explicit IniValues(std::string_view text) {
    std::string section;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string line;
      // A line longer than kMaxLineChars is cut, and the rest of it is skipped because `at` jumps
      // straight to the newline.
      for (size_t i = at; i < end && line.size() < SearchForms::kMaxLineChars; ++i) {
        if (text[i] == '\0') break;  // as a C string ends
        if (text[i] != '\r') line += text[i];
      }
      // When the last line has no newline, end equals the size and `at` goes one past it, which
      // ends the loop.
      at = end + 1;
      std::string_view view = trimmed(line);
      if (view.empty() || view[0] == ';') continue;
      if (view[0] == '[') {
        view.remove_prefix(1);
        // rfind takes the last ']', so "[a]b]" names section "a]b"; a header with no ']' keeps the
        // whole rest of the line.
        const size_t close = view.rfind(']');
        if (close != std::string_view::npos) view = view.substr(0, close);
        section = std::string(trimmed(view));
        continue;
      }
      // The split is at the first '=', so a value may itself contain '='; a line without one is
      // ignored.
      const size_t equals = view.find('=');
      if (equals == std::string_view::npos) continue;
      // emplace leaves an existing key untouched, which is what makes the first line that gives a
      // key win.
      values_.emplace(entryKey(section, trimmed(view.substr(0, equals))), std::string(trimmed(view.substr(equals + 1))));
    }
  }

  // The value, or null when the key is absent.
  const std::string* find(std::string_view section, std::string_view key) const {
    auto it = values_.find(entryKey(section, key));
    return it == values_.end() ? nullptr : &it->second;
  }
  // An absent key and an empty value both give ""; find tells them apart.
  std::string value(std::string_view section, std::string_view key) const {
    const std::string* v = find(section, key);
    return v ? *v : std::string();
  }

 private:
  std::map<std::string, std::string> values_;
};

// "%s[%d]" of a name and a number.
std::string indexed(const char* name, size_t i) { return std::string(name) + '[' + std::to_string(i) + ']'; }

// Items j = 0, 1, ... of one kind ("hard" or "soft") until the first without a type.
std::vector<FormTerm> readTerms(const IniValues& ini, const std::string& section, const std::string& kind) {
  std::vector<FormTerm> terms;
  // Items stop at the first j with no type, so with hardType[0] and hardType[2] but no
  // hardType[1], only item 0 is read.
  for (size_t j = 0; j < SearchForms::kMaxItems; ++j) {
    const std::string* type = ini.find(section, indexed((kind + "Type").c_str(), j));
    if (!type) break;
    FormTerm term;
    term.kind = SearchForms::termKind(*type);
    // A hard term reads only a value and a soft term only a caption; the other stays empty.
    if (kind == "hard") term.value = ini.value(section, indexed("hardValue", j));
    else term.caption = ini.value(section, indexed("softCaption", j));
    term.join = SearchForms::joinCode(ini.value(section, indexed((kind + "Mod").c_str(), j)));
    term.tag = SearchForms::tagName(ini.value(section, indexed((kind + "Tag").c_str(), j)));
    term.comparison = SearchForms::comparisonCode(ini.value(section, indexed((kind + "Comp").c_str(), j)));
    terms.push_back(std::move(term));
  }
  return terms;
}

// A number of a form: parse_size of the text, which must begin with one (after blanks and
// an optional "+") and fit 32 bits unsigned.
uint32_t formNumber(std::string_view text, const std::string& what) {
  const std::string copy(trimmed(text));
  // One leading '+' is skipped. The next character must be a digit, or a '.' followed by a digit,
  // so ".5k" passes while "-1" and "k" are refused before parse_size runs.
  size_t i = copy.empty() || copy[0] != '+' ? 0 : 1;
  const bool digit = i < copy.size() && (std::isdigit(static_cast<unsigned char>(copy[i])) ||
                                         (copy[i] == '.' && i + 1 < copy.size() && std::isdigit(static_cast<unsigned char>(copy[i + 1]))));
  // A text that does not begin with a number gets -1, which the range check below then refuses.
  const double number = digit ? parse_size(copy.c_str()) : -1;
  // Infinite and NaN results are refused too. "4m" gives 4194304 and passes, while "5000000k"
  // gives 5120000000 and raises; a fraction is cut by the cast, so "1.5" gives 1.
  if (!digit || !std::isfinite(number) || number < 0 || number > 4294967295.0) {
    U9_ERROR("%s: \"%s\" is not a number from 0 to 4294967295 (a k or m after it counts 1024 or 1048576).", what.c_str(), copy.c_str());
  }
  return uint32_t(number);
}

// `what` names the form or field in the error that formNumber raises.
std::unique_ptr<SearchNode> termNode(const FormTerm& term, std::string_view text, const std::string& what) {
  switch (term.kind) {
    case TermKind::kNumber:
      return std::make_unique<SN_IntTagCompare>(formNumber(text, what), term.tag.c_str(), term.comparison);
    case TermKind::kFind:
      return std::make_unique<SN_String>(lowered(text).c_str());
    case TermKind::kText:
      break;
  }
  // Reached for kText, and for a kind value outside the enum.
  return std::make_unique<SN_TagString>(std::string(text).c_str(), term.tag.c_str());
}

// A null type gives a form with no fixed terms, whose search is then only the typed words, or
// SN_All when nothing was typed.
SearchForm typeForm(const char* label, const char* type) {
  SearchForm form;
  form.label = label;
  if (type) {
    FormTerm term;
    term.kind = TermKind::kText;
    term.value = type;
    term.tag = MetaTag::wireName(SPECIAL_TYPE);
    form.hard.push_back(std::move(term));
  }
  return form;
}

}  // namespace

std::vector<SearchForm> SearchForms::builtIn() {
  std::vector<SearchForm> forms = {
      typeForm("Any", nullptr),         typeForm("Audio", "Audio"),    typeForm("Video", "Video"),
      typeForm("Images", "Image"),      typeForm("Programs", "Pro"),   typeForm("Documents", "Doc"),
      typeForm("Collections", "Col"),   typeForm("Users", nullptr),
  };
  // "Users" is the last form; it has no terms and only sets the flag that makes its search a user
  // search.
  forms.back().users = true;
  return forms;
}

std::vector<SearchForm> SearchForms::parse(std::string_view text) {
  // The text is cut before parsing, so even a large text costs at most kMaxFileBytes.
  if (text.size() > kMaxFileBytes) text = text.substr(0, kMaxFileBytes);
  const IniValues ini(text);
  std::vector<SearchForm> forms;
  // The list stops at the first search[i] without a name, so an unnamed section hides every
  // section after it.
  for (size_t i = 0; i < kMaxForms; ++i) {
    const std::string section = indexed("search", i);
    const std::string* name = ini.find(section, "name");
    if (!name) break;
    SearchForm form;
    form.label = *name;
    form.hard = readTerms(ini, section, "hard");
    form.soft = readTerms(ini, section, "soft");
    forms.push_back(std::move(form));
  }
  return forms;
}

std::vector<SearchForm> SearchForms::load(const std::vector<std::string>& paths) {
  std::vector<SearchForm> forms = builtIn();
  for (const std::string& path : paths) {
    std::unique_ptr<u9_file> file = open_regular_file(path.c_str());
    // A path that does not open is skipped; the first one that opens ends the loop, even when it
    // yields no forms.
    if (!file) continue;
    // The buffer is capped at kMaxFileBytes; read may return fewer bytes, and resize trims the
    // buffer to what was read.
    std::string text(std::min<uint64_t>(file->size(), kMaxFileBytes), '\0');
    text.resize(file->read(text.data(), uint32_t(text.size())));
    for (SearchForm& form : parse(text)) forms.push_back(std::move(form));
    return forms;
  }
  // Reached only when no path opened; the built-in forms are still returned.
  log_printf("Couldn't open search.ini\n");
  return forms;
}

// Any other text, empty included, joins with AND.
uint8_t SearchForms::joinCode(std::string_view text) {
  if (text == "|") return SEARCH_OR;
  if (text == "!") return SEARCH_AND_NOT;
  if (text == "x") return SEARCH_XOR;
  return SEARCH_AND;
}

// Any other text compares for equality.
uint8_t SearchForms::comparisonCode(std::string_view text) {
  if (text == ">" || text == "g") return COMPARE_GREATER;
  if (text == "<" || text == "l") return COMPARE_LESS;
  if (text == ">=") return COMPARE_GREATER_EQUAL;
  if (text == "<=") return COMPARE_LESS_EQUAL;
  if (text == "!=") return COMPARE_NOT_EQUAL;
  return COMPARE_EQUAL;
}

// Aliases match only in this exact case; any other text is taken as the tag's wire name as it
// stands.
std::string SearchForms::tagName(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kAliases[] = {
      {"#FILENAME", SPECIAL_NAME}, {"#SIZE", SPECIAL_SIZE}, {"#TYPE", SPECIAL_TYPE},
      {"#FORMAT", SPECIAL_FORMAT}, {"#DESC", SPECIAL_DESCRIPTION}, {"#AVAIL", SPECIAL_AVAILABILITY},
  };
  for (const auto& [alias, id] : kAliases) {
    if (text == alias) return MetaTag::wireName(id);
  }
  return std::string(text);
}

// Matched in this exact case; any other text, lower case included, gives kText.
TermKind SearchForms::termKind(std::string_view text) {
  if (text == "NUMBER") return TermKind::kNumber;
  if (text == "FIND") return TermKind::kFind;
  return TermKind::kText;
}

std::unique_ptr<Search> SearchForms::build(const SearchForm& form, const std::string& typed,
                                           const std::vector<std::string>& fields) {
  auto search = std::make_unique<Search>();
  // The typed words as the `s` command takes them: runs of blanks become one space.
  std::string words;
  // Leading blanks are dropped and each run of blanks becomes one space, so "  a \t b " becomes "a
  // b " before searchWords.
  for (char c : typed) {
    const bool blank = std::isspace(static_cast<unsigned char>(c));
    if (blank && (words.empty() || words.back() == ' ')) continue;
    words += blank ? ' ' : c;
  }
  words = CommandInterpreter::searchWords(std::move(words));
  // The typed words go in first with AND, so the join codes of the later terms combine with them.
  if (!words.empty()) search->addTerm(std::make_unique<SN_String>(words.c_str()), SEARCH_AND);
  for (const FormTerm& term : form.hard) {
    search->addTerm(termNode(term, term.value, form.label), term.join);
  }
  // A field with no value given counts as empty, and values beyond the form's fields are ignored.
  for (size_t j = 0; j < form.soft.size() && j < fields.size(); ++j) {
    const FormTerm& term = form.soft[j];
    const std::string_view value = trimmed(fields[j]);
    if (value.empty()) continue;
    // An error names the field's caption, or the form's label when the caption is empty.
    const std::string what = term.caption.empty() ? form.label : term.caption;
    // The limit counts bytes after trimming.
    if (value.size() > kMaxFieldChars) U9_ERROR("%s: at most %zu characters.", what.c_str(), kMaxFieldChars);
    search->addTerm(termNode(term, value, what), term.join);
  }
  // With nothing typed and no term added, the search matches everything instead of being empty.
  if (!search->root()) search->addTerm(std::make_unique<SN_All>(), SEARCH_AND);
  return search;
}
