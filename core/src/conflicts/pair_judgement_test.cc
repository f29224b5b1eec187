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

// An assistant's facts about the user and about others, written for this
// test: each verdict, and whether another value contradicts.
TEST(PairJudgementTest, AssistantFacts) {
  const PairJudge j({{"databases", true, {"postgresql", "mysql"}},
                     {"pets", false, {"dog", "cat"}}});
  constexpr bool kOne = true, kSeveral = false;
  const struct {
    std::string a, b;  // the older text, the newer
    R relation;
    bool one_value = false;  // checked for kChangedValue
    std::string label;       // checked when not empty
  } cases[] = {
      // The same, by rule and by word relations.
      {"The run took twelve minutes.", "The run took 12 minutes.", R::kSame},
      {"My flight leaves at 6 am.", "My flight leaves at 06:00.", R::kSame},
      {"The rent is $950.", "The rent is 950 USD.", R::kSame},
      {"I can't swim.", "I cannot swim.", R::kSame},
      {"I'm afraid of spiders.", "I'm scared of spiders.", R::kSame},
      {"Ben plays the guitar.", "Ben plays an instrument.", R::kSame},
      {"Mia is dicing onions.", "Mia is cutting onions.", R::kSame},
      {"I started a new running plan.", "I started a new running plan with three sessions a week.",
       R::kSame},
      {"I was at the gym yesterday.", "I'm now at the gym.", R::kSame},
      // Opposites: a negation where it stands, or antonyms in one place.
      {"I am allergic to penicillin.", "I'm not allergic to penicillin.", R::kOpposite},
      {"I'm allergic to penicillin.",
       "I'm not allergic to penicillin; the rash was from something else.", R::kOpposite},
      {"Grace's mother can walk without help.", "Grace's mother can't walk without help.",
       R::kOpposite, false, "negation: can walk without help {help}"},
      {"Nobody called today.", "Someone called today.", R::kOpposite},
      {"Lucia's flat has a balcony.", "Lucia's flat has no balcony.", R::kOpposite},
      {"My son is older than my daughter.", "My son is younger than my daughter.", R::kOpposite},
      {"The water in the pool is hot.", "The water in the pool is cold.", R::kOpposite},
      {"I switch the heating on at night.", "I switch the heating off at night.", R::kOpposite},
      {"Sam is an introvert.", "Sam is an extrovert.", R::kOpposite},
      {"Kim is taller than her brother.", "Kim is shorter than her brother.", R::kOpposite},
      // A negation of what one text adds is no denial of the other.
      {"I love my job.", "I love my job, not my commute.", R::kSame},
      // Another value, in a statement that holds one.
      {"I have two brothers.", "I have three brothers.", R::kChangedValue, kOne,
       "value: number of brothers {2} vs {3}"},
      {"My gym membership costs 40 euros a month.", "My gym membership costs 65 euros a month.",
       R::kChangeOfFact, false, "change: price of gym membership {40 eur} -> {65 eur}"},
      {"The standup is on Monday.", "The standup is on Friday.", R::kChangeOfFact},
      // When the alarm goes off is a wake time, which changes.
      {"My alarm is set for 6 am.", "My alarm is set for 6 pm.", R::kChangeOfFact, false,
       "change: wake time {06:00} -> {18:00}"},
      {"My favourite colour is blue.", "My favourite colour is green.", R::kChangedValue, kOne},
      {"I prefer tea in the morning.", "I prefer coffee in the morning.", R::kChangedValue, kOne},
      // Two choices, each between two drinks: both may hold.
      {"Kim prefers tea over coffee.", "Kim prefers tea over cocoa.", R::kDifferent, false,
       "other choices: preference between coffee and tea and preference between cocoa and tea"},
      {"My sofa is green.", "My sofa is mustard yellow.", R::kChangedValue, kOne},
      {"My GP is Dr Osei.", "My GP is Dr Lindgren.", R::kChangeOfFact},
      {"Bob lives in Paris.", "Bob lives in Berlin.", R::kChangeOfFact},
      {"Ann was born in Oslo.", "Ann was born in Rome.", R::kChangedValue, kOne},
      {"I'm the eldest of three kids.", "I'm the youngest of three kids.", R::kChangedValue, kOne},
      {"We store orders in PostgreSQL.", "We store orders in MySQL.", R::kChangedValue, kOne,
       "category databases: {postgresql} vs {mysql}"},
      // Another value, in a statement that holds several (read as such:
      // nothing, by the readings).
      {"I like tea.", "I like coffee.", R::kChangedValue, kSeveral},
      {"I speak French.", "I speak German.", R::kDifferent, false,
       "several values: language {french} and {german}"},
      {"Marta is allergic to cats.", "Marta is allergic to dogs.", R::kDifferent},
      {"Marta is allergic to cats.", "Marta is allergic to dust mites.", R::kDifferent},
      {"I am tired.", "I am hungry.", R::kChangedValue, kSeveral},
      {"I had lunch with Ana on Monday.", "I had lunch with Ana on Friday.", R::kChangedValue,
       kSeveral},
      // One hour on two days of the week: two occasions.
      {"The clinic closes at 21:15 on Wednesdays.", "The clinic closes at 21:15 on Fridays.",
       R::kChangedValue, kSeveral},
      {"The clinic closes at 21:15 every Wednesday.", "The clinic closes at 21:15 every Friday.",
       R::kChangedValue, kSeveral},
      {"I walk the dog at noon.", "I walk the cat at noon.", R::kChangedValue, kSeveral,
       "category pets: {dog} vs {cat}"},
      {"I like coffee.", "I now also like tea.", R::kChangedValue, kSeveral},
      // The same statement about another subject.
      {"Bjorn prefers tea.", "Carol prefers tea.", R::kKeptApart},
      {"The gym in Perth closes at 22:45.", "The gym in Oslo closes at 22:45.", R::kKeptApart},
      {"My older brother lives in Rome.", "My younger brother lives in Paris.", R::kKeptApart},
      {"Noor is my older child.", "Noor is my younger child.", R::kOpposite},
      // The speaker and a named person may be one: the readings cannot
      // tell, and decide nothing.
      {"I am vegetarian.", "Ava is vegetarian.", R::kDifferent},
      // Something else.
      {"The dog chased the cat.", "The cat chased the dog.", R::kDifferent, false, "roles"},
      // One choice between two, made the other way: another value of what
      // holds one.
      {"Bram prefers dogs to cats.", "Bram prefers cats to dogs.", R::kChangedValue, kOne},
      {"[m53107] So how should I do this?", "[m53108] It is up to you.", R::kDifferent, false,
       "nothing stated"},
      {"Where do I live?", "I live in Paris.", R::kDifferent, false, "question and statement"},
      {"I'm vegetarian.", "I don't eat meat.", R::kSame},
      {"I booked a table for dinner.", "My laptop battery is failing.", R::kDifferent},
      // Changes of fact, the newer stating the change.
      {"I live in Paris.", "I moved from Paris to Berlin.", R::kChangeOfFact, false,
       "change: home {paris} -> {berlin}"},
      {"I live in Lisbon with my two cats.", "I moved from Lisbon to Oslo last month.",
       R::kChangeOfFact},
      {"I live in Lisbon.", "I live in Oslo now.", R::kChangeOfFact, false,
       "change: home {lisbon} -> {oslo}"},
      {"My manager is Tom.", "My new manager is Priya.", R::kChangeOfFact, false,
       "change: manager {tom} -> {priya}"},
      {"My manager is Tom.", "Priya replaced Tom as my manager.", R::kChangeOfFact},
      {"My manager is Tom.", "My manager is now Priya, not Tom.", R::kChangeOfFact},
      {"My phone number is 555-0101.", "My new phone number is 555-0199.", R::kChangeOfFact},
      {"I drive a Honda.", "I sold my Honda and bought a Tesla.", R::kChangeOfFact},
      {"I drink soy milk.", "I don't drink soy milk anymore.", R::kChangeOfFact},
      {"I live in Paris.", "I no longer live in Paris.", R::kChangeOfFact, false,
       "change: home {paris} -> {not paris}"},
      {"I work at Globex as a data analyst.", "I now work at Initech, not at Globex anymore.",
       R::kChangeOfFact},
      {"We use MySQL.", "We switched from MySQL to PostgreSQL.", R::kChangeOfFact},
      {"I work from home on Mondays and Fridays.", "I now work from home only on Fridays.",
       R::kChangeOfFact},
      // A past event is no fact that changes.
      {"I visited Lisbon in May.", "I moved from Lisbon to Oslo.", R::kChangedValue, kSeveral},
  };
  for (const auto& c : cases) {
    const PairVerdict v = j.judge({c.a, 100, {}}, {c.b, 200, {}});
    EXPECT_EQ(pair_relation_name(v.relation), pair_relation_name(c.relation))
        << c.a << " | " << c.b << " (" << v.label << ")";
    if (c.relation == R::kChangedValue) {
      EXPECT_EQ(v.one_value, c.one_value) << c.a << " | " << c.b;
      EXPECT_EQ(v.contradicts(), c.one_value) << c.a << " | " << c.b;
    }
    if (!c.label.empty()) {
      EXPECT_EQ(v.label, c.label) << c.a << " | " << c.b;
    }
  }
}

