// "filters.txt" from arbitrary bytes: the search filter loads the file its loader is given
// (a scratch file holding the input). Every word is non-empty, lower case, without CR, LF or
// NUL and shorter than a line piece; the words' text loads back as the same words.
#include <cctype>
#include <string>

#include "server/search.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string scratch = scratchDirectory("filters_txt_fuzz") + "/input";
  if (!writeInput(scratch, data, size)) return 0;
  SearchFilter filter;
  FUZZ_CHECK(filter.load(scratch));
  const std::vector<std::string> words = filter.words();
  for (const std::string& word : words) {
    FUZZ_CHECK(!word.empty() && word.size() < SearchFilter::kMaxLineBytes);
    for (char c : word) {
      FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
      FUZZ_CHECK(std::tolower(static_cast<unsigned char>(c)) == static_cast<unsigned char>(c));
    }
  }
  const std::string text = filter.text();
  if (!writeInput(scratch, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return 0;
  SearchFilter again;
  FUZZ_CHECK(again.load(scratch));
  FUZZ_CHECK(again.words() == words);
  return 0;
}
