/*
 * Exercises FileIndex through publish, search, sources, availability, removeClient and compact.
 * The tests cover how sources build up under one hash, how a leaving client takes its files with
 * it, the limits on tag bytes, files per client, results and files examined, and that dead entries
 * and compaction never change what a search returns. The last two tests keep a plain map beside
 * the index and compare it with the index under random search trees and random churn.
 */
#include "file_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "index_test_util.h"

namespace {

// Hashes of the files a search finds, in the order found.
std::vector<MD4Hash> find(FileIndex& index, const SearchNode& root, uint32_t max = 1000, bool* more = nullptr) {
  std::vector<MD4Hash> out;
  // search calls the callback once per match, up to max, and returns whether further matches were
  // left unreported.
  bool m = index.search(root, max, [&](const FileIndex::FileView& f) { out.push_back(f.hash); });
  if (more) *more = m;
  return out;
}

uint32_t availabilityOf(FileIndex& index, const MD4Hash& hash) { return index.availability(hash); }

void publish(FileIndex& index, uint32_t client, const MD4Hash& hash, std::unique_ptr<Meta> tags,
             FileIndex::PublishResult expected = FileIndex::PublishResult::new_file) {
  // publish reads the tags through a reference; the result is compared with `expected`, which
  // defaults to new_file.
  EXPECT_EQ(index.publish(client, hash, *tags), expected);
}

TEST(FileIndexTest, RepublishingAddsSourcesButNeverDuplicates) {
  FileIndex index;
  // Same client and hash again gives already_shared, another client on a known hash gives
  // new_source, and an unknown hash gives new_file.
  publish(index, 1, hashOf(1), fileTags("Song.mp3", 100));
  publish(index, 1, hashOf(1), fileTags("Song.mp3", 100), FileIndex::PublishResult::already_shared);
  publish(index, 2, hashOf(1), fileTags("Other name.mp3", 100), FileIndex::PublishResult::new_source);
  publish(index, 2, hashOf(2), fileTags("Film.avi", 200));

  EXPECT_EQ(index.fileCount(), 2u);
  EXPECT_EQ(index.filesOf(1), 1u);
  EXPECT_EQ(index.filesOf(2), 2u);
  // Availability counts the distinct clients holding the hash: clients 1 and 2 here.
  EXPECT_EQ(availabilityOf(index, hashOf(1)), 2u);
  std::vector<uint32_t> sources;
  index.sources(hashOf(1), sources, 255);
  EXPECT_EQ(sources, (std::vector<uint32_t>{1, 2}));
  // The first publisher's tags stand for the file.
  EXPECT_EQ(find(index, *word("song")).size(), 1u);
  EXPECT_TRUE(find(index, *word("other")).empty());
}

TEST(FileIndexTest, AClientsFilesAndSourcesGoWithIt) {
  FileIndex index;
  publish(index, 1, hashOf(1), fileTags("shared by both", 1));
  publish(index, 2, hashOf(1), fileTags("shared by both", 1), FileIndex::PublishResult::new_source);
  publish(index, 1, hashOf(2), fileTags("only one has it", 2));

  // Hash 2 had client 1 as its only source, so it leaves the index and its words stop matching;
  // hash 1 stays with client 2.
  index.removeClient(1);
  EXPECT_EQ(index.fileCount(), 1u);
  EXPECT_EQ(availabilityOf(index, hashOf(1)), 1u);
  EXPECT_EQ(availabilityOf(index, hashOf(2)), 0u);
  EXPECT_TRUE(find(index, *word("only")).empty());
  EXPECT_EQ(find(index, *word("both")).size(), 1u);
  std::vector<uint32_t> sources;
  index.sources(hashOf(1), sources, 255);
  EXPECT_EQ(sources, (std::vector<uint32_t>{2}));

  // The file can come back under its hash, with new tags.
  publish(index, 3, hashOf(2), fileTags("back again", 2));
  EXPECT_EQ(find(index, *word("again")).size(), 1u);
  index.removeClient(2);
  index.removeClient(3);
  EXPECT_EQ(index.fileCount(), 0u);
  // With every client gone, even the node that matches all files finds nothing.
  EXPECT_TRUE(find(index, SN_All()).empty());
}

TEST(FileIndexTest, AvailabilityIsTheIndexsOwnTag) {
  FileIndex index;
  auto tags = fileTags("claims popularity", 1);
  // The publisher claims availability 5000; the stored tags lose that tag, and the view reports
  // the index's count of sources instead.
  tags->setOrAddSpecialInt(SPECIAL_AVAILABILITY, 5000);
  publish(index, 1, hashOf(1), std::move(tags));
  publish(index, 2, hashOf(1), fileTags("x", 1), FileIndex::PublishResult::new_source);

  std::vector<uint32_t> seen;
  index.search(SN_All(), 10, [&](const FileIndex::FileView& f) {
    Meta m;
    u9_memory_stream in(const_cast<uint8_t*>(f.tags), f.tags_size);
    in.seek(f.tags_size);
    in.seek(0);
    ASSERT_TRUE(m.fromNetwork(in));
    EXPECT_EQ(m.findSpecial(SPECIAL_AVAILABILITY), nullptr);
    seen.push_back(f.availability);
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{2}));
  // Searches see the count of sources, not the published claim.
  auto popular = std::make_unique<SN_IntTagCompare>(2, MetaTag::wireName(SPECIAL_AVAILABILITY), COMPARE_EQUAL);
  EXPECT_EQ(find(index, *popular).size(), 1u);
}

TEST(FileIndexTest, RefusesBeyondItsLimits) {
  FileIndex::Limits limits;
  limits.max_files_per_client = 2;
  limits.max_tag_bytes = 64;
  FileIndex index(limits);
  publish(index, 1, hashOf(1), fileTags("a", 1));
  // The 80-character name takes the tags past 64 bytes; the refused file does not count toward the
  // client's two.
  publish(index, 1, hashOf(2), fileTags(std::string(80, 'x').c_str(), 1), FileIndex::PublishResult::too_large);
  publish(index, 1, hashOf(3), fileTags("b", 1));
  publish(index, 1, hashOf(4), fileTags("c", 1), FileIndex::PublishResult::client_full);
  // A file the client already shares is reported as already_shared rather than client_full, though
  // the client is at its limit.
  publish(index, 1, hashOf(1), fileTags("a", 1), FileIndex::PublishResult::already_shared);
  EXPECT_EQ(index.fileCount(), 2u);
}

TEST(FileIndexTest, StopsAtTheLimitAndSaysWhetherMoreMatched) {
  FileIndex index;
  for (uint8_t i = 0; i < 5; ++i) publish(index, 1, hashOf(1, i), fileTags("same words", i));
  bool more = false;
  // Five files match: with max 3 the flag shows more remain, and with max 5 all are returned and
  // the flag is false.
  EXPECT_EQ(find(index, *word("same"), 3, &more).size(), 3u);
  EXPECT_TRUE(more);
  EXPECT_EQ(find(index, *word("same"), 5, &more).size(), 5u);
  EXPECT_FALSE(more);
}

TEST(FileIndexTest, AnUnnarrowedSearchExaminesABoundedNumberOfFiles) {
  FileIndex::Limits limits;
  limits.max_examined = 10;
  FileIndex index(limits);
  for (uint8_t i = 0; i < 30; ++i) publish(index, 1, hashOf(1, i), fileTags("f", i));
  bool more = false;
  // Sizes 25..29 lie beyond the first ten files examined.
  EXPECT_TRUE(find(index, *sizeCompare(24, COMPARE_GREATER), 1000, &more).empty());
  EXPECT_TRUE(more);
  // Sizes 0 to 4 lie within the first ten files, so all five are found, yet the flag is still true
  // because twenty files went unexamined.
  EXPECT_EQ(find(index, *sizeCompare(5, COMPARE_LESS), 1000, &more).size(), 5u);
  EXPECT_TRUE(more);
}

TEST(FileIndexTest, CompactionKeepsEverythingLive) {
  FileIndex::Limits limits;
  limits.compact_min_dead = 1000000;  // compact only when asked
  FileIndex index(limits);
  // Client i % 3 publishes file i; the first hash byte is 1 below 256 and 2 above, so all 300
  // hashes differ.
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t client = i % 3;
    publish(index, client, hashOf(uint8_t(i / 256 + 1), uint8_t(i)),
            fileTags(("file" + std::to_string(i) + (i % 2 ? " odd" : " even")).c_str(), i));
  }
  // Client 2 becomes a second source of client 0's file 0; its empty tags are not used, since the
  // first publisher's tags stand.
  publish(index, 2, hashOf(1, 0), fileTags("", 0), FileIndex::PublishResult::new_source);
  index.removeClient(1);
  // Client 1 held 100 files shared with no one, so all 100 stay dead until compact runs.
  EXPECT_EQ(index.deadCount(), 100u);
  const auto odd_before = find(index, *word("odd"));
  index.compact();
  EXPECT_EQ(index.deadCount(), 0u);
  EXPECT_EQ(index.fileCount(), 200u);
  EXPECT_EQ(find(index, *word("odd")), odd_before);
  // file3 and file30..file39, less client 1's file31, file34 and file37.
  EXPECT_EQ(find(index, *word("file3")).size(), 8u);
  EXPECT_EQ(availabilityOf(index, hashOf(1, 0)), 2u);