// Statements worded apart, compared by what they say (subject, attribute,
// value, polarity), whatever words they share and however far their
// vectors are: each verdict and each kind of subject. Written for this
// test.
TEST(PairJudgementTest, ReadingsDecideWhateverTheWording) {
  const PairJudge j(std::vector<PairJudge::Category>{});
  const struct {
    std::string a, b;  // the older text, the newer
    R relation;
    bool one_value = false;   // checked for kChangedValue
    bool correction = false;  // checked for kChangeOfFact
  } cases[] = {
      // One fact, in other words.
      {"I live in Leeds.", "We live in Leeds.", R::kSame},
      {"My hourly rate is $80.", "I charge eighty dollars an hour.", R::kSame},
      {"Our dentist is Dr Adeyemi.", "Dr Adeyemi is the dentist we go to.", R::kSame},
      {"Priya's birthday is June 9.", "Priya was born on the 9th of June.", R::kSame},
      // Another subject: a relative, a named person's relative, a pet.
      {"I live in Leeds.", "My brother lives in Hull.", R::kKeptApart},
      {"I'm allergic to latex.", "My daughter isn't allergic to latex.", R::kKeptApart},
      {"Tariq drinks green tea.", "Tariq's sister Hana drinks black tea.", R::kKeptApart},
      {"I'm 41.", "My dog Biscuit is 6.", R::kKeptApart},
      // The opposite: a denial, antonyms.
      {"I can swim.", "I never learned to swim.", R::kOpposite},
      {"I'm allergic to latex.", "I'm not allergic to latex.", R::kOpposite},
      {"Sana is left-handed.", "Sana writes with her right hand.", R::kOpposite},
      // Another value of what holds one and does not change by itself, or
      // of a health fact: open, even when told as a correction or a change.
      {"My eyes are green.", "I've got brown eyes.", R::kChangedValue, true},
      {"I was born in Cork.", "I was born in Galway.", R::kChangedValue, true},
      {"I'm a vegetarian.", "I'm pescatarian now.", R::kChangedValue, true},
      {"My blood type is B negative.", "Turns out my blood type is AB positive.",
       R::kChangedValue, true},
      // Another value of what holds several: nothing.
      {"I speak Welsh.", "I speak Italian.", R::kDifferent},
      // A change, with or without a cue word; a correction of what changes
      // over time or of what does not.
      {"I live in Leeds.", "Finally moved into our new place in York.", R::kChangeOfFact},
      {"I live in Leeds.", "I live in York.", R::kChangeOfFact},
      {"I work at Initech.", "Started at Hooli on Monday.", R::kChangeOfFact},
      {"I'm 41.", "Just turned 42!", R::kChangeOfFact},
      {"My dog Biscuit is 6.", "My dog Biscuit turned seven today.", R::kChangeOfFact},
      {"My rent is £900 a month.", "I pay £975 a month in rent now.", R::kChangeOfFact},
      {"Our book club meets on Wednesday.",
       "Correction: the book club meets on Thursday, not Wednesday.", R::kChangeOfFact, false,
       true},
      {"Priya's birthday is June 9.", "Oops, Priya's birthday is June 10, not June 9.",
       R::kChangeOfFact, false, true},
      {"I was born in Cork.", "Actually I was born in Galway.", R::kChangeOfFact, false, true},
  };
  for (const auto& c : cases) {
    const PairVerdict v = j.judge({c.a, 100, {}}, {c.b, 200, {}});
    EXPECT_TRUE(v.by_readings) << c.a << " | " << c.b << " (" << v.label << ")";
    EXPECT_EQ(pair_relation_name(v.relation), pair_relation_name(c.relation))
        << c.a << " | " << c.b << " (" << v.label << ")";
    if (c.relation == R::kChangedValue) {
      EXPECT_EQ(v.one_value, c.one_value) << c.b;
    }
    if (c.relation == R::kChangeOfFact) {
      EXPECT_EQ(v.correction, c.correction) << c.b;
      EXPECT_TRUE(v.change_in_b) << c.b;
    }
    EXPECT_EQ(v.contradicts(), !v.statements.empty()) << c.b;
    // Either order gives one verdict: the newer is the one created later.
    const PairVerdict swapped = j.judge({c.b, 200, {}}, {c.a, 100, {}});
    EXPECT_EQ(swapped.relation, v.relation) << c.b;
    EXPECT_EQ(swapped.statements, v.statements) << c.b;
  }
  // Two speakers' "I" are two subjects; one speaker's, one.
  const PairVerdict two = j.judge({"I live in Leeds.", 100, {}, "alice"},
                                  {"I live in York.", 200, {}, "bob"});
  EXPECT_EQ(two.relation, R::kKeptApart) << two.label;
  const PairVerdict one = j.judge({"I live in Leeds.", 100, {}, "alice"},
                                  {"I live in York.", 200, {}, "alice"});
  EXPECT_EQ(one.relation, R::kChangeOfFact) << one.label;
  // The same fact is the same to same_fact, with no vector at all.
  EXPECT_TRUE(j.same_fact(j.prepare({"My hourly rate is $80.", 1, {}}),
                          j.prepare({"I charge eighty dollars an hour.", 2, {}})));
  EXPECT_FALSE(j.same_fact(j.prepare({"I live in Leeds.", 1, {}}),
                           j.prepare({"I live in York.", 2, {}})));
}

