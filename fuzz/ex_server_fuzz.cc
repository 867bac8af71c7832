// The client's datagram handler (ExServer) fed arbitrary datagrams as its UDP annex hands
// them over, from a server that is on the list, with the link it reports to but no socket:
// status answers 0x97, single search results 0x99, found sources 0x9B, callback failures
// 0x9E, and anything else (dropped, or logged as unknown).
#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/link_wiring.h"
#include "settings/preferences.h"
#include "formats/server_opcodes.h"
#include "net/st_socket_pool.h"
#include "server/internal/ex_server.h"
#include "server/server_link.h"
#include "u9min/socket.h"

#include "fuzz_support.h"

namespace {

constexpr uint32_t kServerIp = 0x1400007F;  // 127.0.0.20
constexpr uint16_t kServerPort = 4661;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  static Preferences prefs;
  static stsocketpool pool;  // never started: nothing is sent or received
  LinkWiring peers;  // unbound: no peers to call
  ServerLink link(prefs, peers);
  link.serverList().addIfNew(kServerIp, kServerPort);
  auto annex = std::make_shared<ExServer>(pool, link);
  // A search extended to the sender, so that its single results are taken.
  auto search = std::make_shared<Search>(std::make_unique<SN_String>("x"));
  link.results().startSearch(search, false);
  link.results().searchExtended(search, kServerIp, kServerPort);

  annex->deliverDatagram(data, uint32_t(std::min<size_t>(size, UINT32_MAX)),
                         u9_address(kServerIp, uint16_t(serverUdpPort(kServerPort))));

  FUZZ_CHECK(link.serverList().size() == 1);
  auto record = link.serverList().copyAt(0);
  if (record->ping() != 0) FUZZ_CHECK(record->failures() == 0);
  FUZZ_CHECK(link.results().fileCount() <= 1);
  FUZZ_CHECK(link.results().refusedAnswers() == 0);
  return 0;
}
