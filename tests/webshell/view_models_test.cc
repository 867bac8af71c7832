// The view models on a running client: a real index server on loopback, a scripted source
// that holds two of a file's three parts, and a client that searches, downloads, shares a
// folder, makes a collection and lists servers and friends. The rows' cells are checked
// against what the test set up, not against the code that builds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clients_on_index.h"
#include "formats/meta_tag.h"
#include "records/client_record.h"
#include "server/search.h"
#include "support/scripted_uploader.h"
#include "webshell/view_models.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using Cells = std::vector<std::string>;
using server_test::eventually;

// Used as the size of one part: 2 * 9728000 + 700000 = 20156000 bytes give two full parts and a
// last part of 700000 bytes.
constexpr uint32_t kPart = 9728000;

// Linear search by key that returns a pointer into the table, or null when no row has that key;
// the table must outlive the pointer.
const ViewRow* rowOf(const ViewTable& table, const std::string& key) {
  for (const ViewRow& row : table.rows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

class WebViews : public ClientsOnIndex {};

TEST_F(WebViews, ADownloadFromARealSourceFillsTheResultDownloadAndSourceViews) {
  // Three parts; the source holds the first and the third.
  const std::vector<uint8_t> data = randomBytes(2 * kPart + 700000, 5);
  const std::string source_path = (dir.path() / "source.bin").string();
  support::writeFile(source_path, data);
  support::UploaderScript script;
  script.path = source_path;
  script.name = "shared movie.avi";
  // Only the first and third parts are served, so the middle part never arrives and the download
  // stays incomplete.
  script.parts_held = {true, false, true};
  support::ScriptedUploader uploader(ownLoopbackAddress(), script);
  // A zero id means the uploader did not join the index, and the search below could not find it.
  const uint32_t uploader_id = uploader.joinIndex(index->ip(), index->port());
  ASSERT_NE(uploader_id, 0u);
  const std::string hash = uploader.fileHash().toHex();

  RunningClient* client = startClient("viewer");
  connect(*client);
  ViewModels views(client->client());
  // Before any search the empty text is "", so the page shows no message about missing results.
  EXPECT_EQ(views.searchResults().empty_text, "") << "nothing was searched yet";

  ViewTable results;
  // The search is repeated up to 20 times with two seconds each, because the first search may run
  // before the uploader's file is listed.
  for (int attempt = 0; attempt < 20 && results.rows.empty(); ++attempt) {
    client->run("s movie");
    eventually([&] { return !(results = views.searchResults()).rows.empty(); }, std::chrono::seconds(2));
  }
  ASSERT_EQ(results.rows.size(), 1u);
  EXPECT_EQ(results.columns, (Cells{"Name", "Size", "Type", "Format", "Availability"}));
  EXPECT_EQ(results.rows[0].key, hash);
  EXPECT_EQ(results.rows[0].cells[0], "shared movie.avi");
  // 20156000 / 1048576 = 19.22, which is shown with two decimals as M.
  EXPECT_EQ(results.rows[0].cells[1], "19.22M");
  // Availability 1 counts the single scripted source.
  EXPECT_EQ(results.rows[0].cells[4], "1");
  EXPECT_EQ(results.rows[0].extra, (nlohmann::json{{"hash", hash}, {"size", 20156000}}));

  client->run("d 1");
  // Both parts the source has arrive; the middle one stays missing.
  const nlohmann::json held = nlohmann::json::array({2, 0, 2});
  ViewTable downloads;
  ASSERT_TRUE(eventually(
      [&] {
        downloads = views.downloads();
        return downloads.rows.size() == 1 && downloads.rows[0].extra["parts"] == held;
      },
      std::chrono::seconds(60)))
      << (downloads.rows.empty() ? "no download" : downloads.rows[0].extra.dump());
  const ViewRow& row = downloads.rows[0];
  EXPECT_EQ(row.key, hash);
  // avail is the source's part map, which holds the first and third parts as scripted.
  EXPECT_EQ(row.extra["avail"], nlohmann::json::array({1, 0, 1}));
  EXPECT_EQ(row.cells[0], "shared movie.avi");
  EXPECT_EQ(row.cells[2], "19.22M");
  EXPECT_EQ(row.cells[3], "9.94M");  // 9728000 + 700000 bytes
  // (9728000 + 700000) / 20156000 = 51.7%, which the cell truncates to 51%.
  EXPECT_EQ(row.cells[6], "51%");
  EXPECT_EQ(row.cells[7], "Normal");
  // "Transferring." only while bytes still come in; the speed decays to 0 once they stop.
  EXPECT_EQ(row.cells[1], row.cells[4] == "0.0" ? "Looking..." : "Transferring.") << row.cells[4];
  // With no speed the time left is "-"; otherwise any value passes, since it depends on a decaying
  // speed.
  EXPECT_EQ(row.cells[5], row.cells[4] == "0.0" ? "-" : row.cells[5]);

  const ViewTable sources = views.downloadSources(hash);
  ASSERT_EQ(sources.rows.size(), 1u);
  // A source's key joins its id from the index with the port it listens on.
  EXPECT_EQ(sources.rows[0].key, std::to_string(uploader_id) + ":" + std::to_string(uploader.port()));
  EXPECT_EQ(sources.rows[0].cells[0], "trellis uploader") << "the name of its hello";
  EXPECT_EQ(sources.rows[0].cells[5], std::to_string(uploader_id));
  EXPECT_EQ(sources.rows[0].cells[6], "shared movie.avi");
  // A hash that matches no download gives an empty table, not an error.
  EXPECT_TRUE(views.downloadSources("not a hash").rows.empty());

  const ViewTable details = views.details("dlView", hash);
  ASSERT_FALSE(details.rows.empty());
  // The last details row is the download's file link, built from its name, its size of 20156000
  // bytes and its hash.
  EXPECT_EQ(details.rows.back().cells,
            (Cells{"Link", "<a href=\"tnd4://|file|shared movie.avi|20156000|" + hash + "|\">shared movie.avi</a>"}));

  // The console's view of the same download is as it was.
  const Lines vd = command(*client, "vd");
  ASSERT_GE(vd.size(), 3u);
  // The console lists the same download numbered (1) on its second line.
  EXPECT_EQ(vd[1], "(1) shared movie.avi:");
}

TEST_F(WebViews, ServersSharesCollectionsAndFriendsOfARunningClient) {
  // A friend in "friend.met" before the start.
  const fs::path home = dir.path() / "sharer";
  fs::create_directories(home);
  {
    ClientRecordList friends;
    {
      // Appending happens while the list's lock is held.
      u9_lock_guard hold(friends.lock());
      auto carol = std::make_unique<ClientRecord>();
      MD4Hash user;
      ASSERT_TRUE(user.fromHex("c0ffee00c0ffee00c0ffee00c0ffee00"));
      carol->setUserHash(user);
      carol->setClientId(0x0900007F);  // 127.0.0.9
      carol->setPort(4662);
      carol->setOrAddSpecialString(SPECIAL_NAME, "carol");
      friends.append(std::move(carol));
    }
    // Failing here keeps a missing file from showing up later as a confusing friends mismatch.
    ASSERT_TRUE(friends.save((home / "friend.met").c_str()));
  }
  RunningClient* client = startClient("sharer");
  connect(*client);
  ViewModels views(client->client());

  const ViewTable friends = views.friends();
  ASSERT_EQ(friends.rows.size(), 1u);
  EXPECT_EQ(friends.rows[0].key, "c0ffee00c0ffee00c0ffee00c0ffee00");
  // A friend with a user hash is keyed by that hash, and its client id shows as a dotted address.
  EXPECT_EQ(friends.rows[0].cells, (Cells{"carol", "127.0.0.9", "4662"}));

  // A shared folder with one file (its MD4 from openssl).
  const fs::path folder = dir.path() / "shared stuff";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "hello from the web shell\n";
  // The expected hash of the 25-byte file written above; the link tests use the same value.
  const std::string notes_hash = "0bea3fbb19c2412f68cf51825fea2587";
  client->run("a " + folder.string());
  // Sharing finishes in the background, so the test waits up to 20 seconds for the file to be
  // hashed and listed.
  ASSERT_TRUE(eventually([&] { return rowOf(views.sharedFiles(), notes_hash) != nullptr; }, std::chrono::seconds(20)));
  const ViewTable shared = views.sharedFiles();
  const ViewRow* notes = rowOf(shared, notes_hash);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->cells[0], "notes.txt");
  // 25 bytes is under 1024, so the size shows as 0k.
  EXPECT_EQ(notes->cells[1], "0k");
  EXPECT_EQ(notes->extra["size"], 25);
  EXPECT_EQ(notes->extra["path"], (folder / "notes.txt").string());
  const ViewTable folders = views.sharedFolders();
  EXPECT_EQ(folders.columns, (Cells{"Folder", "Files"}));
  const ViewRow* folder_row = rowOf(folders, folder.string());
  ASSERT_NE(folder_row, nullptr);
  EXPECT_EQ(folder_row->cells, (Cells{folder.string(), "1"}));

  // The server in use, and one listed that never answers.
  const std::string index_key = index->ipText() + ":" + std::to_string(index->port());
  client->run("n 127.0.0.254 4999");
  ViewTable servers;
  ASSERT_TRUE(eventually([&] {
    servers = views.servers();
    const ViewRow* home_server = rowOf(servers, index_key);
    // The test waits for both servers and for the index server to show its name, Home, which
    // arrives after connecting.
    return servers.rows.size() == 2 && home_server && home_server->cells[0] == "Home";
  }));
  const ViewRow* in_use = rowOf(servers, index_key);
  EXPECT_EQ(in_use->extra["connected"], true);
  EXPECT_EQ(in_use->cells[5], "Normal");
  EXPECT_EQ(in_use->cells[6], "1");
  const ViewRow* silent = rowOf(servers, "127.0.0.254:4999");
  ASSERT_NE(silent, nullptr);
  // The silent server shows its IP as its name, no description, ping "-", no users or files, and
  // rank 2 behind the server in use.
  EXPECT_EQ(silent->cells, (Cells{"127.0.0.254", "", "-", "0", "0", "Normal", "2"}));
  EXPECT_EQ(silent->extra["connected"], false);
  EXPECT_EQ(views.details("serverView", index_key).rows.back().cells[1],
            "<a href=\"tnd4:|server|" + index->ipText() + "|" + std::to_string(index->port()) + "|\">Home</a>");
  // The first pane counts users and then files; only the user count is pinned here.
  EXPECT_TRUE(eventually([&] { return views.statusPanes()[0].rfind("Users: 1   Files: ", 0) == 0; }))
      << views.statusPanes()[0];
  EXPECT_EQ(views.statusPanes()[1].rfind("Up: ", 0), 0u);

  // A search that finds nothing says so.
  client->run("s nothingmatchesthis");
  // The empty text is set once the search's answer comes back with no results.
  EXPECT_TRUE(eventually([&] { return views.searchResults().empty_text == "No search results found."; }));
  EXPECT_TRUE(views.searchResults().rows.empty());

  // Nothing is uploaded: the queue line alone.
  const ViewTable uploads = views.uploads();
  ASSERT_EQ(uploads.rows.size(), 1u);
  // With no uploads, the table still holds its queue row.
  EXPECT_EQ(uploads.rows[0].cells[0], "Number on Queue: 0");

  // A collection: selected while it is made, then a shared file once published.
  client->run("col new mix");
  // Adds the first shared file to the collection being made; its key below is notes.txt's hash.
  client->run("col add 1");
  ViewTable collections = views.collections();
  ASSERT_EQ(collections.rows.size(), 1u);
  // While the collection is unpublished, its row is keyed "selected" and extra counts its one
  // entry.
  EXPECT_EQ(collections.rows[0].key, "selected");
  EXPECT_EQ(collections.rows[0].cells[0], "mix");
  EXPECT_EQ(collections.rows[0].extra["entries"], 1);
  ASSERT_EQ(views.collectionContents("selected").rows.size(), 1u);
  EXPECT_EQ(views.collectionContents("selected").rows[0].key, notes_hash);
  client->run("col publish");
  // Publishing adds a second row, the published collection, beside the selected one.
  ASSERT_TRUE(eventually([&] { return (collections = views.collections()).rows.size() == 2; }));
  const ViewRow& published = collections.rows[1];
  EXPECT_EQ(published.cells[0], "mix");
  const ViewTable contents = views.collectionContents(published.key);
  ASSERT_EQ(contents.rows.size(), 1u) << "read back from the published file";
  EXPECT_EQ(contents.rows[0].key, notes_hash);
  EXPECT_EQ(contents.rows[0].cells[0], "notes.txt");
  // A hash that belongs to a plain file and not a collection gives no rows.
  EXPECT_TRUE(views.collectionContents(notes_hash).rows.empty()) << "not a collection";
}

}  // namespace
