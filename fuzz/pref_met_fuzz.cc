// "pref.met" from arbitrary bytes: the preferences load whatever the file holds, and always
// end with an identity (a name and a user hash that is not all zero) and sane ports.
#include <cstdint>
#include <string>

#include "settings/preferences.h"
#include "settings/string_table.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string dir = scratchDirectory("pref_met_fuzz");
  FUZZ_CHECK(writeInput(dir + "/pref.met", data, size));
  StringTable table;
  Preferences prefs;
  prefs.setStringTable(&table);
  prefs.load(dir);
  FUZZ_CHECK(!prefs.userHash().isZero());
  FUZZ_CHECK(prefs.port() != 0);
  FUZZ_CHECK(prefs.adminDoorPort.load() != 0 && prefs.adminDoorPort.load() <= 0xFFFF);
  return 0;
}
