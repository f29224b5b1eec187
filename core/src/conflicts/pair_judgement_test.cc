#include "conflicts/pair_judgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conflicts/pair_words.h"
#include "conflicts/substitution_store.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {
namespace {

using R = PairRelation;

struct Case {
  std::string a, b;  // the older text, the newer
  std::vector<std::string> entities_a, entities_b;
  R relation;
  std::string label;  // checked when not empty
};

PairVerdict judge(const PairJudge& judge, const Case& c) {
  return judge.judge({c.a, 100, c.entities_a}, {c.b, 200, c.entities_b});
}

// An assistant's facts and changes of mind, written for this test.
TEST(PairJudgementTest, AssistantFacts) {
  const PairJudge j({{"databases", true, {"postgresql", "mysql"}},
                     {"pets", false, {"dog", "cat"}}});
  const Case cases[] = {
      // Paraphrases.
      {"Alice likes coffee.", "Alice enjoys drinking coffee.", {"Alice"}, {"Alice"}, R::kSame, ""},
      {"I love coffee.", "Coffee is my favourite drink.", {}, {}, R::kSame, ""},
      {"The run took twelve minutes.", "The run took 12 minutes.", {}, {}, R::kSame, ""},
      {"My flight leaves at 6 am.", "My flight leaves at 06:00.", {}, {}, R::kSame, ""},
      {"The rent is $950.", "The rent is 950 USD.", {}, {}, R::kSame, ""},
      {"I can't swim.", "I cannot swim.", {}, {}, R::kSame, ""},
      // Negations, also between near-identical texts.
      {"Marco is playing a guitar", "Marco is not playing a guitar", {"Marco"}, {"Marco"},
       R::kOpposite, "negation: {not}"},
      {"I eat meat.", "I never eat meat.", {}, {}, R::kOpposite, "negation: {never}"},
      {"Nobody called today.", "Someone called today.", {}, {}, R::kOpposite, "negation: {nobody}"},
      {"I'm allergic to peanuts.", "I'm not allergic to peanuts.", {}, {}, R::kOpposite, ""},
      // Changed values.
      {"I have two cats.", "I have three cats.", {}, {}, R::kChangedValue, "value: {2} vs {3}"},
      {"The standup is on Monday.", "The standup is on Friday.", {}, {}, R::kChangedValue,
       "value: {monday} vs {friday}"},
      {"The gym closes at 16:15.", "The gym closes at 17:30.", {}, {}, R::kChangedValue,
       "value: {16:15} vs {17:30}"},
      {"My alarm is set for 6 am.", "My alarm is set for 6 pm.", {}, {}, R::kChangedValue,
       "value: {06:00} vs {18:00}"},
      {"I ran five kilometres.", "I ran five miles.", {}, {}, R::kChangedValue,
       "value: {5 km} vs {5 mi}"},
      {"We store orders in PostgreSQL.", "We store orders in MySQL.", {}, {}, R::kChangedValue,
       "category databases: {postgresql} vs {mysql}"},
      // Two things, kept apart: no merge, nothing filed.
      {"Bjorn prefers tea.", "Carol prefers tea.", {"Bjorn"}, {"Carol"}, R::kKeptApart,
       "entities: {bjorn} vs {carol}"},
      {"The Gym in Perth closes at 22:45.", "The Gym in Oslo closes at 17:45.",
       {"Gym", "Perth"}, {"Gym", "Oslo"}, R::kKeptApart, "entities: {perth} vs {oslo}"},
      {"I walk the dog at noon.", "I walk the cat at noon.", {}, {}, R::kKeptApart,
       "category pets: {dog} vs {cat}"},
      // Changes of fact, the newer stating the change.
      {"I live in Paris.", "I moved from Paris to Berlin.", {"Paris"}, {"Paris", "Berlin"},
       R::kChangeOfFact, "change: {moved}"},
      {"My manager is Tom.", "My manager is now Priya, not Tom.", {"Tom"}, {"Priya", "Tom"},
       R::kChangeOfFact, "change: {now}"},
      {"I drink coffee.", "I don't drink coffee anymore.", {}, {}, R::kChangeOfFact,
       "change: {not ... anymore}"},
      {"I live in Paris.", "I no longer live in Paris.", {"Paris"}, {"Paris"}, R::kChangeOfFact,
       "change: {no longer}"},
      {"We use MySQL.", "We switched from MySQL to PostgreSQL.", {}, {}, R::kChangeOfFact,
       "change: {switched}"},
      // Not changes of fact: no replaced value, or an addition.
      {"I was at the gym yesterday.", "I'm now at the gym.", {}, {}, R::kSame, ""},
      {"I like coffee.", "I now also like tea.", {}, {}, R::kDifferent, "addition"},
      // Something else.
      {"I booked a table for dinner.", "My laptop battery is failing.", {}, {}, R::kDifferent, ""},
      {"Ok, sure!", "I'll book the flight to Rome.", {}, {"Rome"}, R::kDifferent, ""},
  };
  for (const Case& c : cases) {
    const PairVerdict v = judge(j, c);
    EXPECT_EQ(pair_relation_name(v.relation), pair_relation_name(c.relation))
        << c.a << " | " << c.b << " (" << v.label << ")";
    if (!c.label.empty()) {
      EXPECT_EQ(v.label, c.label) << c.a << " | " << c.b;
    }
  }
}

TEST(PairJudgementTest, TheNewerTextStatesTheChange) {
  const PairJudge j(std::vector<PairJudge::Category>{});
  const std::vector<std::string> older = {"Paris"}, newer = {"Paris", "Berlin"};
  const PairVerdict b_newer = j.judge({"I live in Paris.", 1, older},
                                      {"I moved from Paris to Berlin.", 2, newer});
  EXPECT_EQ(b_newer.relation, R::kChangeOfFact);
  EXPECT_TRUE(b_newer.change_in_b);
  const PairVerdict a_newer = j.judge({"I moved from Paris to Berlin.", 2, newer},
                                      {"I live in Paris.", 1, older});
  EXPECT_EQ(a_newer.relation, R::kChangeOfFact);
  EXPECT_FALSE(a_newer.change_in_b);
  // Stated first and contradicted later, the cue is no change.
  EXPECT_NE(j.judge({"I moved from Paris to Berlin.", 1, newer}, {"I live in Paris.", 2, older})
                .relation,
            R::kChangeOfFact);
}

TEST(PairJudgementTest, OldValuesAreNotStated) {
  const PairJudge j({{"editors", true, {"vim", "neovim"}}});
  // "from vim" names the old editor: the older text states neovim, the newer vim.
  const PairVerdict v = j.judge({"I switched from vim to neovim.", 1, {}}, {"I use vim.", 2, {}});
  EXPECT_EQ(v.relation, R::kChangedValue);
  EXPECT_EQ(v.label, "category editors: {neovim} vs {vim}");
  EXPECT_EQ(v.category, "editors");
}

TEST(PairJudgementTest, ValuesAreNormalised) {
  const struct {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"twenty-five people, two hundred and five chairs, a dozen eggs", {"25", "205", "12"}},
      {"1,500 or 3.50 or 1.2.3", {"1500", "3.5", "1.2.3"}},
      {"at 6pm, 6 p.m., 7 o'clock, six in the morning, 9 at night", {"18:00", "18:00", "07:00", "06:00", "21:00"}},
      {"at 16:15 or 8:05:30 or 12am or noon", {"16:15", "08:05", "00:00", "12:00"}},
      {"$20, €5, 20k, $2m, USD 7, 10% and 3 per cent", {"20 usd", "5 eur", "20000", "2000000 usd", "7 usd", "10 %", "3 %"}},
      {"5 km, five kilometres, 2 hours, 3 mins", {"5 km", "5 km", "2 h", "3 min"}},
      {"on March 3rd, in May, on Mondays, last Fri, in Q2 2027", {"march", "3", "may", "monday", "friday", "q2", "2027"}},
      {"May I ask? The march was long; sat down.", {}},
      {"today or tomorrow morning, the first and the second", {"today", "tomorrow", "morning", "1", "2"}},
      {"R2D2 and the 1990s", {"1990s"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& v : pair_words::analyse(c.text).values) keys.push_back(v.key);
    EXPECT_EQ(keys, c.values) << c.text;
  }
}

TEST(PairJudgementTest, WordsAndCues) {
  const pair_words::TextWords t = pair_words::analyse("I won't go; Tom isn’t here and can't stay, no longer");
  std::vector<std::string> words;
  for (const auto& w : t.words) words.push_back(w.text);
  EXPECT_EQ(words, (std::vector<std::string>{"i", "will", "not", "go", "tom", "is", "not", "here",
                                             "and", "can", "not", "stay", "no", "longer"}));
  EXPECT_EQ(t.negations, (std::vector<std::string>{"not", "not", "not", "no longer"}));
  EXPECT_EQ(t.cues, std::vector<pair_words::Cue>{pair_words::Cue::kNoLonger});
  EXPECT_TRUE(pair_words::analyse("I like tea as well").addition);
  EXPECT_FALSE(pair_words::analyse("I like tea well brewed").addition);

  // Bytes that are not UTF-8 separate words; nothing fails.
  std::vector<std::string> broken;
  for (const auto& w : pair_words::split_words("caf\xC3 \xFF\xFEok\xE2\x80 12\xF0")) {
    broken.push_back(w.text);
  }
  EXPECT_EQ(broken, (std::vector<std::string>{"caf", "ok", "12"}));
  const PairJudge j(std::vector<PairJudge::Category>{});
  EXPECT_EQ(j.judge({"", 1, {}}, {"\xFF", 2, {}}).relation, PairRelation::kSame);
}

TEST(PairJudgementTest, LoadReadsTheDatabasesCategories) {
  // An encrypted database keeps learned members in keyed form.
  auto db = VexlorDB::open_encrypted(":memory:", 8, std::vector<uint8_t>(32, 7));
  const SubmittedMember pets[] = {{"hamster", 0.9}, {"parrot", 0.9}};
  learn_category_members(*db, "pets", pets, kSourceUserConfirmed);
  const SubmittedMember fruit[] = {{"apple", 0.9}, {"pear", 0.9}};
  learn_category_members(*db, "fruit", fruit, kSourceUserConfirmed);
  db->write([](Connection& c) {
    c.execute("UPDATE substitution_categories SET conflict_mode = 'shared' WHERE name = 'fruit'");
  });
  const SubmittedMember unsure[] = {{"sofa", 0.5}, {"couch", 0.5}};
  learn_category_members(*db, "seats", unsure, kSourceUserConfirmed);

  ConnectionGuard conn = db->reader();
  const PairJudge j = PairJudge::load(*db, *conn);
  auto relation = [&](const char* a, const char* b) { return j.judge({a, 1, {}}, {b, 2, {}}); };
  const PairVerdict seed = relation("We host it on AWS.", "We host it on Azure.");
  EXPECT_EQ(seed.relation, R::kChangedValue);
  EXPECT_EQ(seed.category, "cloud_providers");
  const PairVerdict learned = relation("I feed the hamster.", "I feed the parrot.");
  EXPECT_EQ(learned.relation, R::kChangedValue);
  EXPECT_EQ(learned.category, "pets");
  EXPECT_EQ(relation("I ate an apple.", "I ate a pear.").relation, R::kKeptApart);
  // Members below confidence 0.6 do not count.
  EXPECT_NE(relation("I sat on the sofa.", "I sat on the couch.").category, "seats");
}

}  // namespace
}  // namespace vexlordb::conflicts
