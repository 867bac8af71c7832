/*
 * Checks viewChange and viewChangeText, which compare a view's earlier and current ViewTable and
 * give the page a JSON change, or nothing when the two match. With the last argument false, only
 * changed rows, removed keys, a new key order and a changed empty text go out. With it true, the
 * whole table goes out with columns, every row, the order and a reset flag. The text form must
 * parse back as JSON on a single line, whatever bytes the cells hold.
 */
#include "webshell/view_changes.h"

#include <gtest/gtest.h>

namespace {

// The key is also the first cell, so in these tables a row's cells can differ only through its
// text.
ViewRow row(const std::string& key, const std::string& text) { return ViewRow{key, {key, text}, nullptr}; }

TEST(ViewChanges, OnlyChangedRowsGoOutAndTheOrderOnlyWhenItMoves) {
  const ViewTable before{{"Name", "Status"}, {row("a", "1"), row("b", "1"), row("c", "1")}, ""};
  struct Case {
    const char* what;
    ViewTable now;
    std::vector<std::string> rows, removed;
    bool order;
  } cases[] = {
      {"nothing changed", before, {}, {}, false},
      {"one cell", {{"Name", "Status"}, {row("a", "1"), row("b", "2"), row("c", "1")}, ""}, {"b"}, {}, false},
      {"one gone", {{"Name", "Status"}, {row("a", "1"), row("c", "1")}, ""}, {}, {"b"}, true},
      {"one new", {{"Name", "Status"}, {row("a", "1"), row("b", "1"), row("c", "1"), row("d", "1")}, ""}, {"d"}, {}, true},
      {"moved", {{"Name", "Status"}, {row("c", "1"), row("a", "1"), row("b", "1")}, ""}, {}, {}, true},
  };
  for (const Case& c : cases) {
    nlohmann::json change = viewChange("dlView", before, c.now, false);
    // A case that expects no rows, no removals and no order expects a null change, not an empty
    // object.
    if (c.rows.empty() && c.removed.empty() && !c.order) {
      EXPECT_TRUE(change.is_null()) << c.what;
      continue;
    }
    ASSERT_TRUE(change.is_object()) << c.what;
    std::vector<std::string> rows;
    // Each sent row is an object whose "k" holds its key; value() falls back to an empty array
    // when no row was sent.
    for (const auto& r : change.value("rows", nlohmann::json::array())) rows.push_back(r["k"]);
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(change.value("removed", std::vector<std::string>{}), c.removed) << c.what;
    // A cell change alone sends no order, while adding, removing or moving a row does.
    EXPECT_EQ(change.contains("order"), c.order) << c.what;
    EXPECT_FALSE(change.contains("columns")) << c.what;
  }
}

TEST(ViewChanges, AWholeTableCarriesEveryRowColumnsOrderAndReset) {
  const ViewTable now{{"Name"}, {row("x", "1"), row("y", "2")}, ""};
  nlohmann::json change = viewChange("searchResults", ViewTable{}, now, true);
  EXPECT_EQ(change["view"], "searchResults");
  EXPECT_EQ(change["columns"], nlohmann::json({"Name"}));
  EXPECT_EQ(change["rows"].size(), 2u);
  EXPECT_EQ(change["order"], nlohmann::json({"x", "y"}));
  EXPECT_EQ(change["reset"], true);
  // An empty table too: the page learns its columns.
  EXPECT_TRUE(viewChange("ulView", ViewTable{}, ViewTable{{"Uploading"}, {}, ""}, true).contains("columns"));
}

}  // namespace

namespace {

TEST(ViewChanges, TextsFromTheNetworkAreValidJsonWhateverTheirBytes) {
  const std::string hostile = "a\"b\\c\n\x01</script>\xC3\xA9\xFF\xE2\x82";
  const ViewTable now{{"Name"}, {ViewRow{"k", {hostile}, {{"n", 1}}}}, ""};
  const std::string text = viewChangeText("dlView", ViewTable{}, now, true);
  // The cell holds a newline, yet the text has none, so the change stays on one line.
  ASSERT_EQ(text.find('\n'), std::string::npos);
  const nlohmann::json change = nlohmann::json::parse(text);
  // The valid bytes as they were, each stray byte as U+FFFD.
  EXPECT_EQ(change["rows"][0]["c"][0], "a\"b\\c\n\x01</script>\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(change["rows"][0]["x"]["n"], 1);
  // An unchanged table gives an empty text rather than a serialised null.
  EXPECT_EQ(viewChangeText("dlView", now, now, false), "");
}

TEST(ViewChanges, TheEmptyTextGoesOutWhenItChangesAndWithEveryWholeTable) {
  const ViewTable searching{{"Name"}, {}, ""};
  const ViewTable answered{{"Name"}, {}, "No search results found."};
  const nlohmann::json said = viewChange("searchResults", searching, answered, false);
  ASSERT_TRUE(said.is_object());
  EXPECT_EQ(said.value("empty", std::string("absent")), "No search results found.");
  // The "absent" default tells a sent empty text apart from one left out: going back to no text
  // sends "" explicitly.
  EXPECT_EQ(viewChange("searchResults", answered, searching, false).value("empty", std::string("absent")), "");
  EXPECT_TRUE(viewChange("searchResults", answered, answered, false).is_null()) << "nothing changed, nothing sent";
  EXPECT_EQ(viewChange("searchResults", ViewTable{}, answered, true).value("empty", std::string("absent")),
            "No search results found.");
}

}  // namespace
