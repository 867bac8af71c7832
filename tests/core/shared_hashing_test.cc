// The client's own background hasher, end to end: a client started on loopback hashes the
// files of its shared directory, remembers them in "known.met" and publishes them to a real
// trellis-index; the next start shares them from "known.met" without reading them.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <map>

#include "client_fixture.h"
#include "core/client.h"
#include "core/hasher_wiring.h"
#include "core/shared_tags.h"
#include "server/loopback.h"
#include "server/server_events.h"
#include "server/server_link.h"

using namespace client_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using Hashes = std::map<std::string, std::string>;  // file name -> hash in hex
using server_test::eventually;

// The hash constants and the sizes 20 and 47 passed to knownRecord both follow from these exact
// bytes, so any change to kAlpha or kBeta also needs new hashes and sizes.
const char* const kAlpha = "small file contents\n";  // 20 bytes
const char* const kAlphaHash = "1876eb908ddb68329f3675e02535e644";
const char* const kBeta = "beta notes, eleven words of them, for the test\n";  // 47 bytes
const char* const kBetaHash = "f96e62c947bfd476bba2024ff11cc9e9";
// Both files get this time before the first start, and alpha gets it again before the second
// start, so name, size and time in known.met still match after its content has changed.
const uint32_t kModified = 1000000000;  // 2001-09-09, seconds since 1970

// Two length bytes, low byte first, then the characters: "abc" gives 03 00 61 62 63. share.dat is
// compared against this form.
Bytes encodedString(const std::string& s) {
  return join({bytes({int(s.size() & 0xFF), int(s.size() >> 8)}), text(s)});
}

// Reads two hex digits per byte, so a 32-digit hash constant becomes 16 bytes in the order they
// are written.
Bytes hexBytes(const std::string& digits) {
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// One known file in its disk form: time, hash, no part hashes, "Name" and "Size".
Bytes knownRecord(const std::string& name, uint32_t size, const char* hash) {
  // The leading four bytes are kModified, 1000000000 = 0x3B9ACA00, low byte first. The size is
  // written as one byte followed by three zeros, so this record fits only files under 256 bytes,
  // such as the two here.
  return join({bytes({0x00, 0xCA, 0x9A, 0x3B}), hexBytes(hash), bytes({0x00, 0x00}), bytes({0x02, 0, 0, 0}),
               bytes({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name),
               bytes({0x03, 0x01, 0x00, 0x02, int(size), 0, 0, 0})});
}

// Sets the access time and the modification time to the same value. A failing ASSERT_EQ returns
// only from this helper, so the caller carries on after it.
void setModified(const fs::path& path, uint32_t seconds) {
  timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Counts every fileResults callback, whatever its arguments. answers is atomic so the test thread
// can read it while another thread may increment it.
class ResultCounter : public ServerEvents {
 public:
  void fileResults(size_t, size_t, bool) override { ++answers; }
  std::atomic<int> answers{0};
};

class SharedHashingTest : public ::testing::Test {
 protected:
  // Each test starts with two files of known content and time in music_, and a share.dat that
  // names only music_. The index server process is built here, but only the first test starts it.
  SharedHashingTest() {
    fs::create_directory(music_);
    writeFile(music_ / "alpha tune.mp3", std::string_view(kAlpha));
    writeFile(music_ / "beta notes.nfo", std::string_view(kBeta));
    setModified(music_ / "alpha tune.mp3", kModified);
    setModified(music_ / "beta notes.nfo", kModified);
    writeFile(dir_.path() / "share.dat", encodedString(music_.string()));
    index_ = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), "Home");
  }

  // The prefs are rewritten with a port that is free at that moment, so a second start in the same
  // directory gets its own port. The counter is attached here so that search() can count the
  // answers of any client started this way.
  std::unique_ptr<RunningClient> startClient() {
    writePrefs(dir_.path().string(), support::freeTcpPort(ownLoopbackAddress()), "sharer");
    auto client = std::make_unique<RunningClient>(dir_.path().string());
    EXPECT_TRUE(client->loaded());
    EXPECT_NE(client->client().ownHasher(), nullptr);
    client->client().setInterface(&counter_);
    return client;
  }

  // Reads the list under its own lock. The path check holds only for files in music_, so the test
  // that shares another directory reads the list directly. If two files had the same name, the
  // later hash would win.
  Hashes sharedHashes(Client& client) {
    Hashes out;
    FileRecordList& shared = client.sharedFiles();
    u9_lock_guard hold(shared.lock());
    for (const auto& item : shared.items()) {
      const auto* file = dynamic_cast<const FileRecord*>(item.get());
      out[file->name()] = file->hash().toHex();
      EXPECT_EQ(file->path(), (music_ / file->name()).string());
    }
    return out;
  }

  // Logs in to the index server; true when the login arrived.
  bool connect(RunningClient& client) {
    // Gives the index server's address and port, then connects with "c 1". eventually() bounds the
    // wait for the login.
    client.run("n " + index_->ipText() + " " + std::to_string(index_->port()));
    client.run("c 1");
    return eventually([&] { return client.client().serverLink().isLoggedIn(); });
  }

  // What a search of the index finds: the results' names and hashes, once some arrive.
  Hashes search(RunningClient& client, const std::string& words) {
    Hashes found;
    // The index may not list the published files yet, so the search is repeated, up to 100 times,
    // until an answer names some file. An attempt that draws no answer at all ends the loop and
    // returns whatever was found.
    for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
      // The count is read before the search is sent, so only an answer to this search ends the
      // wait.
      int before = counter_.answers.load();
      client.run("s " + words);
      if (!eventually([&] { return counter_.answers.load() > before; })) break;
      FileRecordList& results = client.client().serverLink().results().files();
      u9_lock_guard hold(results.lock());
      for (const auto& item : results.items()) {
        const auto* file = dynamic_cast<const FileRecord*>(item.get());
        found[file->name()] = file->hash().toHex();
      }
    }
    return found;
  }

  ScratchDir dir_;
  fs::path music_ = dir_.path() / "music";
  ResultCounter counter_;
  std::unique_ptr<server_test::IndexServerProcess> index_;
};

