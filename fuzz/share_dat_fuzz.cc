// "share.dat" from arbitrary bytes: the shared-directory list loads the file its loader is
// given (a scratch file holding the input; the loader reads only paths). Whatever the
// bytes, the incoming directory ends up listed; the entries of a file that loads whole save
// and load again unchanged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "share/share_list.h"

#include "fuzz_support.h"

namespace {

// Scratch files of this process (the input, and the list saved from it), removed at exit.
char scratch[64];
char saved_copy[80];

void removeScratch() {
  std::remove(scratch);
  std::remove(saved_copy);
}

void makeScratchNames() {
  if (scratch[0]) return;
  std::snprintf(scratch, sizeof scratch, "/tmp/share_dat_fuzz.%d", int(::getpid()));
  std::snprintf(saved_copy, sizeof saved_copy, "%s.saved", scratch);
  std::atexit(removeScratch);
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  makeScratchNames();
  FUZZ_CHECK(writeFile(scratch, data, size));
  const std::string incoming = "/home/user/incoming";
  ShareList list;
  const bool whole = list.load(scratch, incoming);
  const std::vector<std::string> entries = list.entries();
  FUZZ_CHECK(!entries.empty());
  size_t incoming_count = 0;
  for (const std::string& e : entries) incoming_count += e == incoming;
  FUZZ_CHECK(incoming_count >= 1);
  if (!whole) return 0;

  FUZZ_CHECK(list.save(saved_copy));
  ShareList again;
  FUZZ_CHECK(again.load(saved_copy, incoming));
  FUZZ_CHECK(again.entries() == entries);
  return 0;
}
