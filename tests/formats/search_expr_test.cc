/*
 * Tests the search expression tree from four sides: how each node kind is written to bytes and
 * read back, how malformed byte streams are refused, how a tree matches file metadata, and how it
 * renders as text. It also tests how a leading word becomes the search's name. The encode and
 * decode helpers send every case through toNetwork and setFromNetwork, so each byte table is
 * checked in both directions. Matching runs against Meta objects built inside each test, each
 * carrying one tag or only the size special.
 */
#include "formats/search_expr.h"

#include <gtest/gtest.h>

#include "formats/meta.h"
#include "formats_test_util.h"

namespace {

// The wire name of the size special, so that the integer comparisons here look at the value that
// sizedFile stores.
const char* kSize = MetaTag::wireName(SPECIAL_SIZE);

// Writes a search to a memory stream and returns the bytes. A failed write is recorded as a test
// failure, but whatever bytes were written are still returned for the comparison.
Bytes encode(const Search& search) {
  u9_memory_stream out;
  EXPECT_TRUE(search.toNetwork(out));
  return written(out);
}

// A null result means setFromNetwork refused the stream; the broken-tree test relies on exactly
// that.
std::unique_ptr<Search> decode(const Bytes& bytes) {
  ByteReader reader(bytes);
  auto search = std::make_unique<Search>();
  if (!search->setFromNetwork(reader.stream())) return nullptr;
  return search;
}

// Builds a Meta whose only value is the size special, for the comparison tests.
std::unique_ptr<Meta> sizedFile(uint32_t size) {
  auto meta = std::make_unique<Meta>();
  meta->setOrAddSpecial(SPECIAL_SIZE, &size);
  return meta;
}

TEST(SearchBytes, NodeEncodings) {
  struct Row {
    const char* name;
    std::unique_ptr<SearchNode> node;
    Bytes bytes;
  };
  // Each row is checked four ways: its encoding, byteSize against the byte count, a decode
  // followed by a re-encode, and the encoding of a clone. The writer, the reader, the size
  // calculation and the copy must all agree.
  Row rows[] = {
      {"word", std::make_unique<SN_String>("abc"), bytesOf({0x01, 0x03, 0x00, 'a', 'b', 'c'})},
      {"size above 1000", std::make_unique<SN_IntTagCompare>(1000, kSize, COMPARE_GREATER),
       bytesOf({0x03, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x02})},
      {"text in a tag", std::make_unique<SN_TagString>("some", "Artist"),
       bytesOf({0x02, 0x04, 0x00, 's', 'o', 'm', 'e', 0x06, 0x00, 'A', 'r', 't', 'i', 's', 't'})},
      {"everything", std::make_unique<SN_All>(), bytesOf({0x04})},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The node is moved into the Search, which leaves the row's pointer empty; this is why the
    // loop takes rows by non-const reference.
    Search search(std::move(row.node));
    EXPECT_EQ(encode(search), row.bytes);
    EXPECT_EQ(search.byteSize(), row.bytes.size());
    auto back = decode(row.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(*back), row.bytes);
    EXPECT_EQ(encode(*search.clone()), row.bytes);
  }
}

// Two terms added with no operator are joined under an AND node. The expected bytes hold the
// boolean node first, then the first word, then the second, so the earlier term is the left child.
TEST(SearchBytes, TermsJoinWithAnd) {
  Search search;
  search.addTerm(std::make_unique<SN_String>("abc"));
  search.addTerm(std::make_unique<SN_String>("de"));
  const Bytes expected = bytesOf({0x00, 0x00, 0x01, 0x03, 0x00, 'a', 'b', 'c', 0x01, 0x02, 0x00, 'd', 'e'});
  EXPECT_EQ(encode(search), expected);
  EXPECT_EQ(search.byteSize(), expected.size());
  // termCount gives 2 for this three-node tree, so the boolean node itself is not counted.
  EXPECT_EQ(search.root()->termCount(), 2u);
}

TEST(SearchRead, BrokenTreesLoadNothing) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  // Each row must make decode return null. The cases are an unknown type code at the root or
  // inside a child, a boolean with no right child, a word length running past the end, a truncated
  // comparison, no bytes at all, and 4000 nested boolean headers.
  const Row rows[] = {
      {"type code 5", bytesOf({0x05})},
      {"type code 5 as a child", bytesOf({0x00, 0x00, 0x04, 0x05})},
      {"missing right child", bytesOf({0x00, 0x01, 0x04})},
      {"word cut short", bytesOf({0x01, 0x05, 0x00, 'a'})},
      {"comparison cut short", bytesOf({0x03, 0xE8, 0x03})},
      {"empty", Bytes{}},
      {"nested beyond any query", Bytes(4000, 0x00)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(decode(row.bytes));
  }
}

// Reading folds plain words and a tagged node's text to lower case but keeps the tag name as it
// was sent. 'BaNd' becomes 'band' and 'So' becomes 'so', while 'Artist' keeps its capital.
TEST(SearchRead, WordsAreFoldedTagNamesAreNot) {
  auto word = decode(bytesOf({0x01, 0x04, 0x00, 'B', 'a', 'N', 'd'}));
  ASSERT_TRUE(word);
  EXPECT_EQ(static_cast<const SN_String*>(word->root())->word().str(), "band");
  auto tagged = decode(bytesOf({0x02, 0x02, 0x00, 'S', 'o', 0x06, 0x00, 'A', 'r', 't', 'i', 's', 't'}));
  ASSERT_TRUE(tagged);
  const auto* node = static_cast<const SN_TagString*>(tagged->root());
  EXPECT_EQ(node->text().str(), "so");
  EXPECT_EQ(node->tagName().str(), "Artist");
}

TEST(SearchMatch, WordsAndTaggedText) {
  Meta file;
  file.setOrAddTag("Artist", "Some Band", TAG_STRING);
  struct Row {
    const char* name;
    std::unique_ptr<SearchNode> node;
    bool matches;
  };
  // Against the artist 'Some Band', the word 'band' matches but 'Band' does not. A tagged search
  // matches only under the tag name spelled exactly 'Artist'.
  Row rows[] = {
      {"lower-case word", std::make_unique<SN_String>("band"), true},
      {"capital letter never matches", std::make_unique<SN_String>("Band"), false},
      {"absent word", std::make_unique<SN_String>("rock"), false},
      {"text in the named tag", std::make_unique<SN_TagString>("some", "Artist"), true},
      {"text in another tag", std::make_unique<SN_TagString>("some", "Album"), false},
      {"tag names are case-sensitive", std::make_unique<SN_TagString>("some", "artist"), false},
      {"everything", std::make_unique<SN_All>(), true},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Search search(std::move(row.node));
    EXPECT_EQ(search.matches(file), row.matches);
  }
  EXPECT_FALSE(Search().matches(file)) << "a search with no root matches nothing";
}

TEST(SearchMatch, IntegerComparisonsAreSigned) {
  struct Row {
    uint8_t comparison;
    uint32_t size;
    bool matches;
  };
  // Each row applies the operator as size OP 1000. For example, 1001 > 1000 holds, 1000 != 1000
  // fails and 1001 <= 1000 fails.
  const Row rows[] = {
      {COMPARE_GREATER, 1001, true},      {COMPARE_GREATER, 1000, false},
      {COMPARE_EQUAL, 1000, true},        {COMPARE_LESS, 999, true},
      {COMPARE_GREATER_EQUAL, 1000, true}, {COMPARE_LESS_EQUAL, 1001, false},
      {COMPARE_NOT_EQUAL, 1000, false},   {COMPARE_LESS, 0xFFFFFFFF, true},  // -1 < 1000
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.comparison) << " " << row.size);
    Search search(std::make_unique<SN_IntTagCompare>(1000, kSize, row.comparison));
    EXPECT_EQ(search.matches(*sizedFile(row.size)), row.matches);
  }
  // A file with no size never matches, even under >= 0, which any present size would satisfy.
  Meta no_size;
  no_size.setOrAddTag("Artist", "x", TAG_STRING);
  EXPECT_FALSE(Search(std::make_unique<SN_IntTagCompare>(0, kSize, COMPARE_GREATER_EQUAL)).matches(no_size));

  // Operator code 6 is not a known comparison; it matches nothing and logs exactly one line,
  // captured here.
  LogCapture log;
  Search unknown(std::make_unique<SN_IntTagCompare>(1000, kSize, 6));
  EXPECT_FALSE(unknown.matches(*sizedFile(1000)));
  EXPECT_EQ(log.text(), "Unknown Operation in SN_IntTagCompare\n");
}

