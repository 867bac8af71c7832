/*
 * Checks parseFileLink against a table of rows. Each row gives the link text and the expected
 * result. For rows that parse, it also gives the file name and size. The parsed hash of every such
 * row must print as the lower-case digits in hex. The rows cover text before the "|file|" marker,
 * the largest 32-bit size, bad sizes, and hashes with missing or wrong counts of digits.
 */
#include "core/file_link.h"

#include <gtest/gtest.h>

namespace {

TEST(FileLink, ParsesNameSizeAndHashAfterTheMarker) {
  struct Row {
    const char* name;
    std::string text;
    FileLinkResult result;
    std::string file_name;
    uint32_t size;
  };
  const std::string hex = "31d6cfe0d16ae931b73c59d7e0c089c0";
  // The same digits in capitals: the row using them also compares toHex() with hex, so parsing
  // must accept upper case and print lower case.
  const std::string upper = "31D6CFE0D16AE931B73C59D7E0C089C0";
  const std::vector<Row> rows = {
      {"plain", "tnd4://|file|a.mp3|1234|" + hex + "|", FileLinkResult::ok, "a.mp3", 1234},
      {"upper-case digits", "dllink tnd4://|file|a b|9|" + upper + "|", FileLinkResult::ok, "a b", 9},
      {"anything before the marker", "xx|file|n|7|" + hex, FileLinkResult::ok, "n", 7},
      {"largest size", "|file|n|4294967295|" + hex + "|", FileLinkResult::ok, "n", 4294967295u},
      {"text after the hash is not read", "|file|n|7|" + hex + "ZZZ", FileLinkResult::ok, "n", 7},
      {"no marker", "tnd4://|server|1.2.3.4|4661|", FileLinkResult::noMarker, "", 0},
      {"empty name", "|file||7|" + hex + "|", FileLinkResult::malformed, "", 0},
      {"size not a number", "|file|n|big|" + hex + "|", FileLinkResult::malformed, "", 0},
      {"negative size", "|file|n|-1|" + hex + "|", FileLinkResult::malformed, "", 0},
      {"size beyond 32 bits", "|file|n|4294967296|" + hex + "|", FileLinkResult::malformed, "", 0},
      // A file of no bytes is nothing to download: the link is not a valid one.
      {"size 0", "|file|n|0|" + hex + "|", FileLinkResult::malformed, "", 0},
      {"no hash", "|file|n|7|", FileLinkResult::malformed, "", 0},
      {"no hash digits", "|file|n|7|zz", FileLinkResult::malformed, "", 0},
      {"31 digits", "|file|n|7|" + hex.substr(1) + "|", FileLinkResult::invalidHash, "", 0},
      {"33 digits", "|file|n|7|" + hex + "0|", FileLinkResult::invalidHash, "", 0},
      {"name too long", "|file|" + std::string(514, 'x') + "|7|" + hex + "|", FileLinkResult::malformed, "", 0},
  };
  for (const Row& row : rows) {
    // Puts the row's name into any failure reported in this iteration.
    SCOPED_TRACE(row.name);
    FileLink link;
    // ASSERT ends the whole test at the first row whose result differs.
    ASSERT_EQ(parseFileLink(row.text, link), row.result);
    // Only the result of a refused link is checked; its fields are not compared.
    if (row.result != FileLinkResult::ok) continue;
    EXPECT_EQ(link.name, row.file_name);
    EXPECT_EQ(link.size, row.size);
    EXPECT_EQ(link.hash.toHex(), hex);
  }
}

}  // namespace