// Texts worded apart are the same only when their vectors say so and no
// value, name, negation or antonym sets them apart.
TEST(PairJudgementTest, RestatedInOtherWords) {
  const PairJudge j(std::vector<PairJudge::Category>{});
  const double high = kRestatedSimilarity + 0.05, low = kRestatedSimilarity - 0.1;
  auto relation = [&](const char* a, const char* b, double sim) {
    return j.judge({a, 1, {}}, {b, 2, {}}, sim).relation;
  };
  EXPECT_EQ(relation("I'm scared of flying.", "Being on a plane makes me really anxious.", high),
            R::kSame);
  EXPECT_EQ(relation("I'm scared of flying.", "Being on a plane makes me really anxious.", low),
            R::kDifferent);
  EXPECT_EQ(relation("I'm scared of flying.", "Being on a plane never makes me anxious.", high),
            R::kDifferent);
  EXPECT_EQ(relation("My commute takes forty minutes by bus.",
                     "It's a 40-minute bus ride from my place to work.", high),
            R::kSame);
  EXPECT_EQ(relation("My commute takes forty minutes by bus.",
                     "It's a 50-minute bus ride from my place to work.", high),
            R::kDifferent);
  // Without a similarity nothing worded apart is the same.
  EXPECT_EQ(j.judge({"I'm scared of flying.", 1, {}},
                    {"Being on a plane makes me really anxious.", 2, {}})
                .relation,
            R::kDifferent);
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
  // Stated first and contradicted later: the later statement is the current
  // one (a move back), as the readings say.
  const PairVerdict back =
      j.judge({"I moved from Paris to Berlin.", 1, newer}, {"I live in Paris.", 2, older});
  EXPECT_EQ(back.relation, R::kChangeOfFact);
  EXPECT_TRUE(back.change_in_b);
}

TEST(PairJudgementTest, OldValuesAreNotStated) {
  const PairJudge j({{"editors", true, {"vim", "neovim"}}});
  // "from vim" names the old editor: the older text states neovim, the newer vim.
  // Never the same thing, though both name vim.
  const PairVerdict v = j.judge({"I switched from vim to neovim.", 1, {}}, {"I use vim.", 2, {}});
  EXPECT_NE(v.relation, R::kSame);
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
  EXPECT_EQ(j.judge({"", 1, {}}, {"\xFF", 2, {}}).relation, PairRelation::kDifferent);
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
  // Members of a category that is not exclusive: another value, of a
  // statement that may hold several.
  const PairVerdict shared = relation("I ate an apple.", "I ate a pear.");
  EXPECT_EQ(shared.relation, R::kChangedValue);
  EXPECT_EQ(shared.category, "fruit");
  EXPECT_FALSE(shared.contradicts());
  // Members below confidence 0.6 do not count.
  EXPECT_NE(relation("I sat on the sofa.", "I sat on the couch.").category, "seats");
}

}  // namespace
}  // namespace vexlordb::conflicts
