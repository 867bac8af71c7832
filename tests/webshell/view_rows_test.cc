// The views' tables built from lists made by hand: columns in order, the cells of each kind
// of row, the keys (stable, unique, index-free) and what `extra` carries for the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/meta_tag.h"
#include "records/client_record.h"
#include "records/file_record.h"
#include "records/server_record.h"
#include "server/search.h"
#include "webshell/view_rows.h"

namespace {

using Cells = std::vector<std::string>;

// One MiB, so 10 * kMB shows as 10.00M.
constexpr uint32_t kMB = 1048576;

// Builds a download of 10 MiB with 4 MiB received at 50 KB/s, state id 2, priority 2 and a
// two-entry parts map; the tests change fields from there.
DownloadInfo download(const std::string& name, const std::string& hash_hex) {
  DownloadInfo d;
  d.name = name;
  d.hash_hex = hash_hex;
  d.state_id = 2;
  d.size_bytes = 10 * kMB;
  d.transferred_bytes = 4 * kMB;
  d.speed_kbps = 50.0f;
  d.priority = 2;
  d.parts = {2, 1};
  return d;
}

// Builds a file record with hash, name and size; a hash that does not parse fails the test but
// lets it continue.
std::unique_ptr<FileRecord> file(const std::string& name, uint32_t size, const std::string& hash_hex) {
  auto f = std::make_unique<FileRecord>();
  MD4Hash hash;
  EXPECT_TRUE(hash.fromHex(hash_hex.c_str()));
  f->setHash(hash);
  f->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  f->setOrAddSpecialInt(SPECIAL_SIZE, size);
  return f;
}

const std::string kHashA = "0bea3fbb19c2412f68cf51825fea2587";
const std::string kHashB = "31d6cfe0d16ae931b73c59d7e0c089c0";

TEST(ViewRows, DownloadRows) {
  DownloadInfo stalled = download("stalled.avi", kHashB);
  stalled.speed_kbps = 0;
  stalled.state_id = 4;
  stalled.priority = 0;
  stalled.part_sources = {3, 0};
  // First row: 4/10 MiB = 40%, 6 * 1024 KB / 50 KB/s = 122.9 s = 2.0m, priority 2 = High, and
  // having a speed makes it Transferring.
  const ViewTable table = downloadTable({download("movie.avi", kHashA), stalled});
  EXPECT_EQ(table.columns, (Cells{"File Name", "Status", "Size", "Transfered", "Speed", "Time", "Progress", "Priority"}));
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].key, kHashA);
  EXPECT_EQ(table.rows[0].cells,
            (Cells{"movie.avi", "Transferring.", "10.00M", "4.00M", "50.0", "2.0m", "40%", "High"}));
  EXPECT_EQ(table.rows[0].extra["hash"], kHashA);
  EXPECT_EQ(table.rows[0].extra["parts"], nlohmann::json::array({2, 1}));
  EXPECT_FALSE(table.rows[0].extra.contains("avail")) << "no source's part map is known";
  // Speed 0 gives "-" as the time and the state's own text, and priority 0 shows as Low.
  EXPECT_EQ(table.rows[1].cells, (Cells{"stalled.avi", "Paused", "10.00M", "4.00M", "0.0", "-", "40%", "Low"}));
  // part_sources shows up in extra as avail only when it was set.
  EXPECT_EQ(table.rows[1].extra["avail"], nlohmann::json::array({3, 0}));
}

// Keys are the items' own identities: rows keep their keys whatever their position, and a
// second item of the same identity does not make a second row.
TEST(ViewRows, KeysAreStableAndUnique) {
  const ViewTable one = downloadTable({download("a", kHashA), download("b", kHashB)});
  const ViewTable swapped = downloadTable({download("b", kHashB), download("a", kHashA)});
  // Swapping the input order swaps whole rows, keys and cells alike, so the page can match rows by
  // key.
  EXPECT_EQ(one.rows[0], swapped.rows[1]);
  EXPECT_EQ(one.rows[1], swapped.rows[0]);

  FileRecordList results;
  {
    u9_lock_guard hold(results.lock());
    results.append(file("first answer.mp3", 3000, kHashA));
    results.append(file("other.mp3", 5000, kHashB));
    // This record has the same hash as the first answer, so the first one keeps the row and this
    // later one adds none.
    results.append(file("same file from another server.mp3", 3000, kHashA));
  }
  // true chooses the search-result layout with its Availability column.
  const ViewTable table = fileTable(results, true);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].cells[0], "first answer.mp3");
  EXPECT_EQ(table.rows[1].key, kHashB);
}