TEST_F(SharedHashingTest, SharedFilesArePublishedAndTheNextStartReusesKnownMet) {
  ASSERT_TRUE(index_->start());
  {
    auto client = startClient();
    // Hashing has already finished when startClient() returns, and no file is in progress.
    EXPECT_TRUE(client->client().ownHasher()->hasher().done());
    EXPECT_EQ(client->client().ownHasher()->hashingFile(), "None.");
    EXPECT_EQ(sharedHashes(client->client()), (Hashes{{"alpha tune.mp3", kAlphaHash}, {"beta notes.nfo", kBetaHash}}));
    // The end of the walk saved both lists.
    EXPECT_EQ(readFile(dir_.path() / "known.met"),
              join({bytes({0x0E, 0x02, 0x00, 0x00, 0x00}), knownRecord("alpha tune.mp3", 20, kAlphaHash),
                    knownRecord("beta notes.nfo", 47, kBetaHash)}));
    // The saved share.dat also lists the incoming directory after music_, though the constructor
    // wrote only music_.
    EXPECT_EQ(readFile(dir_.path() / "share.dat"),
              join({encodedString(music_.string()), encodedString((dir_.path() / "incoming").string())}));

    ASSERT_TRUE(connect(*client));
    EXPECT_EQ(search(*client, "alpha"), (Hashes{{"alpha tune.mp3", kAlphaHash}}));
    // One result, with its size of 20 bytes and an availability of 1.
    EXPECT_EQ(client->run("vr"), (Lines{"Name\tSize\tAvailability\t", "(1) alpha tune.mp3\t20\t1\t"}));
    EXPECT_EQ(search(*client, "beta"), (Hashes{{"beta notes.nfo", kBetaHash}}));
  }

  // Other content under the same name, size and time: only a read would see it.
  writeFile(music_ / "alpha tune.mp3", std::string_view("SMALL FILE CONTENTS\n"));
  // writeFile left the current time on the file. Setting it back makes name, size and time match
  // the known.met record again.
  setModified(music_ / "alpha tune.mp3", kModified);
  auto again = startClient();
  // The old hash is kept for the new content, which shows the second start took it from known.met
  // instead of reading the file.
  EXPECT_EQ(sharedHashes(again->client()), (Hashes{{"alpha tune.mp3", kAlphaHash}, {"beta notes.nfo", kBetaHash}}));
  ASSERT_TRUE(connect(*again));
  // The index still answers with the old hash.
  EXPECT_EQ(search(*again, "alpha"), (Hashes{{"alpha tune.mp3", kAlphaHash}}));
}