TEST(SearchMatch, BooleanOperators) {
  Meta file;
  file.setOrAddTag("Title", "red", TAG_STRING);
  struct Row {
    uint8_t op;
    bool left, right, result;
  };
  // SEARCH_AND_NOT is left and not right, and SEARCH_RIGHT_NOT_LEFT is right and not left, as the
  // rows show.
  const Row rows[] = {
      {SEARCH_AND, true, true, true},        {SEARCH_AND, true, false, false},
      {SEARCH_OR, false, true, true},        {SEARCH_OR, false, false, false},
      {SEARCH_AND_NOT, true, false, true},   {SEARCH_AND_NOT, true, true, false},
      {SEARCH_XOR, true, true, false},       {SEARCH_XOR, false, true, true},
      {SEARCH_RIGHT_NOT_LEFT, false, true, true}, {SEARCH_RIGHT_NOT_LEFT, true, true, false},
  };
  // 'red' is the file's title and 'blue' is absent, so term(true) always matches and term(false)
  // never does.
  auto term = [](bool hit) { return std::make_unique<SN_String>(hit ? "red" : "blue"); };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.op) << row.left << row.right);
    Search search(std::make_unique<SN_Boolean>(row.op, term(row.left), term(row.right)));
    EXPECT_EQ(search.matches(file), row.result);
  }
  LogCapture log;
  // With operator code 5 the boolean node matches nothing, even though both children match, and
  // the log line names Search rather than the node class.
  EXPECT_FALSE(Search(std::make_unique<SN_Boolean>(5, term(true), term(true))).matches(file));
  EXPECT_EQ(log.text(), "Unknown Operation in Search\n");
}