  // Clients' lists were renumbered: removing one takes exactly its files.
  index.removeClient(0);
  EXPECT_EQ(index.fileCount(), 101u);  // client 2's, and file 0 which it shares too
  EXPECT_EQ(availabilityOf(index, hashOf(1, 0)), 1u);
  for (const MD4Hash& h : find(index, SN_All())) EXPECT_EQ(availabilityOf(index, h), 1u);
}

// The index answers exactly what running the tree over every file answers, whatever the
// narrowing did: random files and random trees, compared with a plain scan.
TEST(FileIndexTest, NarrowedSearchEqualsAFullScan) {
  // Words that contain one another (rock and rocks, live and alive, a and ab) and a capitalized
  // "Live" make substring and case-folding matches appear in the trees.
  const char* vocabulary[] = {"rock", "rocks", "shock", "pop", "popular", "jazz", "live", "alive",
                              "mp3", "the", "other", "mother", "ab", "a", "b", "x-ray", "Live"};
  const char* types[] = {"Audio", "Video", "Doc"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return size_t(rng() % n); };

  FileIndex::Limits limits;
  // Removing clients 3 and 5 leaves 57 dead files each, well past this threshold of 20.
  limits.compact_min_dead = 20;
  FileIndex index(limits);
  std::map<uint32_t, std::unique_ptr<Meta>> all;  // live files by their number in `hashes`
  std::vector<MD4Hash> hashes;
  for (uint32_t i = 0; i < 400; ++i) {
    std::string name;
    const size_t words = 1 + pick(4);
    for (size_t w = 0; w < words; ++w) name += std::string(w ? (pick(2) ? " " : "_") : "") + vocabulary[pick(17)];
    auto tags = fileTags(name.c_str(), uint32_t(pick(1000)), types[pick(3)], pick(2) ? "mp3" : "avi");
    auto copy = std::make_unique<Meta>();
    copy->copyFrom(*tags);
    // Each hash is published once, so the index shows availability 1 for every file, and the copy
    // must carry the same tag to be matched the same way.
    copy->setOrAddSpecialInt(SPECIAL_AVAILABILITY, 1);  // as the index shows each file
    MD4Hash h = hashOf(uint8_t(i / 200 + 1), uint8_t(i % 200));
    hashes.push_back(h);
    // Files go to clients i % 7, which the removal loop below mirrors by erasing every seventh
    // number from the map.
    ASSERT_EQ(index.publish(i % 7, h, *tags), FileIndex::PublishResult::new_file);
    all[i] = std::move(copy);
  }
  // Some clients leave, so that dead files and a compaction are in the picture.
  for (uint32_t client : {3u, 5u}) {
    index.removeClient(client);
    for (uint32_t i = client; i < 400; i += 7) all.erase(i);
  }

  auto leaf = [&]() -> std::unique_ptr<SearchNode> {
    switch (pick(6)) {
      case 0:
      case 1: {
        // Search texts are folded first; the substring starts below the word's length, so it is
        // never empty.
        std::string w = foldLetters(vocabulary[pick(17)]);
        if (pick(4) == 0) w = w.substr(pick(w.size()));  // a piece of a word
        return word(w.c_str());
      }
      case 2: {
        std::string phrase = std::string(vocabulary[pick(17)]) + " " + vocabulary[pick(17)];
        return tagText(foldLetters(phrase).c_str(), SPECIAL_NAME);
      }
      case 3:
        return tagText(foldLetters(types[pick(3)]).c_str(), SPECIAL_TYPE);
      case 4:
        return sizeCompare(uint32_t(pick(1000)), uint8_t(pick(6)));
      default:
        return std::make_unique<SN_All>();
    }
  };
  std::function<std::unique_ptr<SearchNode>(int)> tree = [&](int depth) -> std::unique_ptr<SearchNode> {
    // Trees are at most three levels deep; each inner node joins two subtrees under one of the
    // operator codes 0 to 4.
    if (depth == 0 || pick(3) == 0) return leaf();
    return both(uint8_t(pick(5)), tree(depth - 1), tree(depth - 1));
  };

  for (int q = 0; q < 500; ++q) {
    std::unique_ptr<SearchNode> root = tree(3);
    std::string shown;
    root->toText(shown);
    SCOPED_TRACE(shown);
    std::set<std::vector<uint8_t>> expected;
    for (const auto& [i, tags] : all) {
      // The expected set comes from running the tree over each live file's tags, with no index
      // involved.
      if (root->matches(*tags)) expected.insert(Bytes(hashes[i].bytes, hashes[i].bytes + 16));
    }
    std::set<std::vector<uint8_t>> got;
    // A maximum of 1000 is above the 400 files published, so no result is cut and both sets must
    // be equal.
    for (const MD4Hash& h : find(index, *root, 1000)) got.insert(Bytes(h.bytes, h.bytes + 16));
    ASSERT_EQ(got, expected);
  }
}

