// Search forms: search.ini read into forms, and forms turned into the expressions that go to
// the server, compared byte for byte with expressions built by hand.
#include "webshell/search_forms.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "formats/meta.h"
#include "formats/meta_tag.h"
#include "formats/search_expr.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::text;

// Serialises a search with toNetwork, so expressions are compared by their exact wire bytes.
Bytes encode(const Search& search) {
  u9_memory_stream out;
  EXPECT_TRUE(search.toNetwork(out));
  return Bytes(out.data(), out.data() + out.length());
}

// A Meta carrying only a size, used to check which files a built expression matches.
std::unique_ptr<Meta> sizedFile(uint32_t size) {
  auto meta = std::make_unique<Meta>();
  meta->setOrAddSpecial(SPECIAL_SIZE, &size);
  return meta;
}

std::vector<std::string> labels(const std::vector<SearchForm>& forms) {
  std::vector<std::string> out;
  for (const SearchForm& form : forms) out.push_back(form.label);
  return out;
}

// A form of search.ini's text, which must hold exactly one.
SearchForm onlyForm(const std::string& ini) {
  // Flags any count other than one, and returns an empty form when there is none so that later
  // checks fail instead of crashing.
  std::vector<SearchForm> forms = SearchForms::parse(ini);
  EXPECT_EQ(forms.size(), 1u) << ini;
  return forms.empty() ? SearchForm{} : forms[0];
}

// ---- the form list ----

TEST(SearchFormList, BuiltInFormsInOrderWithTheirTypeTerm) {
  // There are eight built-in forms. All but Any and Users carry one fixed text term for the file
  // type, all on the same tag. Only Users searches for users, and none has fields.
  const std::vector<SearchForm> forms = SearchForms::builtIn();
  ASSERT_EQ(labels(forms), (std::vector<std::string>{"Any", "Audio", "Video", "Images", "Programs", "Documents",
                                                     "Collections", "Users"}));
  // The expected type text for each built-in form by position; nullptr marks the forms that have
  // no fixed term.
  const char* types[] = {nullptr, "Audio", "Video", "Image", "Pro", "Doc", "Col", nullptr};
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].label);
    EXPECT_TRUE(forms[i].soft.empty());
    EXPECT_EQ(forms[i].users, forms[i].label == "Users");
    if (!types[i]) {
      EXPECT_TRUE(forms[i].hard.empty());
      continue;
    }
    ASSERT_EQ(forms[i].hard.size(), 1u);
    EXPECT_EQ(forms[i].hard[0].kind, TermKind::kText);
    EXPECT_EQ(forms[i].hard[0].value, types[i]);
    EXPECT_EQ(forms[i].hard[0].tag, "\x03");
  }
}

