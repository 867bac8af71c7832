// A link on the command line: a server link lists the server, anything malformed is
// ignored.
#include <gtest/gtest.h>

#include "core/client_fixture.h"
#include "console/console.h"
#include "server/server_link.h"

using namespace client_test;

namespace {

TEST(ConsoleLink, ServerLinksAddTheServerAndOthersAreIgnored) {
  ScratchDir dir;
  writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "links");
  RunningClient running(dir.path().string());
  ASSERT_TRUE(running.loaded());
  ServerList& servers = running.client().serverLink().serverList();
  // Each of these must leave the list empty: a host name instead of a dotted address, port 0, port
  // 70000 (past 65535), no port at all, text that is no link, and a file link.
  for (const char* ignored : {"tnd4://|server|localhost|4661|", "tnd4://|server|127.0.0.9|0|",
                              "tnd4://|server|127.0.0.9|70000|", "tnd4://|server|127.0.0.9|", "no link at all",
                              "tnd4://|file|a|0|31d6cfe0d16ae931b73c59d7e0c089c0|"}) {
    SCOPED_TRACE(ignored);
    takeUpLink(running.client(), ignored);
    EXPECT_EQ(servers.size(), 0u);
  }
  // The same link taken up twice must list the server only once, found by its address and port
  // 4999.
  takeUpLink(running.client(), "tnd4://|server|127.0.0.9|4999|");
  takeUpLink(running.client(), "tnd4://|server|127.0.0.9|4999|");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers.find(ipOfDotted("127.0.0.9"), 4999), nullptr);
}

}  // namespace
