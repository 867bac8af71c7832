// The views' formats: sizes, time left, priorities, the status column, links, the window
// title and the status bar panes, each as the page shows it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/file_link.h"
#include "webshell/view_models.h"

namespace {

constexpr uint32_t kMB = 1048576;

TEST(ViewFormats, Sizes) {
  struct Row {
    const char* name;
    uint32_t bytes;
    const char* shown;
  };
  const Row rows[] = {
      {"nothing", 0, "0k"},
      {"below a KiB", 1023, "0k"},
      {"one KiB", 1024, "1k"},
      {"exactly 1000000", 1000000, "976k"},
      {"one byte more", 1000001, "0.95M"},
      {"ten MiB", 10 * kMB, "10.00M"},
      {"the largest size", UINT32_MAX, "4096.00M"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatSize(row.bytes), row.shown);
  }
}

TEST(ViewFormats, TimeLeft) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t received;
    float speed_kbps;
    const char* shown;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"10 MB, 4 received, 50 KB/s", 10 * kMB, 4 * kMB, 50.0f, "2.0m"},
      {"10 MB, 4 received, 1 KB/s", 10 * kMB, 4 * kMB, 1.0f, "1.7h"},
      {"speed 0", 10 * kMB, 4 * kMB, 0.0f, "-"},
      {"just under an hour", 61440 * 59, 0, 1.0f, "59.0m"},
      {"exactly an hour", 61440 * 60, 0, 1.0f, "1.0h"},
      {"nothing left", 10 * kMB, 10 * kMB, 5.0f, "0.0m"},
      {"more received than the size", 10, 20, 5.0f, "-"},
      {"negative speed", 10 * kMB, 0, -3.0f, "-"},
      {"speed not a number", 10 * kMB, 0, std::nanf(""), "-"},
      {"infinite speed", 10 * kMB, 0, inf, "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatTimeLeft(row.size, row.received, row.speed_kbps), row.shown);
  }
}

TEST(ViewFormats, PriorityTexts) {
  const char* texts[] = {"Low", "Normal", "High", "Looking...", "Paused.", "Complete."};
  for (int p = 0; p < 6; ++p) EXPECT_EQ(priorityText(p), texts[p]) << p;
  EXPECT_EQ(priorityText(6), "6");
  EXPECT_EQ(priorityText(-1), "-1");
}

// "Transferring." (string 14) is the text while the download has a speed; without one the
// state's own text shows (the download manager's rule; the inverted wording of the views'
// table would call every stalled download transferring).
TEST(ViewFormats, StatusColumn) {
  struct Row {
    const char* name;
    int state_id;
    float speed_kbps;
    const char* shown;
  };
  const Row rows[] = {
      {"looking, no speed", 2, 0.0f, "Looking..."},
      {"looking, with speed", 2, 12.5f, "Transferring."},
      {"paused", 4, 0.0f, "Paused"},
      {"disk full", 5, 0.0f, "Insufficient Disk Space."},
      {"hashing", 8, 0.0f, "Hashing..."},
      {"completing while the speed decays", 10, 3.0f, "Transferring."},
      {"done", 7, 0.0f, "Done"},
      {"no state", 0, 0.0f, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(downloadStatusText(row.state_id, row.speed_kbps), row.shown);
  }
}

TEST(ViewFormats, LinksByteForByte) {
  const std::string hash = "0bea3fbb19c2412f68cf51825fea2587";
  EXPECT_EQ(fileLinkText("notes.txt", 25, hash),
            "<a href=\"tnd4://|file|notes.txt|25|0bea3fbb19c2412f68cf51825fea2587|\">notes.txt</a>");
  EXPECT_EQ(serverLinkText("127.0.0.1", 4661, "Home"), "<a href=\"tnd4:|server|127.0.0.1|4661|\">Home</a>");
  // A file of 2 GiB or more keeps its size (a signed %d would print it negative, and the
  // link would not parse).
  const std::string big = fileLinkText("big.iso", 3000000000u, hash);
  EXPECT_EQ(big, "<a href=\"tnd4://|file|big.iso|3000000000|0bea3fbb19c2412f68cf51825fea2587|\">big.iso</a>");
  FileLink parsed;
  ASSERT_EQ(parseFileLink(big, parsed), FileLinkResult::ok);
  EXPECT_EQ(parsed.name, "big.iso");
  EXPECT_EQ(parsed.size, 3000000000u);
  EXPECT_EQ(parsed.hash.toHex(), hash);
  // The server link, as written, is taken by the link parser too.
  Link server;
  ASSERT_EQ(parseLink(serverLinkText("127.0.0.9", 4661, "Home"), server), LinkResult::ok);
  EXPECT_EQ(server.kind, Link::kServer);
  EXPECT_EQ(server.server_port, 4661);
}

TEST(ViewFormats, TitleAndPanes) {
  EXPECT_EQ(windowTitle(false, false, ""), "Trellisnode Not Connected");
  EXPECT_EQ(windowTitle(true, true, "Home"), "Trellisnode Connected To: Home");
  EXPECT_EQ(windowTitle(true, false, "Home"), "Trellisnode Connected To: Offline");
  EXPECT_EQ(usersFilesPane(3, 1200), "Users: 3   Files: 1200");
  EXPECT_EQ(usersFilesPane(3000000000u, 0), "Users: 3000000000   Files: 0");
  EXPECT_EQ(ratesPane(1.25f, 20, 0, 48.04f), "Up: 1.2(20.0) Down: 0.0(48.0)");
}

}  // namespace