// search[N] sections are read in order from 0 and stop at the first missing or unnamed one.
// Section and key names ignore case, lines may end in CR LF, and a line starting with ; is
// skipped. The last check passes an explicit length of 26 so that the NUL reaches the parser.
TEST(SearchIniParse, FormsEndAtTheFirstWithoutAName) {
  struct Row {
    const char* name;
    const char* ini;
    std::vector<std::string> labels;
  };
  const Row rows[] = {
      {"search[0] and search[2] without search[1]: only the first",
       "[search[0]]\nname=First\n[search[2]]\nname=Third\n", {"First"}},
      {"no search[0]", "[search[1]]\nname=Second\n", {}},
      {"a section without name ends the list", "[search[0]]\nname=A\n[search[1]]\nhardType[0]=FIND\n[search[2]]\nname=C\n", {"A"}},
      {"names compared without case", "[SEARCH[0]]\nNAME=Upper\n[Search[1]]\nName=Mixed\n", {"Upper", "Mixed"}},
      {"CR LF, comments, blank and stray lines", "; forms\r\n[search[0]]\r\n\r\nno equals sign here\r\nname=Crlf\r\n;name=not me\r\n", {"Crlf"}},
      {"the first name given wins", "[search[0]]\nname=One\nname=Two\n", {"One"}},
      {"split at the first =, blanks dropped", "[search[0]]\n  name = a=b \n", {"a=b"}},
      {"keys before any section belong to none", "name=Orphan\n[search[0]]\nname=Real\n", {"Real"}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(labels(SearchForms::parse(row.ini)), row.labels);
  }
  // A NUL ends its line, as a C string ends.
  EXPECT_EQ(labels(SearchForms::parse(std::string_view("[search[0]]\nname=Cut\0tail\n", 26))),
            std::vector<std::string>{"Cut"});
}

TEST(SearchIniParse, TermsAndFieldsWithTheirCodes) {
  // Hard terms stop at the first missing hardType, so hard[4] is never read; a type other than
  // NUMBER or FIND, here Artist-text, becomes a text term, and keys such as SOFTTYPE match without
  // case.
  const SearchForm form = onlyForm(
      "[search[0]]\n"
      "name=Mixed\n"
      "hardType[0]=NUMBER\nhardValue[0]=1000\nhardTag[0]=#SIZE\nhardComp[0]=>=\n"
      "hardType[1]=FIND\nhardValue[1]=Live\nhardMod[1]=|\n"
      "hardType[2]=TEXT\nhardValue[2]=mp3\nhardTag[2]=#FORMAT\nhardMod[2]=!\n"
      // hardType[3] missing: hard[4] is never read
      "hardType[4]=FIND\nhardValue[4]=never\n"
      "softType[0]=NUMBER\nsoftCaption[0]=Bitrate\nsoftTag[0]=bitrate\nsoftComp[0]=g\nsoftMod[0]=x\n"
      "softType[1]=Artist-text\nsoftCaption[1]=Artist\nsoftTag[1]=Artist\n"
      "SOFTTYPE[2]=FIND\nsoftcaption[2]=Words\n");
  ASSERT_EQ(form.hard.size(), 3u);
  EXPECT_EQ(form.hard[0].kind, TermKind::kNumber);
  EXPECT_EQ(form.hard[0].value, "1000");
  // The #-named tags become their codes, and with no hardMod the term joins by AND.
  EXPECT_EQ(form.hard[0].tag, "\x02");
  EXPECT_EQ(form.hard[0].comparison, COMPARE_GREATER_EQUAL);
  EXPECT_EQ(form.hard[0].join, SEARCH_AND);
  EXPECT_EQ(form.hard[1].kind, TermKind::kFind);
  EXPECT_EQ(form.hard[1].join, SEARCH_OR);
  EXPECT_EQ(form.hard[2].kind, TermKind::kText);
  EXPECT_EQ(form.hard[2].tag, "\x04");
  EXPECT_EQ(form.hard[2].join, SEARCH_AND_NOT);
  ASSERT_EQ(form.soft.size(), 3u);
  EXPECT_EQ(form.soft[0].caption, "Bitrate");
  EXPECT_EQ(form.soft[0].kind, TermKind::kNumber);
  // bitrate is no alias and stays as written, and the one-letter codes g and x give
  // COMPARE_GREATER and SEARCH_XOR.
  EXPECT_EQ(form.soft[0].tag, "bitrate");
  EXPECT_EQ(form.soft[0].comparison, COMPARE_GREATER);
  EXPECT_EQ(form.soft[0].join, SEARCH_XOR);
  EXPECT_EQ(form.soft[1].kind, TermKind::kText);
  EXPECT_EQ(form.soft[1].tag, "Artist");
  EXPECT_EQ(form.soft[2].kind, TermKind::kFind);
  EXPECT_EQ(form.soft[2].caption, "Words");
}

TEST(SearchIniParse, CodeTables) {
  struct Row {
    const char* text;
    uint8_t join;
    uint8_t comparison;
  };
  // Each text is looked up in both tables, so a text from one table gives 0 in the other; unknown
  // texts, upper-case G and X, and the reversed => also give 0.
  const Row rows[] = {
      {"|", 1, 0}, {"!", 2, 0}, {"x", 3, 0}, {"&", 0, 0}, {"", 0, 0}, {"X", 0, 0},
      {">", 0, 1}, {"<", 0, 2}, {">=", 0, 3}, {"<=", 0, 4}, {"!=", 0, 5}, {"g", 0, 1}, {"l", 0, 2},
      {"=", 0, 0}, {"G", 0, 0}, {"=>", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(SearchForms::joinCode(row.text), row.join);
    EXPECT_EQ(SearchForms::comparisonCode(row.text), row.comparison);
  }
  // Only # names in the alias table become a code; bitrate and the unknown #OTHER pass through
  // unchanged.
  const std::pair<const char*, std::string> tags[] = {
      {"#FILENAME", "\x01"}, {"#SIZE", "\x02"}, {"#TYPE", "\x03"}, {"#FORMAT", "\x04"},
      {"#DESC", "\x0b"},     {"#AVAIL", "\x15"}, {"bitrate", "bitrate"}, {"#OTHER", "#OTHER"},
  };
  for (const auto& [alias, wire] : tags) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(SearchForms::tagName(alias), wire);
  }
  EXPECT_EQ(SearchForms::termKind("NUMBER"), TermKind::kNumber);
  EXPECT_EQ(SearchForms::termKind("FIND"), TermKind::kFind);
  // termKind matches case, so number in lower case is not NUMBER and falls back to kText.
  EXPECT_EQ(SearchForms::termKind("number"), TermKind::kText);
  EXPECT_EQ(SearchForms::termKind("TEXT"), TermKind::kText);
}

TEST(SearchIniParse, WhatAFileCostsIsBounded) {
  // A line keeps its first kMaxLineChars characters; the rest is never read as a line.
  const std::string longName(SearchForms::kMaxLineChars + 500, 'n');
  // The label is the line's first kMaxLineChars characters minus the 5 of name=, and the name=Tail
  // later on that long line never becomes a key.
  const SearchForm cut = onlyForm("[search[0]]\nname=" + longName + "name=Tail\n");
  EXPECT_EQ(cut.label, longName.substr(0, SearchForms::kMaxLineChars - 5));

  std::string many;
  // There are kMaxForms + 10 sections, each with kMaxItems + 5 hard and soft items, all still
  // under kMaxFileBytes, so only the form and item caps can cut them.
  for (size_t i = 0; i < SearchForms::kMaxForms + 10; ++i) {
    many += "[search[" + std::to_string(i) + "]]\nname=F" + std::to_string(i) + "\n";
    for (size_t j = 0; j < SearchForms::kMaxItems + 5; ++j) {
      many += "hardType[" + std::to_string(j) + "]=FIND\nhardValue[" + std::to_string(j) + "]=w\n";
      many += "softType[" + std::to_string(j) + "]=FIND\n";
    }
  }
  ASSERT_LT(many.size(), SearchForms::kMaxFileBytes);
  const std::vector<SearchForm> forms = SearchForms::parse(many);
  // Both caps hold at once: the form count, and in the last kept form the hard and soft item
  // counts.
  ASSERT_EQ(forms.size(), SearchForms::kMaxForms);
  EXPECT_EQ(forms.back().hard.size(), SearchForms::kMaxItems);
  EXPECT_EQ(forms.back().soft.size(), SearchForms::kMaxItems);

  // Past kMaxFileBytes nothing is read: a form placed there is not offered.
  std::string padded = "[search[0]]\nname=Early\n" + std::string(SearchForms::kMaxFileBytes, ';') +
                       "\n[search[1]]\nname=Late\n";
  EXPECT_EQ(labels(SearchForms::parse(padded)), std::vector<std::string>{"Early"});
}

TEST(SearchIniLoad, FirstFileThatOpensElseTheLogLine) {
  support::ScratchDir dir;
  // base and share get real files, while folder/search.ini is made a directory, so that path
  // exists but cannot be read as a file.
  for (const char* folder : {"base", "share", "folder/search.ini"}) std::filesystem::create_directories(dir.path() / folder);
  dir.write("base/search.ini", "[search[0]]\nname=Mine\n");
  dir.write("share/search.ini", "[search[0]]\nname=Sample\n");
  const std::vector<std::string> builtIn = labels(SearchForms::builtIn());
  // Loaded forms follow the built-in ones, so each expected list is the built-ins plus that file's
  // one label.
  auto with = [&](const char* label) {
    std::vector<std::string> out = builtIn;
    out.push_back(label);
    return out;
  };
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> labels;
    bool logged;
  };
  const Row rows[] = {
      {"the base directory's copy first", {dir.file("base/search.ini"), dir.file("share/search.ini")}, with("Mine"), false},
      {"then the sample", {dir.file("missing/search.ini"), dir.file("share/search.ini")}, with("Sample"), false},
      {"a directory in its place is skipped", {dir.file("folder/search.ini"), dir.file("share/search.ini")}, with("Sample"), false},
      {"none opens: built-in forms and the log line", {dir.file("missing/search.ini"), dir.file("folder/search.ini")}, builtIn, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::LogCapture log;
    EXPECT_EQ(labels(SearchForms::load(row.paths)), row.labels);
    // The log line appears once when no path opens and not at all when one does.
    EXPECT_EQ(log.count("Couldn't open search.ini\n"), row.logged ? 1u : 0u) << log.text();
  }
}

TEST(SearchIniLoad, TheShippedSampleOffersItsForms) {
  // TN_SOURCE_DIR points at the source tree, so this reads the shipped sample file itself.
  const std::vector<SearchForm> forms = SearchForms::load({std::string(TN_SOURCE_DIR) + "/share/trellisnode/search.ini"});
  const std::vector<std::string> got = labels(forms);
  // The sample's own forms are those after the built-in ones in the list.
  const std::vector<std::string> custom(got.begin() + long(SearchForms::builtIn().size()), got.end());
  EXPECT_EQ(custom, (std::vector<std::string>{"Audio by bitrate and length", "Video by length", "Large files"}));
  for (const SearchForm& form : forms) {
    SCOPED_TRACE(form.label);
    // Every form of the sample runs with its fields empty.
    EXPECT_NO_THROW(SearchForms::build(form, "", {}));
  }
}

// ---- forms to expressions ----

TEST(SearchFormBuild, ExpressionsAsBuiltByHand) {
  // Any with nothing typed matches everything. Typed words are trimmed, their inner runs of blanks
  // made one, lower-cased and cut to 49 characters. Typed words come before a form's type term.
  const SearchForm any = SearchForms::builtIn()[0];
  const SearchForm audio = SearchForms::builtIn()[1];
  const SearchForm sized = onlyForm(
      "[search[0]]\nname=Sized\nhardType[0]=NUMBER\nhardValue[0]=1000\nhardTag[0]=#SIZE\nhardComp[0]=>=\n");
  const SearchForm fields = onlyForm(
      "[search[0]]\nname=Fields\n"
      "softType[0]=NUMBER\nsoftCaption[0]=Size\nsoftTag[0]=#SIZE\n"
      "softType[1]=TEXT\nsoftCaption[1]=Artist\nsoftTag[1]=Artist\nsoftMod[1]=|\n"
      "softType[2]=FIND\nsoftCaption[2]=Words\nsoftMod[2]=!\n");
  struct Row {
    const char* name;
    const SearchForm& form;
    std::string typed;
    std::vector<std::string> fields;
    Bytes bytes;
  };
  // 2k is 2 × 1024 = 2048 and 1.5m is 1.5 × 1048576 = 1572864, with blanks around the value
  // ignored; empty fields are left out and values past the form's fields are ignored.
  const Row rows[] = {
      {"nothing given: everything", any, "", {}, bytes({0x04})},
      {"blanks only: everything", any, "  \t ", {}, bytes({0x04})},
      {"typed words as the s command sends them", any, "  Sunrise   Trellis ", {},
       join({bytes({0x01, 0x0F, 0x00}), text("sunrise trellis")})},
      {"typed words cut to 49 characters", any, std::string(60, 'W'), {},
       join({bytes({0x01, 0x31, 0x00}), text(std::string(49, 'w'))})},
      {"a type form alone", audio, "", {}, join({bytes({0x02, 0x05, 0x00}), text("Audio"), bytes({0x01, 0x00, 0x03})})},
      {"typed words first, then the type", audio, "abc", {},
       join({bytes({0x00, 0x00, 0x01, 0x03, 0x00}), text("abc"), bytes({0x02, 0x05, 0x00}), text("Audio"), bytes({0x01, 0x00, 0x03})})},
      {"size of at least 1000", sized, "", {}, bytes({0x03, 0xE8, 0x03, 0x00, 0x00, 0x03, 0x01, 0x00, 0x02})},
      {"a number field of 2k is 2048", fields, "", {"2k"}, bytes({0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02})},
      {"a number field of 1.5m", fields, "", {" 1.5m "}, bytes({0x03, 0x00, 0x00, 0x18, 0x00, 0x00, 0x01, 0x00, 0x02})},
      {"empty fields are left out, the others join by their codes", fields, "", {"", "Band", "Live"},
       join({bytes({0x00, 0x02, 0x02, 0x04, 0x00}), text("Band"), bytes({0x06, 0x00}), text("Artist"),
             bytes({0x01, 0x04, 0x00}), text("live")})},
      {"values beyond the fields are ignored", fields, "", {"7", "", "", "extra"},
       bytes({0x03, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Search> search = SearchForms::build(row.form, row.typed, row.fields);
    EXPECT_EQ(encode(*search), row.bytes);
  }

  // The same trees built by hand, as the command and the tags' own names give them.
  Search byHand;
  byHand.addTerm(std::make_unique<SN_String>("abc"));
  byHand.addTerm(std::make_unique<SN_TagString>("Audio", MetaTag::wireName(SPECIAL_TYPE)));
  EXPECT_EQ(encode(*SearchForms::build(audio, "ABC", {})), encode(byHand));
  // With no softComp the size field compares for equality, and the Artist field joins by OR from
  // its softMod |; the third field, given no value, adds nothing.
  Search orTree;
  orTree.addTerm(std::make_unique<SN_IntTagCompare>(5, MetaTag::wireName(SPECIAL_SIZE), COMPARE_EQUAL));
  orTree.addTerm(std::make_unique<SN_TagString>("x", "Artist"), SEARCH_OR);
  EXPECT_EQ(encode(*SearchForms::build(fields, "", {"5", "x"})), encode(orTree));
}

TEST(SearchFormBuild, SizeComparisonsMatchTheFilesTheySay) {
  const SearchForm atLeast = onlyForm(
      "[search[0]]\nname=Big\nhardType[0]=NUMBER\nhardValue[0]=1000\nhardTag[0]=#SIZE\nhardComp[0]=>=\n");
  const SearchForm field = onlyForm("[search[0]]\nname=Small\nsoftType[0]=NUMBER\nsoftTag[0]=#SIZE\nsoftComp[0]=<\n");
  struct Row {
    const char* name;
    const SearchForm& form;
    std::vector<std::string> fields;
    uint32_t size;
    bool matches;
  };
  // >= 1000 includes its bound and < 2k excludes 2048 itself, checked by matching files of those
  // sizes.
  const Row rows[] = {
      {">= 1000 takes 1000", atLeast, {}, 1000, true},
      {">= 1000 takes 1001", atLeast, {}, 1001, true},
      {">= 1000 leaves 999", atLeast, {}, 999, false},
      {"< 2k takes 2047", field, {"2k"}, 2047, true},
      {"< 2k leaves 2048", field, {"2k"}, 2048, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SearchForms::build(row.form, "", row.fields)->matches(*sizedFile(row.size)), row.matches);
  }
}

TEST(SearchFormBuild, BadValuesAreRefusedWithTheirField) {
  const SearchForm form = onlyForm(
      "[search[0]]\nname=Checked\nsoftType[0]=NUMBER\nsoftCaption[0]=Bitrate\nsoftTag[0]=bitrate\n"
      "softType[1]=TEXT\nsoftCaption[1]=Artist\nsoftTag[1]=Artist\n");
  const SearchForm badHard = onlyForm("[search[0]]\nname=Broken\nhardType[0]=NUMBER\nhardValue[0]=lots\n");
  struct Row {
    const char* name;
    const SearchForm& form;
    std::vector<std::string> fields;
    const char* mentions;
  };
  // Each bad value must throw u9_err whose message names the field's caption, or the form's label
  // for a fixed value; 5000m is 5000 × 1048576, past 4294967295.
  const Row rows[] = {
      {"words in a number field", form, {"fast"}, "Bitrate"},
      {"a negative number", form, {"-5"}, "Bitrate"},
      {"beyond 32 bits", form, {"5000m"}, "Bitrate"},
      {"a field past its length", form, {"", std::string(SearchForms::kMaxFieldChars + 1, 'a')}, "Artist"},
      {"a fixed number that is none", badHard, {}, "Broken"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // build must throw here; reaching ADD_FAILURE means the value was taken.
    try {
      SearchForms::build(row.form, "", row.fields);
      ADD_FAILURE() << "accepted";
    } catch (const u9_err& e) {
      EXPECT_NE(std::string(e.what()).find(row.mentions), std::string::npos) << e.what();
    }
  }
  // The largest 32-bit value still fits.
  EXPECT_NO_THROW(SearchForms::build(form, "", {"4294967295"}));
}

}  // namespace
