/*
 * Checks the word helpers with tables of inputs and expected results, and the category lookup with
 * an in-memory database. The table tests print the input that failed, so one loop can cover many
 * cases. The last test runs both overloads of uncategorised_tokens on the same tokens and then
 * teaches the database a word, first as a pending member and then as an active one, so the order
 * of its steps matters.
 */
#include "conflicts/conflict_tokens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "conflicts/substitution_store.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {
namespace {

TEST(ConflictTokensTest, TrimNonAlphanumeric) {
  // Non-ASCII text is written as UTF-8 byte escapes. A literal is split where the next letter
  // could be read as another hex digit: without the split in "\xFF" "abc", the letters a, b and c
  // would join the escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"--Hello!!", "Hello"},
      {"!!!", ""},
      {"", ""},
      {"(2024)", "2024"},
      {"e-mail", "e-mail"},         // inner marks stay
      {"next.js,", "next.js"},
      {"\"MySQL\",", "MySQL"},
      {"  x  ", "x"},
      {"\xC2\xAB\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xC2\xBB",  // «Привет»
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x82", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本。
      {"\xD9\xA3\xD9\xA4%", "\xD9\xA3\xD9\xA4"},     // Arabic-Indic digits (Nd)
      {"\xE2\x85\xAB.", "\xE2\x85\xAB"},             // Roman numeral twelve (Nl)
      {"(\xC2\xBD)", "\xC2\xBD"},                    // one half (No)
      {"\xF0\x9F\x99\x82ok\xF0\x9F\x99\x82", "ok"},  // emoji are symbols
      {"\xFF" "abc" "\xFE", "abc"},                  // ill-formed bytes at the ends go
      {"a\xFF" "b", "a\xFF" "b"},                    // and stay inside
      {"\xE2\x80\x94", ""},                          // em dash alone
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trim_non_alphanumeric(input), expected) << input;
  }
}

TEST(ConflictTokensTest, IsDateLike) {
  for (std::string_view yes : {"1", "31", "+7", "07", "1st", "2nd", "23rd", "4th", "1th", "22st",
                               "0031", "+1st"}) {
    EXPECT_TRUE(is_date_like(yes)) << yes;
  }
  // 4294967296 is one more than 32 bits can hold, and 99999999999st overflows once its suffix is
  // cut off. "1ST" fails because suffixes are matched in lower case only, and "1 st" because a
  // space is left behind the digit.
  for (std::string_view no : {"0", "32", "-1", "1ST", "st", "", "+", "-", "2024", "32nd",
                              "4294967296", "99999999999st", "1 st", "++1", "1.5", "x1st"}) {
    EXPECT_FALSE(is_date_like(no)) << no;
  }
}

TEST(ConflictTokensTest, WordListsHoldTheirWords) {
  // 255 entries with two words listed twice leave 253 distinct ones, so replacing an entry with a
  // word already in the list lowers this count.
  EXPECT_EQ(std::set<std::string_view>(kReclassifyStopWords.begin(), kReclassifyStopWords.end())
                .size(),
            253u);
  EXPECT_TRUE(is_reclassify_stop_word("using"));
  EXPECT_FALSE(is_reclassify_stop_word("Using"));  // case-sensitive
  EXPECT_TRUE(is_reclassify_stop_word("since"));
  EXPECT_FALSE(is_meaningful_word("go"));
  EXPECT_FALSE(is_meaningful_word("using"));
  EXPECT_TRUE(is_meaningful_word("mysql"));
  EXPECT_TRUE(is_meaningful_word("\xC3\xA9t"));  // 3 bytes, 2 characters

  EXPECT_EQ(kTemporalWords.front(), "january");
  // A last entry of "q4" also shows that the array is filled to its end, with no empty views
  // behind the words.
  EXPECT_EQ(kTemporalWords.back(), "q4");
  EXPECT_TRUE(is_temporal_word("2027"));
  EXPECT_FALSE(is_temporal_word("March"));
}

TEST(ConflictTokensTest, ReclassifyTokenSet) {
  const std::pair<std::string_view, WordSet> cases[] = {
      {"Tea, COFFEE and tea.", {"tea", "coffee", "and"}},
      {"uses MySQL, not \"mysql\"", {"uses", "mysql", "not"}},
      {"deploys with Next.js", {"deploys", "with", "next.js"}},
      {"-- ... !!", {}},
      {"", {}},
      // No-break space and ideographic space split words.
      {"alpha\xC2\xA0" "beta\xE3\x80\x80gamma", {"alpha", "beta", "gamma"}},
      // Full lower-casing: a final capital sigma becomes the final small sigma.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
      {"\xC3\x89" "COLE \xC3\xA9" "cole", {"\xC3\xA9" "cole"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(reclassify_token_set(text), expected) << text;
  }
  EXPECT_EQ(words_missing_from({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
}

TEST(ConflictTokensTest, LearnedMemberJsonListsKeysInOrder) {
  // The member is given token first, but the keys come out in alphabetical order.
  EXPECT_EQ(learned_member_to_json({"quokkadb", "databases", true}).dump(),
            R"({"category":"databases","is_new":true,"token":"quokkadb"})");
}

TEST(ConflictTokensTest, UncategorisedTokensKeepsMeaningfulWordsWithoutACategory) {
  auto db = VexlorDB::open(":memory:", 8);
  // "go" and "qa" are too short, "using" is a stop word and "skip" is excluded. "Using" stays
  // because the stop list is case-sensitive. "mysql" passes those tests, so its absence from the
  // expected list means that a newly opened database already has a category for it.
  const std::vector<std::string> tokens = {"go",    "using", "Using",   "mysql",
                                           "alpha", "skip",  "beta",    "qa"};
  const WordSet exclude = {"skip"};
  const std::vector<std::string> expected = {"Using", "alpha", "beta"};
  EXPECT_EQ(uncategorised_tokens(tokens, exclude, *db), expected);
  // Inside write the writer is held, so the overload that runs on the given connection has to be
  // used; the other one takes the writer for itself.
  db->write([&](Connection& conn) {
    EXPECT_EQ(uncategorised_tokens(tokens, exclude, *db, conn), expected);
  });
  // A pending member has no category yet; an active one has.
  const SubmittedMember beta[] = {{"beta", 0.9}};
  learn_category_members(*db, "letters", beta);
  EXPECT_EQ(uncategorised_tokens(tokens, exclude, *db), expected);
  // The same member sent again as confirmed by the user becomes active, and only now does "beta"
  // leave the list.
  learn_category_members(*db, "letters", beta, kSourceUserConfirmed);
  EXPECT_EQ(uncategorised_tokens(tokens, exclude, *db),
            (std::vector<std::string>{"Using", "alpha"}));
}

}  // namespace
}  // namespace vexlordb::conflicts
