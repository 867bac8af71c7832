// A ".str" string table from arbitrary bytes: the table reads the file its loader is given
// (a scratch file holding the input). No text holds a line terminator or passes the line
// length; every id keeps a text; the lines counted never exceed what the bytes can make.
#include <cstring>
#include <string>

#include "settings/string_table.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string scratch = scratchDirectory("string_table_fuzz") + "/input";
  if (!writeInput(scratch, data, size)) return 0;
  StringTable table;  // per input: a table keeps every text set it ever handed out
  const int lines = table.loadFile(scratch);
  FUZZ_CHECK(lines >= 0 && size_t(lines) <= size);
  for (int id = 0; id < StringTable::kCount; ++id) {
    const char* text = table.get(id);
    FUZZ_CHECK(text != nullptr);
    FUZZ_CHECK(std::strlen(text) <= StringTable::kMaxLine);
    FUZZ_CHECK(std::strchr(text, '\n') == nullptr && std::strchr(text, '\r') == nullptr);
  }
  return 0;
}
