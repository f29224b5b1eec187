/*
 * Pins down three pure functions with literal inputs and expected results: digit parsing, word
 * splitting and the whole-name test. The tests share no state and can run in any order. The table
 * and list loops stream the input into the failure message, since the line number alone would not
 * tell which entry failed.
 */
#include "knowledge/value_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexlordb::text {
namespace {

TEST(ValueWordsTest, DigitsWithSeparators) {
  const struct {
    const char* digits;
    // Expected results with `money` false and true; nullopt means the form must be refused.
    std::optional<double> plain, money;
  } cases[] = {
      {"1500", 1500, 1500},
      {"1,500", 1500, 1500},
      {"1,500,000", 1500000, 1500000},
      {"3.50", 3.5, 3.5},
      {"3,5", 3.5, 3.5},             // a decimal comma
      {"3.000", 3, 3000},            // "." groups thousands in money only
      {"1.000.000", std::nullopt, 1000000},
      {"1,200.50", 1200.5, 1200.5},
      {"1.200,50", 1200.5, 1200.5},
      {"1.2.3", std::nullopt, std::nullopt},
      {"1,2,3", std::nullopt, std::nullopt},
      {"12,3456", std::nullopt, std::nullopt},
      {"1.20,5", std::nullopt, std::nullopt},
  };
  // Doubles are compared exactly, which works because halves such as 3.5 and 1200.5 have exact
  // binary forms. "1.20,5" is refused both ways: the last mark makes "," the decimal, and "20" is
  // then no group of three.
  for (const auto& c : cases) {
    EXPECT_EQ(digits_value(c.digits, false), c.plain) << c.digits;
    EXPECT_EQ(digits_value(c.digits, true), c.money) << c.digits;
  }
}

TEST(ValueWordsTest, SplitMarksWords) {
  // The part of a Word compared here; offset, end, capitalised and percent are left out.
  struct Marks {
    std::string text, currency;
    bool sentence_start, pause_after, lone_capital;
    bool operator==(const Marks&) const = default;
  };
  auto marks = [](std::string_view text) {
    std::vector<Marks> out;
    for (const Word& w : split_words(text)) {
      // Filled by position: the three bools must keep the order of the fields in Marks, as a swap
      // would still compile.
      out.push_back({w.text, w.currency, w.sentence_start, w.pause_after, w.lone_capital});
    }
    return out;
  };
  // The "A" of "A$" is part of the currency, no word; a sentence starts
  // after "." unless an initial or "Mr." stands before it.
  EXPECT_EQ(marks("Pay A$20, not R3,000. Plan B! Mr. X met J. Smith"),
            (std::vector<Marks>{{"pay", "", true, false, false},
                                {"20", "aud", false, true, false},
                                {"not", "", false, false, false},
                                {"3,000", "zar", false, true, false},
                                {"plan", "", true, false, false},
                                {"b", "", false, true, true},
                                {"mr", "", true, true, false},
                                {"x", "", false, false, true},
                                {"met", "", false, false, false},
                                {"j", "", false, true, false},
                                {"smith", "", false, true, false}}));
  // A sign after the number, or before it with one space.
  EXPECT_EQ(marks("20 € and 5$ or $ 3"),
            (std::vector<Marks>{{"20", "eur", true, false, false},
                                {"and", "", false, false, false},
                                {"5", "usd", false, false, false},
                                {"or", "", false, false, false},
                                {"3", "usd", false, true, false}}));
}

TEST(ValueWordsTest, ValueLikeNames) {
  for (const char* name : {"PM", "08", "December", "13764 EUR", "Q2 2027", "R3,000", "3.000 kr",
                           "A$20", "2x", "50 zł"}) {
    EXPECT_TRUE(is_value_like_name(name)) << name;
  }
  // One word that is no value fails the whole name, as "corp" does in "3M Corp"; an empty name
  // fails for having no word.
  for (const char* name : {"Paris", "R2D2", "R2-D2", "A4", "Plan B", "Twice", "", "3M Corp"}) {
    EXPECT_FALSE(is_value_like_name(name)) << name;
  }
}

}  // namespace
}  // namespace vexlordb::text
