#include "conflicts/pair_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlordb::conflicts::pair_words {
namespace {

using K = ValueKind;

struct Value {
  std::string key;
  K kind;
  bool operator==(const Value&) const = default;
};

void PrintTo(const Value& v, std::ostream* os) {
  *os << "{" << v.key << ", " << static_cast<int>(v.kind) << "}";
}

struct Case {
  const char* text;
  std::vector<Value> values;
};

std::vector<Value> values_of(const char* text) {
  std::vector<Value> out;
  for (const Item& it : analyse(text).values) out.push_back({it.key, it.kind});
  return out;
}

void expect_values(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(values_of(c.text), c.values) << c.text;
}

TEST(PairWordsTest, MonthsInLowerCaseWhereTheyStandAsMonths) {
  expect_values({
      {"the review is in march", {{"march", K::kMonth}}},
      {"the review is in may", {{"may", K::kMonth}}},
      {"payment is due march", {{"march", K::kMonth}}},
      {"closed since may, open until march", {{"may", K::kMonth}, {"march", K::kMonth}}},
      {"from march to may", {{"march", K::kMonth}, {"may", K::kMonth}}},
      {"by dec, before jan, after sept", {{"december", K::kMonth}, {"january", K::kMonth},
                                          {"september", K::kMonth}}},
      {"early march or mid-may or late may", {{"march", K::kMonth}, {"may", K::kMonth},
                                              {"may", K::kMonth}}},
      {"next may, we fly; the move is this march.", {{"may", K::kMonth}, {"march", K::kMonth}}},
      {"it moved to march", {{"march", K::kMonth}}},
      {"3rd march", {{"3", K::kDay}, {"march", K::kMonth}}},
      {"march 3", {{"march", K::kMonth}, {"3", K::kDay}}},
      {"on the 3rd of march", {{"3", K::kDay}, {"march", K::kMonth}}},
      {"march 2027", {{"march", K::kMonth}, {"2027", K::kYear}}},
      {"May 3rd, 2027", {{"may", K::kMonth}, {"3", K::kDay}, {"2027", K::kYear}}},
      // Capitalised inside its sentence, as always.
      {"We met in March. The May deadline holds.", {{"march", K::kMonth}, {"may", K::kMonth}}},
      // Ordinary words.
      {"I may go.", {}},
      {"we march on", {}},
      {"May I ask? Thanks. May I?", {}},
      {"This may be true, and the next may be harder.", {}},
      {"They plan to march on Friday.", {{"friday", K::kWeekday}}},
      {"we march 20 km", {{"20 km", K::kAmount}}},
      {"the march was long; we sat down", {}},
  });
}

TEST(PairWordsTest, AmountsInAnyCurrency) {
  expect_values({
      // One amount written each way reads alike.
      {"$20, 20 USD, 20 dollars, 20$, $ 20, US$20", {{"20 usd", K::kAmount}, {"20 usd", K::kAmount},
                                                     {"20 usd", K::kAmount}, {"20 usd", K::kAmount},
                                                     {"20 usd", K::kAmount}, {"20 usd", K::kAmount}}},
      {"R3,000 or R4,500 a month", {{"3000 zar", K::kAmount}, {"4500 zar", K::kAmount}}},
      {"R49.99, R1.200,50, R3k, 3000 rand, ZAR 3,000",
       {{"49.99 zar", K::kAmount}, {"1200.5 zar", K::kAmount}, {"3000 zar", K::kAmount},
        {"3000 zar", K::kAmount}, {"3000 zar", K::kAmount}}},
      {"CHF 40, 40 CHF, Fr. 40, 40 francs", {{"40 chf", K::kAmount}, {"40 chf", K::kAmount},
                                             {"40 chf", K::kAmount}, {"40 chf", K::kAmount}}},
      {"3.000 kr, kr 3.000, 3000 kronor", {{"3000 kr", K::kAmount}, {"3000 kr", K::kAmount},
                                           {"3000 kr", K::kAmount}}},
      {"€1.200,50 or 1.200,50 € or 1,200.50 EUR or EUR 1.200",
       {{"1200.5 eur", K::kAmount}, {"1200.5 eur", K::kAmount}, {"1200.5 eur", K::kAmount},
        {"1200 eur", K::kAmount}}},
      {"₹500, Rs 500, Rs. 500, Rs500, 500 rupees", {{"500 inr", K::kAmount}, {"500 inr", K::kAmount},
                                                   {"500 inr", K::kAmount}, {"500 inr", K::kAmount},
                                                   {"500 inr", K::kAmount}}},
      {"₩5000, ₽300, 50 zł, 5 quid, £5", {{"5000 krw", K::kAmount}, {"300 rub", K::kAmount},
                                         {"50 pln", K::kAmount}, {"5 gbp", K::kAmount},
                                         {"5 gbp", K::kAmount}}},
      {"R$ 1.200,00, A$20, NZ$15, C$20", {{"1200 brl", K::kAmount}, {"20 aud", K::kAmount},
                                          {"15 nzd", K::kAmount}, {"20 cad", K::kAmount}}},
      // Not currencies.
      {"R2-D2 prints on A4 paper in Q3", {{"q3", K::kQuarter}}},
      {"take the R500 at 3,5 km", {{"3.5 km", K::kAmount}}},
  });
}

TEST(PairWordsTest, CountsAndKinds) {
  expect_values({
      {"twice a day, two times a day, 2x a day", {{"2", K::kNumber}, {"2", K::kNumber},
                                                  {"2", K::kNumber}}},
      {"once or thrice or 3 times", {{"1", K::kNumber}, {"3", K::kNumber}, {"3", K::kNumber}}},
      {"at 6 pm or noon, 10% or 3 per cent", {{"18:00", K::kTime}, {"12:00", K::kTime},
                                              {"10 %", K::kPercent}, {"3 %", K::kPercent}}},
      {"tomorrow morning on Monday in Q2 2027", {{"tomorrow", K::kDayPart}, {"morning", K::kDayPart},
                                                 {"monday", K::kWeekday}, {"q2", K::kQuarter},
                                                 {"2027", K::kYear}}},
      {"since 2019 we seated 2000 people", {{"2019", K::kYear}, {"2000", K::kNumber}}},
      {"the 1990s, version 1.2.3", {{"1990s", K::kLiteral}, {"1.2.3", K::kLiteral}}},
  });
}

TEST(PairWordsTest, LoneCapitalLettersInsideASentence) {
  expect_values({
      {"My blood type is A positive.", {{"a", K::kLetter}}},
      {"Mine is O positive and his is type B; we chose Plan C.", {{"o", K::kLetter},
                                                                   {"b", K::kLetter},
                                                                   {"c", K::kLetter}}},
      {"I got a B. Then we left.", {{"b", K::kLetter}}},
      // First in its sentence, "I", joined to a neighbour, or an initial.
      {"A dog barked. B is next. I think so.", {}},
      {"a T-shirt from AT&T for A/B tests in the U.S. today", {{"today", K::kDayPart}}},
      {"written by J. R. R. Tolkien", {}},
  });
}

TEST(PairWordsTest, NegationsWhereTheyStand) {
  const TextWords t = analyse("I won't go; Tom isn't here, no longer, and walks without help");
  EXPECT_EQ(t.negations, (std::vector<std::string>{"not", "not", "no longer", "without"}));
  ASSERT_EQ(t.negation_spans.size(), t.negations.size());
  std::vector<std::string> words;
  for (const Span& s : t.negation_spans) {
    std::string w;
    for (size_t i = s.first; i < s.last; ++i) w += (w.empty() ? "" : " ") + t.words[i].text;
    words.push_back(w);
  }
  EXPECT_EQ(words, t.negations);
  EXPECT_EQ(t.negation_spans[0].first, 2u);  // "i will not"
  EXPECT_EQ(t.negation_spans[3].first, 12u);
}

}  // namespace
}  // namespace vexlordb::conflicts::pair_words