TEST(ViewRows, FileRows) {
  FileRecordList results;
  {
    u9_lock_guard hold(results.lock());
    auto song = file("song.mp3", 4000000, kHashA);
    song->setOrAddSpecialString(SPECIAL_TYPE, "Audio");
    song->setOrAddSpecialString(SPECIAL_FORMAT, "mp3");
    song->setOrAddSpecialInt(SPECIAL_AVAILABILITY, 7);
    results.append(std::move(song));
    auto mine = file("mine.txt", 25, kHashB);
    mine->setPath("/home/u/share/mine.txt");
    results.append(std::move(mine));
  }
  const ViewTable found = fileTable(results, true);
  EXPECT_EQ(found.columns, (Cells{"Name", "Size", "Type", "Format", "Availability"}));
  // 4000000 / 1048576 = 3.81M.
  EXPECT_EQ(found.rows[0].cells, (Cells{"song.mp3", "3.81M", "Audio", "mp3", "7"}));
  EXPECT_EQ(found.rows[0].extra, (nlohmann::json{{"hash", kHashA}, {"size", 4000000}}));
  // false chooses the shared layout without Availability; a file with no type or format gets empty
  // cells, and extra carries its path.
  const ViewTable shared = fileTable(results, false);
  EXPECT_EQ(shared.columns, (Cells{"Name", "Size", "Type", "Format"}));
  EXPECT_EQ(shared.rows[1].cells, (Cells{"mine.txt", "0k", "", ""}));
  EXPECT_EQ(shared.rows[1].extra["path"], "/home/u/share/mine.txt");
}

TEST(ViewRows, SourceRows) {
  DownloadSourceInfo s;
  s.name = "alice";
  s.state = "Transferring";
  s.connected = true;
  s.piece_wait_ms = 1500;
  s.first_request_end = 184320;
  s.client_id = 16777343;
  s.port = 4662;
  s.file_name = "her name.avi";
  DownloadSourceInfo low;
  low.state = "Unasked";
  low.client_id = 42;
  low.port = 4662;
  const ViewTable table = sourceTable({s, low});
  EXPECT_EQ(table.columns, (Cells{"Name", "State", "Connection", "pieceWait", "endAsk[0]", "SourceID", "File Name"}));
  // The key is the client id and port joined by a colon, and the id also fills the SourceID cell.
  EXPECT_EQ(table.rows[0].key, "16777343:4662");
  EXPECT_EQ(table.rows[0].cells,
            (Cells{"alice", "Transferring", "Connected", "1500", "184320", "16777343", "her name.avi"}));
  // The defaults show as None for no connection, 0 for both waits, and empty name and file name.
  EXPECT_EQ(table.rows[1].cells, (Cells{"", "Unasked", "None", "0", "0", "42", ""}));
}

TEST(ViewRows, UploadRowsEndWithTheQueue) {
  UploadInfo u{"song.mp3", "bob", 12.34f, kHashA, 16777343, 4662};
  const ViewTable table = uploadTable({u}, 3);
  EXPECT_EQ(table.columns, (Cells{"Uploading", "Speed KB/sec", "Number On Queue:"}));
  ASSERT_EQ(table.rows.size(), 2u);
  // The key joins file hash, client id and port, so one file sent to two peers gives two rows.
  EXPECT_EQ(table.rows[0].key, kHashA + ":16777343:4662");
  EXPECT_EQ(table.rows[0].cells, (Cells{"song.mp3", "12.3", ""}));
  EXPECT_EQ(table.rows[0].extra["peer"], "bob");
  EXPECT_EQ(table.rows[1].key, "queue");
  // The queue row follows the uploads and gives the queue count both as text in the first cell and
  // as a number in the third.
  EXPECT_EQ(table.rows[1].cells, (Cells{"Number on Queue: 3", "", "3"}));
  // Even with no uploads, the queue row is there.
  EXPECT_EQ(uploadTable({}, 0).rows.at(0).cells[0], "Number on Queue: 0");
}

