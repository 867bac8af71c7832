// Search forms: the built-in file categories and the forms that "search.ini" describes, and
// the search expression a form gives for the words typed in the search box and the values
// of its user fields.
//
// search.ini is an ini file: "[" opens a section, ";" starts a comment line, other lines are
// key=value split at the first "=" (blanks around the key and the value dropped); section
// and key names are compared without regard to ASCII case, and the first line that gives a
// key wins. Form i lives in section "search[i]" and ends the list when it has no "name";
// its fixed terms (hardType[j], hardValue[j], hardMod[j], hardTag[j], hardComp[j]) and
// user fields (softType[j], softCaption[j], softMod[j], softTag[j], softComp[j]) each end
// at the first j without a type.
//
// What a file can cost is bounded: at most kMaxFileBytes are read, a line keeps at most
// kMaxLineChars characters (the rest of a longer line is dropped), and at most kMaxForms
// forms of at most kMaxItems fixed terms and kMaxItems fields each are taken.
//
// The lists are values: built once, then read by any thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Search;

// What a term compares.
enum class TermKind : uint8_t {
  kNumber,  // "NUMBER": the tag's integer value against a number (SN_IntTagCompare)
  kFind,    // "FIND": words in any text tag (SN_String)
  kText,    // anything else: the text in the named tag (SN_TagString)
};

// One fixed term or one user field of a form.
struct FormTerm {
  TermKind kind = TermKind::kText;
  std::string value;       // a fixed term's value; empty for a field
  std::string caption;     // a field's label
  uint8_t join = 0;        // operator of Search::addTerm (SEARCH_AND ...)
  std::string tag;         // the tag's name as it goes on the wire (aliases resolved)
  uint8_t comparison = 0;  // for kNumber (COMPARE_EQUAL ...)
};

struct SearchForm {
  std::string label;
  std::vector<FormTerm> hard;  // fixed terms, in item order
  std::vector<FormTerm> soft;  // user fields, in item order
  bool users = false;          // the "Users" form: a search for users
};

class SearchForms {
 public:
  static constexpr size_t kMaxFileBytes = 256 * 1024;
  static constexpr size_t kMaxLineChars = 1024;
  static constexpr size_t kMaxForms = 64;
  static constexpr size_t kMaxItems = 32;
  // A field's value holds at most this many characters; a longer one is refused.
  static constexpr size_t kMaxFieldChars = 255;

  // "Any", "Audio", "Video", "Images", "Programs", "Documents", "Collections", "Users".
  static std::vector<SearchForm> builtIn();
  // The forms of search.ini's text, in order (none when search[0] has no name).
  static std::vector<SearchForm> parse(std::string_view text);
  // The built-in forms, then those of the first of `paths` that opens as a regular file;
  // when none does, "Couldn't open search.ini\n" goes to the log.
  static std::vector<SearchForm> load(const std::vector<std::string>& paths);

  // Join code of a "hardMod"/"softMod" text, comparison code of a "hardComp"/"softComp"
  // text, wire name of a "hardTag"/"softTag" text.
  static uint8_t joinCode(std::string_view text);
  static uint8_t comparisonCode(std::string_view text);
  static std::string tagName(std::string_view text);
  static TermKind termKind(std::string_view text);

  // The expression of `form`: the typed words first (a FIND term, as the `s` command
  // folds them), then the fixed terms and the non-empty fields (`fields[j]` for soft[j]),
  // each added with its join code; SN_All when nothing was given. A number field is read
  // by parse_size. Raises u9_err, naming the field, for a number that is not one or does
  // not fit 32 bits, and for a field longer than kMaxFieldChars.
  static std::unique_ptr<Search> build(const SearchForm& form, const std::string& typed,
                                       const std::vector<std::string>& fields);
};