TEST(SearchText, TextForms) {
  Search search;
  search.addTerm(std::make_unique<SN_String>("abc"));
  search.addTerm(std::make_unique<SN_TagString>("x", "Artist"), SEARCH_OR);
  search.addTerm(std::make_unique<SN_IntTagCompare>(uint32_t(-5), "Bitrate", COMPARE_NOT_EQUAL), SEARCH_AND_NOT);
  search.addTerm(std::make_unique<SN_All>(), SEARCH_XOR);
  // Each added term left-nests the tree, and each boolean renders as a parenthesised group with
  // its symbol: | for or, ! for and-not, x for xor. A tag compare renders as name, operator and
  // signed value, so uint32_t(-5) prints -5, and SN_All renders as *.
  EXPECT_EQ(search.toText(), "search(  (  (  ( abc | Artist=x )  ! Bitrate!=-5 )  x * )  )");
  // An unknown comparison code renders as the tag name, then ER, then the value, in place of an
  // operator.
  Search bad(std::make_unique<SN_IntTagCompare>(1, "n", 9));
  EXPECT_EQ(bad.toText(), "search( nER1 )");
}

TEST(SearchName, FirstWordBecomesTheName) {
  // A word node holding several space-separated words is split. The first word becomes the name,
  // and the remaining words form an AND with 'blue' on the left and 'green' on the right.
  Search search(std::make_unique<SN_String>("red green blue"));
  EXPECT_EQ(search.name().str(), "red");
  const auto* root = dynamic_cast<const SN_Boolean*>(search.root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->op(), SEARCH_AND);
  EXPECT_EQ(static_cast<const SN_String*>(root->left())->word().str(), "blue");
  EXPECT_EQ(static_cast<const SN_String*>(root->right())->word().str(), "green");
  EXPECT_EQ(search.name().str(), "red") << "a name once found stays";

  // With a single word, the name takes it and the leaf is emptied, so the root becomes SN_All.
  Search single(std::make_unique<SN_String>("solo"));
  EXPECT_EQ(single.name().str(), "solo");
  ASSERT_NE(single.root(), nullptr);
  EXPECT_EQ(single.root()->type(), SN_ALL) << "an emptied tree matches everything";

  Search joined;
  joined.addTerm(std::make_unique<SN_String>("first"));
  // The named word is the left child of an AND here, so the boolean node goes away too, leaving
  // only the comparison.
  joined.addTerm(std::make_unique<SN_IntTagCompare>(5, kSize, COMPARE_GREATER));
  EXPECT_EQ(joined.name().str(), "first");
  EXPECT_EQ(joined.root()->type(), SN_INT_TAG_COMPARE) << "the right child takes the emptied node's place";

  Search named(std::make_unique<SN_String>("word"));
  // A name given before any name() call keeps the word in the tree, so the root stays a word node.
  named.setName("given");
  EXPECT_EQ(named.name().str(), "given");
  EXPECT_EQ(named.root()->type(), SN_STRING);
}

TEST(SearchWrite, IncompleteBooleanWritesNothing) {
  Search search(std::make_unique<SN_Boolean>(SEARCH_AND, std::make_unique<SN_All>(), nullptr));
  u9_memory_stream out;
  // A boolean node with a null child fails the write, and the stream stays at length zero rather
  // than holding a partial encoding.
  EXPECT_FALSE(search.toNetwork(out));
  EXPECT_EQ(out.length(), 0u);
}

}  // namespace
