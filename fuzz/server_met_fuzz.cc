// "server.met" from arbitrary bytes, through the reader its loader uses (the list's disk
// form, items as server records), then what the client does with a loaded list: the probe
// pass, sorting for a connect attempt, the views, a status answer and a save. A list read
// back saves and loads again with the same servers in the same order, and its network form
// takes byteSize() bytes.
#include <vector>

#include "server/server_list.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  u9_memory_stream input;
  inputStream(data, size, input);
  ServerList list;
  if (!list.fromDisk(input)) return 0;
  const size_t count = list.size();

  for (const auto& record : list.copies()) {
    (void)record->displayName();
    (void)record->description();
    (void)record->users();
    list.setPreference(record->ip(), record->port(), record->preference() % 3);
  }
  if (count) {
    auto first = list.copyAt(0);
    FUZZ_CHECK(first && list.contains(first->ip(), first->port()));
    list.updateStatus(first->ip(), first->port(), 120, 7, 9);
  }
  std::vector<std::unique_ptr<ServerRecord>> sorted = list.sortedCopies(ServerList::kConnectCandidates);
  FUZZ_CHECK(sorted.size() == count);
  for (size_t i = 1; i < sorted.size(); ++i) FUZZ_CHECK(sorted[i - 1]->score() >= sorted[i]->score());
  size_t probed = 0;
  list.tick(ServerRecord::kProbePeriodMs, false, [&](const ServerRecord&) { ++probed; });
  FUZZ_CHECK(probed <= count && list.size() == count);

  u9_memory_stream saved;
  FUZZ_CHECK(list.toDisk(saved));
  u9_memory_stream sent;
  FUZZ_CHECK(list.toNetwork(sent));
  FUZZ_CHECK(sent.length() == list.byteSize());
  saved.seek(0);
  ServerList again;
  FUZZ_CHECK(again.fromDisk(saved));
  FUZZ_CHECK(again.size() == count);
  for (size_t i = 0; i < count; ++i) {
    auto a = list.copyAt(i), b = again.copyAt(i);
    FUZZ_CHECK(a->ip() == b->ip() && a->port() == b->port());
    FUZZ_CHECK(a->preference() == b->preference());
  }
  list.tick(ServerRecord::kProbePeriodMs, true, [](const ServerRecord&) {});
  return 0;
}
