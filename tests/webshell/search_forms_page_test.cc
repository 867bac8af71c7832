// The forms part of the web shell on a real client: the list the page is given, and a form
// search handed to the server search as the `s` command hands its own.
#include "webshell/search_forms_page.h"

#include <gtest/gtest.h>

#include "core/client_fixture.h"
#include "formats/search_expr.h"
#include "server/search.h"
#include "server/server_link.h"
#include "u9min/memory/memory_stream.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using client_test::RunningClient;
using json = nlohmann::json;

std::vector<uint8_t> encode(const Search& search) {
  u9_memory_stream out;
  EXPECT_TRUE(search.toNetwork(out));
  return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

class SearchFormsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("search.ini",
               "[search[0]]\nname=Sized <b>\n"
               "softType[0]=NUMBER\nsoftCaption[0]=At least\nsoftTag[0]=#SIZE\nsoftComp[0]=>=\n"
               "softType[1]=FIND\nsoftCaption[1]=Words\n");
    running_ = std::make_unique<RunningClient>(dir_.file("client"));
    ASSERT_TRUE(running_->loaded());
    // What the server search is handed, in place of sending it.
    running_->client().serverLink().results().setPoster([this](std::shared_ptr<Search> search, bool users, bool) {
      posted_.push_back({std::move(search), users});
    });
    page_ = std::make_unique<SearchFormsPage>(running_->client(), SearchFormsPage::iniPaths(dir_.str()));
  }
  json call(const std::string& op, const json& args = json::object()) { return json::parse(page_->call(op, args)); }

  support::ScratchDir dir_;
  std::unique_ptr<RunningClient> running_;
  std::unique_ptr<SearchFormsPage> page_;
  std::vector<std::pair<std::shared_ptr<Search>, bool>> posted_;
};

TEST_F(SearchFormsPageTest, ListsFormsWithTheirFields) {
  const json forms = call("formsList")["forms"];
  ASSERT_EQ(forms.size(), 9u);
  EXPECT_EQ(forms[0]["label"], "Any");
  EXPECT_EQ(forms[7]["label"], "Users");
  EXPECT_EQ(forms[8]["label"], "Sized <b>");
  EXPECT_EQ(forms[8]["fields"], json::parse(R"([{"caption":"At least","kind":"number"},{"caption":"Words","kind":"find"}])"));
  EXPECT_TRUE(forms[1]["fields"].empty());
}

TEST_F(SearchFormsPageTest, ASearchGoesOutAsTheCommandsDoes) {
  // The quick search of the command and the "Any" form with the same words: the same bytes.
  running_->run("s Sunrise over");
  ASSERT_EQ(posted_.size(), 1u);
  const json answer = call("formsSearch", {{"form", 0}, {"text", "Sunrise over"}});
  ASSERT_FALSE(answer.contains("error")) << answer;
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(encode(*posted_[1].first), encode(*posted_[0].first));
  EXPECT_FALSE(posted_[1].second);
  EXPECT_EQ(running_->client().serverLink().results().current(), posted_[1].first);

  // A custom form's field, read with its unit.
  ASSERT_FALSE(call("formsSearch", {{"form", 8}, {"fields", {"2k", ""}}}).contains("error"));
  Search byHand(std::make_unique<SN_IntTagCompare>(2048, "\x02", COMPARE_GREATER_EQUAL));
  EXPECT_EQ(encode(*posted_.back().first), encode(byHand));

  // The "Users" form searches for users.
  ASSERT_FALSE(call("formsSearch", {{"form", 7}, {"text", "alice"}}).contains("error"));
  EXPECT_TRUE(posted_.back().second);
}

TEST_F(SearchFormsPageTest, BadCallsAreRefusedAndNothingIsSent) {
  const json rows[] = {
      {{"form", 9}},
      {{"form", -1}},
      {{"form", "0"}},
      json::object(),
      {{"form", 8}, {"fields", {"many"}}},
  };
  for (const json& args : rows) {
    SCOPED_TRACE(args.dump());
    EXPECT_TRUE(call("formsSearch", args).contains("error"));
  }
  EXPECT_EQ(call("formsSearch", {{"form", 8}, {"fields", {"many"}}})["error"],
            "At least: \"many\" is not a number from 0 to 4294967295 (a k or m after it counts 1024 or 1048576).");
  EXPECT_TRUE(call("formsOther").contains("error"));
  EXPECT_TRUE(posted_.empty());
}

TEST(SearchFormsPaths, BaseDirectoryThenTheInstallsShare) {
  const std::vector<std::string> paths = SearchFormsPage::iniPaths("/base");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/base/search.ini");
  EXPECT_NE(paths[1].find("/../share/trellisnode/search.ini"), std::string::npos) << paths[1];
}

}  // namespace
