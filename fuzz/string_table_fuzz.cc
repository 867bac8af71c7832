// A ".str" string table from arbitrary bytes: whatever the file holds, every id still has a
// text (never null) and the table rebuilds from the built-in texts.
#include <cstdint>
#include <string>

#include "settings/string_table.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string path = scratchDirectory("string_table_fuzz") + "/input.str";
  FUZZ_CHECK(writeInput(path, data, size));
  StringTable table;
  table.rebuild(path);
  for (int id = -1; id < 100; ++id) FUZZ_CHECK(table.get(id) != nullptr);
  return 0;
}