TEST(ViewRows, ServerRowsRankByScore) {
  std::vector<std::unique_ptr<ServerRecord>> servers;
  auto add = [&servers](uint32_t ip, uint16_t port) -> ServerRecord& {
    servers.push_back(std::make_unique<ServerRecord>(ip, port));
    return *servers.back();
  };
  const uint32_t ip1 = 0x0100007F, ip2 = 0x0200007F, ip3 = 0x0300007F;  // 127.0.0.1, .2, .3
  add(ip1, 4661);  // never answered: score 0
  ServerRecord& fast = add(ip2, 4661);
  fast.setPing(30);
  fast.setUsersFiles(12, 3400);
  fast.setOrAddSpecialString(SPECIAL_NAME, "Fast");
  fast.setOrAddSpecialString(SPECIAL_DESCRIPTION, "a fast one");
  ServerRecord& slow_high = add(ip3, 5000);
  slow_high.setPreference(1);
  slow_high.setPing(900);
  add(ip1, 4661);  // listed twice: one row

  // The server at ip2:4661 is the one in use, so only its row has connected set to true.
  const ViewTable table = serverTable(servers, ServerAddress{ip2, 4661});
  EXPECT_EQ(table.columns, (Cells{"Name", "Desc", "Ping", "Users", "Files", "Preference", "Rank"}));
  ASSERT_EQ(table.rows.size(), 3u);
  // Rows keep the input order, while the Rank cell carries the order by score.
  EXPECT_EQ(table.rows[0].key, "127.0.0.1:4661");
  EXPECT_EQ(table.rows[0].cells, (Cells{"127.0.0.1", "", "-", "0", "0", "Normal", "3"}));
  EXPECT_EQ(table.rows[1].cells, (Cells{"Fast", "a fast one", "30", "12", "3400", "Normal", "2"}));
  EXPECT_EQ(table.rows[1].extra["connected"], true);
  EXPECT_EQ(table.rows[2].key, "127.0.0.3:5000");
  // Preference 1 shows as High and ranks first despite a 900 ms ping, and the server that never
  // answered ranks last.
  EXPECT_EQ(table.rows[2].cells, (Cells{"127.0.0.3", "", "900", "0", "0", "High", "1"}));
  // extra carries the address, whether the server is connected and a failure count, here 0.
  EXPECT_EQ(table.rows[2].extra, (nlohmann::json{{"ip", "127.0.0.3"}, {"port", 5000}, {"connected", false},
                                                 {"failures", 0}}));
}

TEST(ViewRows, ClientRows) {
  ClientRecordList clients;
  {
    u9_lock_guard hold(clients.lock());
    auto high = std::make_unique<ClientRecord>();
    MD4Hash user;
    ASSERT_TRUE(user.fromHex(kHashA.c_str()));
    high->setUserHash(user);
    high->setClientId(0x0900007F);  // 127.0.0.9
    high->setPort(4662);
    high->setOrAddSpecialString(SPECIAL_NAME, "carol");
    clients.append(std::move(high));
    auto low = std::make_unique<ClientRecord>();
    low->setClientId(77);
    low->setPort(4663);
    clients.append(std::move(low));
  }
  const ViewTable table = clientTable(clients);
  EXPECT_EQ(table.columns, (Cells{"Name", "IP", "Port"}));
  // A client with a user hash is keyed by that hash.
  EXPECT_EQ(table.rows[0].key, kHashA);
  EXPECT_EQ(table.rows[0].cells, (Cells{"carol", "127.0.0.9", "4662"}));
  // Without a user hash the key falls back to id:port, and id 77 shows as "low ID 77" instead of
  // an address.
  EXPECT_EQ(table.rows[1].key, "77:4663");
  EXPECT_EQ(table.rows[1].cells, (Cells{"", "low ID 77", "4663"}));
}

TEST(ViewRows, DetailsOfARowEndWithItsLink) {
  const ViewTable downloads = downloadTable({download("movie.avi", kHashA)});
  // Details give one Name/Value row per column, then the hash and the link, so 8 + 2 = 10 rows.
  const ViewTable details = detailRows(downloads, kHashA);
  EXPECT_EQ(details.columns, (Cells{"Name", "Value"}));
  ASSERT_EQ(details.rows.size(), 10u);
  EXPECT_EQ(details.rows[0].cells, (Cells{"File Name", "movie.avi"}));
  EXPECT_EQ(details.rows[8].cells, (Cells{"Hash", kHashA}));
  EXPECT_EQ(details.rows[9].cells,
            (Cells{"Link", "<a href=\"tnd4://|file|movie.avi|10485760|" + kHashA + "|\">movie.avi</a>"}));

  std::vector<std::unique_ptr<ServerRecord>> servers;
  servers.push_back(std::make_unique<ServerRecord>(0x0100007F, 4661));
  // std::nullopt means no server is in use; with no name set, the link text is the server's IP.
  const ViewTable server = detailRows(serverTable(servers, std::nullopt), "127.0.0.1:4661");
  EXPECT_EQ(server.rows.back().cells,
            (Cells{"Link", "<a href=\"tnd4:|server|127.0.0.1|4661|\">127.0.0.1</a>"}));
  // A key that matches no row gives no details.
  EXPECT_TRUE(detailRows(downloads, "no such key").rows.empty());
}

}  // namespace
