/*
 * Pins down how segment_into_atomic_facts cuts text into facts. A table of cases covers sentence
 * ends, packing by bytes, the minimum length and the limits, and a separate test covers text
 * holding more facts than the limit allows. The expected facts are written out or built from the
 * same sentences as the input, so a failure shows which join or cut changed.
 */
#include "memories/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace vexlordb::memories::split {
namespace {

using Facts = std::vector<std::string>;

// A sentence of exactly `bytes` bytes ending in '.', tagged so sentences differ.
std::string sentence_of(size_t bytes, char tag) {
  std::string s = str_cat("Sentence ", tag, " ");
  // The prefix takes 11 bytes and the full stop one, so `bytes` must be at least 12 or the
  // unsigned subtraction wraps. For 100 bytes, 88 fillers are added.
  s.append(bytes - s.size() - 1, 'x');
  s.push_back('.');
  return s;
}

struct Case {
  const char* name;
  std::string text;
  size_t max_chars;
  size_t max_facts;
  Facts want;
};

TEST(SegmentIntoAtomicFactsTest, Cases) {
  // Joined by one space the two take 34 + 1 + 36 = 71 bytes, which is why a budget of 70 splits
  // them and 71 does not.
  const std::string a = "The first sentence is long enough.";   // 34 bytes
  const std::string b = "The second sentence is long as well.";  // 36 bytes
  const Case cases[] = {
      {"empty", "", 120, 60, {}},
      {"only white space", " \t\n\u3000\u00a0\r\n", 120, 60, {}},
      {"joined within the byte budget", a + " " + b, 120, 60, {a + " " + b}},
      {"split when the join would exceed it", a + " " + b, 70, 60, {a, b}},
      {"join fits exactly", a + " " + b, 71, 60, {a + " " + b}},
      // The decimal point does not end the first sentence: exactly two
      // sentences, which do not fit together in 40 bytes.
      {"decimal point", "The price rose to 3.5 dollars today. It fell back again after that.",
       40, 60, {"The price rose to 3.5 dollars today.", "It fell back again after that."}},
      {"inner dots of an ellipsis and a dot before a letter",
       "He paused...then named the file v1.2.txt after all! Then we moved on to lunch.", 30,
       60, {"He paused...then named the file v1.2.txt after all!", "Then we moved on to lunch."}},
      {"question, exclamation and Unicode white space end a sentence",
       "Is this the first question here?\u3000Yes it is, said the operator!\u00a0Final words "
       "are spoken here.",
       10, 60,
       {"Is this the first question here?", "Yes it is, said the operator!",
        "Final words are spoken here."}},
      {"a line feed ends a sentence without punctuation",
       "  first line without a period here\nsecond line without a period\n", 40, 60,
       {"first line without a period here", "second line without a period"}},
      {"sentence longer than max_chars stays whole", sentence_of(300, 'a'), 120, 60,
       {sentence_of(300, 'a')}},
      {"three 100-byte sentences in 280 bytes",
       sentence_of(100, 'a') + " " + sentence_of(100, 'b') + " " + sentence_of(100, 'c'), 280,
       40, {sentence_of(100, 'a') + " " + sentence_of(100, 'b'), sentence_of(100, 'c')}},
      // 23 characters is dropped, 24 kept; packing is by bytes but the
      // minimum is by characters (each "é" is two bytes).
      {"minimum length in characters",
       "abcdefghijklmnopqrstuvw\néééééééééééééééééééééééé\nééééééééééééééééééééééé", 10,
       60, {"éééééééééééééééééééééééé"}},
      {"max_facts 0", a + "\n" + b, 10, 0, {}},
      {"no trailing punctuation", "a final fragment without any period", 120, 60,
       {"a final fragment without any period"}},
  };
  for (const Case& c : cases) {
    // The case name goes into the failure message, and a failed case does not stop the ones after
    // it.
    EXPECT_EQ(segment_into_atomic_facts(c.text, c.max_chars, c.max_facts), c.want) << c.name;
  }
}

TEST(SegmentIntoAtomicFactsTest, OverflowIsAppendedToTheLastKeptFact) {
  std::string text;
  Facts each;
  for (int i = 0; i < 45; ++i) {
    // Each sentence has at least 34 characters, above the minimum of 24, so none is dropped and
    // the count stays 45.
    each.push_back(str_cat("This is fact number ", i, " of the list."));
    text += each.back() + "\n";
  }
  // max_chars 10 keeps every sentence a fact of its own.
  const Facts facts = segment_into_atomic_facts(text, 10, 40);
  // Stops the test here on a wrong size, because the lines below index up to 39.
  ASSERT_EQ(facts.size(), 40u);
  EXPECT_EQ(facts[38], each[38]);
  std::string last = each[39];
  // Facts 40 to 44 are joined to fact 39 with single spaces, so text past the limit is kept rather
  // than cut off.
  for (int i = 40; i < 45; ++i) last += " " + each[i];
  EXPECT_EQ(facts[39], last);

  // With the limit equal to the number of sentences nothing is merged.
  EXPECT_EQ(segment_into_atomic_facts(text, 10, 45).size(), 45u);
}

}  // namespace
}  // namespace vexlordb::memories::split
