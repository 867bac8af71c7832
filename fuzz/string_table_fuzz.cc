// A ".str" string table from arbitrary bytes: the table reads the file its loader is given
// (a scratch file holding the input). No text holds a line terminator or passes the line
// length; every id keeps a text; the lines counted never exceed what the bytes can make.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/string_table.h"

#include "fuzz_support.h"

namespace {

char scratch[64];

void removeScratch() { std::remove(scratch); }

bool writeInput(const uint8_t* data, size_t size) {
  if (!scratch[0]) {
    std::snprintf(scratch, sizeof scratch, "/tmp/string_table_fuzz.%d", int(::getpid()));
    std::atexit(removeScratch);
  }
  FILE* f = std::fopen(scratch, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  if (!writeInput(data, size)) return 0;
  StringTable table;  // per input: a table keeps every text set it ever handed out
  const int lines = table.loadFile(scratch);
  FUZZ_CHECK(lines >= 0 && size_t(lines) <= size);
  for (int id = 0; id < StringTable::Count; ++id) {
    const char* text = table.get(id);
    FUZZ_CHECK(text != nullptr);
    FUZZ_CHECK(std::strlen(text) <= StringTable::MaxLine);
    FUZZ_CHECK(std::strchr(text, '\n') == nullptr && std::strchr(text, '\r') == nullptr);
  }
  return 0;
}