TEST(FileIndexTest, HashTableSurvivesHeavyChurn) {
  FileIndex::Limits limits;
  limits.compact_min_dead = 50;
  FileIndex index(limits);
  std::mt19937 rng(7);
  std::map<uint32_t, std::set<uint16_t>> held;  // client -> file numbers
  // One round in five removes a client and all its files; otherwise it publishes one of 2000
  // hashes, and already_shared must come back exactly when that client published the hash since it
  // was last removed.
  for (int round = 0; round < 3000; ++round) {
    const uint32_t client = rng() % 20;
    if (rng() % 5 == 0) {
      index.removeClient(client);
      held.erase(client);
      continue;
    }
    const uint16_t f = uint16_t(rng() % 2000);
    MD4Hash h = hashOf(uint8_t(f >> 8), uint8_t(f));
    const bool had = held[client].count(f) != 0;
    FileIndex::PublishResult r = index.publish(client, h, *fileTags("churn", f));
    EXPECT_EQ(r == FileIndex::PublishResult::already_shared, had);
    held[client].insert(f);
  }
  // A hash's expected availability is the number of clients still holding it, and only hashes held
  // by someone count toward fileCount.
  std::map<uint16_t, uint32_t> expected;
  for (const auto& [client, files] : held)
    for (uint16_t f : files) ++expected[f];
  EXPECT_EQ(index.fileCount(), expected.size());
  for (const auto& [f, n] : expected) EXPECT_EQ(index.availability(hashOf(uint8_t(f >> 8), uint8_t(f))), n);
}

}  // namespace
