// ExServer's single search results (UDP 0x99): taken only from a server the search in
// progress was extended to, which answers from its TCP port + 4.
#include "server/internal/ex_server.h"

#include <gtest/gtest.h>

#include "core/link_wiring.h"
#include "net/st_socket_pool.h"
#include "server/server_link.h"
#include "server_test_util.h"
#include "settings/preferences.h"
#include "u9min/socket.h"

namespace {

using namespace server_test;

constexpr uint32_t kExtendedTo = 0x1400007F;  // 127.0.0.20, TCP port 4661
constexpr uint32_t kNeverAsked = 0x1500007F;  // 127.0.0.21

TEST(ExServerResults, ASingleResultIsTakenOnlyFromAServerExtendedTo) {
  // 0x99 with one result: hash, ID, port, one tag "Name" = "song".
  const Bytes datagram = join({bytes({0xE3, 0x99}), Bytes(16, 0x42), Bytes(6, 0), bytes({1, 0, 0, 0}),
                              bytes({0x02, 0x01, 0x00, 0x01, 0x04, 0x00}), text("song")});
  struct Row {
    const char* name;
    uint32_t ip;
    uint16_t udp_port;
    bool taken;
  };
  const Row rows[] = {
      {"from the server's port + 4", kExtendedTo, 4665, true},
      {"from its TCP port", kExtendedTo, 4661, false},
      {"from another port of its address", kExtendedTo, 4666, false},
      {"from a server never asked", kNeverAsked, 4665, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Preferences prefs;
    stsocketpool pool;  // never started: nothing is sent or received
    LinkWiring peers;
    ServerLink link(prefs, peers);
    auto annex = std::make_shared<ExServer>(pool, link);
    auto search = std::make_shared<Search>(std::make_unique<SN_String>("song"));
    link.results().startSearch(search, false);
    link.results().searchExtended(search, kExtendedTo, 4661);
    annex->deliverDatagram(datagram.data(), uint32_t(datagram.size()), u9_address(row.ip, row.udp_port));
    EXPECT_EQ(link.results().fileCount(), row.taken ? 1u : 0u);
    EXPECT_EQ(link.results().refusedAnswers(), row.taken ? 0u : 1u);
  }
}

}  // namespace