TEST_F(SharedHashingTest, AChangeOfTheSharedDirectoriesWalksAgain) {
  auto client = startClient();
  ASSERT_EQ(sharedHashes(client->client()).size(), 2u);
  // gamma.txt holds beta's bytes under a new name, so its hash matches beta's known record.
  const fs::path other = dir_.path() / "other";
  fs::create_directory(other);
  writeFile(other / "gamma.txt", std::string_view(kBeta));  // the content of a known file
  // Drains the earlier lines so that waitFor sees the message this change produces.
  client->sink().take();
  client->client().changeSharedDirectories({other.string()});
  ASSERT_TRUE(client->sink().waitFor("Done loading shared files."));

  FileRecordList& shared = client->client().sharedFiles();
  u9_lock_guard hold(shared.lock());
  // The new list replaces music_ instead of adding to it, so only gamma is shared.
  ASSERT_EQ(shared.count(), 1u);
  const auto* file = dynamic_cast<const FileRecord*>(shared.items()[0].get());
  EXPECT_EQ(file->name(), "gamma.txt");
  EXPECT_EQ(file->hash().toHex(), kBetaHash);
  EXPECT_EQ(file->path(), (other / "gamma.txt").string());
  // Found by hash: the known record was renamed, not doubled.
  KnownFileList& known = client->client().knownFiles();
  u9_lock_guard hold_known(known.lock());
  EXPECT_EQ(known.count(), 2u);
}

}  // namespace

TEST_F(SharedHashingTest, TheTagEditorChangesASharedFileAndKnownMetKeepsIt) {
  auto client = startClient();
  // Waits until alpha is shared before its hash is read.
  ASSERT_TRUE(eventually([&] { return sharedHashes(client->client()).count("alpha tune.mp3") == 1; }));
  MD4Hash hash;
  // The hex hash from the shared list becomes the key that every tag call below uses to name the
  // file.
  ASSERT_TRUE(hash.fromHex(sharedHashes(client->client())["alpha tune.mp3"].c_str()));
  std::optional<std::vector<SharedTag>> before = sharedFileTags(client->client(), hash);
  ASSERT_TRUE(before && !before->empty());
  const SharedTag first = before->front();  // the file's name: a well-known tag
  EXPECT_FALSE(first.removable);

  struct Edit {
    const char* what;
    bool add;
    std::string name, value;
    bool number;
    TagEdit result;
    const char* text;
  } edits[] = {
      {"a short name", true, "ab", "x", false, TagEdit::kTooShort, "Name must be at least three characters."},
      {"a name the file has", true, first.name, "x", false, TagEdit::kExists, "Tag already exists."},
      {"a well-known tag", false, first.name, "", false, TagEdit::kNotRemovable, "Can't remove this tag."},
      {"a text tag", true, "mood", "calm", false, TagEdit::kDone, ""},
      {"the same again", true, "mood", "calm", false, TagEdit::kExists, "Tag already exists."},
      {"a number that is not", true, "rating", "5x", true, TagEdit::kNotANumber, "A number tag takes a whole number."},
      {"a number", true, "rating", "5", true, TagEdit::kDone, ""},
      {"removing the text tag", false, "mood", "", false, TagEdit::kDone, ""},
      {"removing it twice", false, "mood", "", false, TagEdit::kNoSuchTag, "No such tag."},
  };
  // The rows run in order and some depend on earlier ones: the second "mood" add finds the first
  // one, and the second removal finds the tag already gone.
  for (const Edit& e : edits) {
    const TagEdit got = e.add ? addSharedFileTag(client->client(), hash, e.name, e.value, e.number)
                              : removeSharedFileTag(client->client(), hash, e.name);
    EXPECT_EQ(got, e.result) << e.what;
    EXPECT_STREQ(tagEditText(got), e.text) << e.what;
  }
  std::optional<std::vector<SharedTag>> after = sharedFileTags(client->client(), hash);
  ASSERT_TRUE(after);
  // "mood" was added and then removed, while "rating" stayed, so the list grew by one entry at its
  // end.
  ASSERT_EQ(after->size(), before->size() + 1);
  EXPECT_EQ(after->back().name, "rating");
  EXPECT_EQ(after->back().value, "5");
  EXPECT_TRUE(after->back().number);
  EXPECT_EQ(sharedFileTags(client->client(), MD4Hash()), std::nullopt);
  // The known-file list keeps the tag, so the next start shares the file with it.
  client->stop();
  client.reset();
  client = startClient();
  ASSERT_TRUE(eventually([&] { return sharedHashes(client->client()).count("alpha tune.mp3") == 1; }));
  after = sharedFileTags(client->client(), hash);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->back().name, "rating");
}
