// "share.dat" from arbitrary bytes: the shared-directory list loads the file its loader is
// given (a scratch file holding the input; the loader reads only paths). Whatever the
// bytes, the incoming directory ends up listed; the entries of a file that loads whole save
// and load again unchanged.
#include <string>
#include <vector>

#include "share/share_list.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string scratch = scratchDirectory("share_dat_fuzz") + "/share.dat";
  const std::string saved_copy = scratch + ".saved";
  FUZZ_CHECK(writeInput(scratch, data, size));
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
