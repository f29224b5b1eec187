#include "knowledge/statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "knowledge/statement_tables.h"

namespace vexlordb::statements {
namespace {

// subject key, attribute, value key, negated
using Brief = std::tuple<std::string, std::string, std::string, bool>;

struct Case {
  const char* text;
  std::vector<Brief> readings;
};

std::vector<Brief> brief(std::string_view text) {
  std::vector<Brief> out;
  for (const Reading& r : read_statements(text).readings) {
    out.emplace_back(subject_key(r.subject), r.attribute, r.value.key, r.negated);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void expect_readings(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    std::vector<Brief> want = c.readings;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(brief(c.text), want) << c.text;
  }
}

const Brief S(const char* attribute, const char* value, bool negated = false) {
  return {"", attribute, value, negated};
}

TEST(StatementsTest, EachAttributeFamilyByItsPhrasings) {
  expect_readings({
      // Home, said every way round.
      {"I live in Bristol.", {S("home", "bristol")}},
      {"Home is Lisbon these days.", {S("home", "lisbon")}},
      {"These days I call Bath home.", {S("home", "bath")}},
      {"We're based in Utrecht.", {S("home", "utrecht")}},
      {"Got the keys to our new place in Ghent!", {S("home", "ghent")}},
      {"We bought a house in Malmo last spring.", {S("home", "malmo")}},
      // Work and study.
      {"I'm employed by Siemens.", {S("workplace", "siemens")}},
      {"I work as a nurse at St Mary's.", {S("job", "nurse"), S("workplace", "st mary")}},
      {"I'm a nurse at St Mary's.", {S("job", "nurse"), S("workplace", "st mary")}},
      {"Joined Stripe in May.", {S("workplace", "stripe")}},
      {"I'm retired.", {S("job", "retired")}},
      {"I study at Trinity.", {S("place of study", "trinity")}},
      {"My major is chemistry.", {S("field of study", "chemistry")}},
      // Partner, manager, name.
      {"I'm dating Priyanka.", {S("partner", "priyanka")}},
      {"Marco is my husband.", {S("partner", "marco")}},
      {"My girlfriend is Aoife.", {S("partner", "aoife")}},
      {"My boss is Dana.", {S("manager", "dana")}},
      {"My name is Tariq.", {S("name", "tariq")}},
      // Age and birthday.
      {"I am 33 years old.", {S("age", "33")}},
      {"My birthday's on 2 May.", {S("birthday", "05-02")}},
      {"I was born in 1990.", {S("birthday", "1990")}},
      // Contact details.
      {"My email address is Kim.Lee@Example.com.", {S("email", "kim.lee@example.com")}},
      {"Call me on +44 7700 900123.", {S("phone number", "+447700900123")}},
      {"My address is 221B Baker Street, London.", {S("address", "221b baker street london")}},
      // Services used.
      {"My GP is Dr Okafor.", {S("doctor", "dr okafor")}},
      {"The dentist I go to is Dr Aziz.", {S("dentist", "dr aziz")}},
      {"Our bank is Monzo.", {S("bank", "monzo")}},
      {"My hairdresser is Sofia.", {S("hairdresser", "sofia")}},
      // Health.
      {"I'm pescatarian.", {S("diet", "pescatarian")}},
      {"I'm on a keto diet.", {S("diet", "keto")}},
      {"I have a nut allergy.", {S("allergy", "nut")}},
      {"I'm allergic to cats and dust.", {S("allergy", "cat"), S("allergy", "dust")}},
      {"I'm on statins.", {S("medication", "statin")}},
      {"I was diagnosed with diabetes last year.", {S("condition", "diabetes")}},
      {"I'm lactose intolerant.", {S("intolerance", "lactose")}},
      {"I'm O negative.", {}},  // the blood type is said by its noun
      {"My blood group is AB+.", {S("blood type", "ab+")}},
      // The body.
      {"I'm a lefty.", {S("handedness", "left")}},
      {"I've got blue eyes.", {S("eye colour", "blue")}},
      {"My hair is grey now.", {S("hair colour", "grey")}},
      // Favourites.
      {"My favourite film is Alien.", {S("favourite film", "alien")}},
      {"My favourite movie is Heat.", {S("favourite film", "heat")}},
      {"Sage is my favourite colour.", {S("favourite colour", "sage")}},
      {"I'd pick tea over any other drink.", {S("favourite drink", "tea")}},
      // Things owned.
      {"I drive a Toyota Corolla.", {S("car", "toyota corolla")}},
      {"My phone's an iPhone 13.", {S("phone", "iphone 13")}},
      {"My laptop is a ThinkPad X1.", {S("laptop", "thinkpad x1")}},
      {"I bought a Tesla.", {S("car", "tesla")}},
      // Money.
      {"My rent is 1050 pounds a month.", {S("rent", "1050 gbp")}},
      {"Our mortgage is €1.200 a month.", {S("mortgage", "1200 eur")}},
      {"I earn $85,000 a year.", {S("salary", "85000 usd")}},
      {"My day rate is 400 euros.", {S("day rate", "400 eur")}},
      {"I make twenty dollars an hour.", {S("hourly rate", "20 usd")}},
      {"Netflix costs me £10.99 a month.", {S("price of netflix", "10.99 gbp")}},
      // Named events: their day and time, not a shop's hours.
      {"The team meeting is every Monday at 10am.",
       {S("day of team meeting", "monday"), S("time of team meeting", "10:00")}},
      {"Standup is at 9:15.", {S("time of standup", "09:15")}},
      {"My dentist appointment is on March 12.", {S("date of dentist appointment", "03-12")}},
      {"The bakery opens at 7 on Sundays.", {}},
      {"The gym closes at 22:00 on Fridays.", {}},
      // Languages, teams, pastimes, pets, children, abilities, drinks.
      {"I'm fluent in Greek and Turkish.", {S("language", "greek"), S("language", "turkish")}},
      {"I support Arsenal.", {S("team", "arsenal")}},
      {"I'm a huge Packers fan.", {S("team", "packers")}},
      {"I play the cello.", {S("instrument", "cello")}},
      {"I play tennis.", {S("hobby", "tennis")}},
      {"I go climbing on weekends.", {S("hobby", "climbing")}},
      {"We've got a rabbit called Nibbles.", {S("pet", "rabbit")}},
      {"We have three children.", {S("number of children", "3")}},
      {"I don't have kids.", {S("number of children", "0")}},
      {"I have a daughter named Zoe.", {S("child", "zoe")}},
      {"I can speak Welsh.", {S("language", "welsh")}},
      {"I can't drive.", {S("can drive", "", true)}},
      {"I drink oat milk.", {S("drink", "oat milk")}},
      // The same facts said another way.
      {"Cardiff is where I call home.", {S("home", "cardiff")}},
      {"I don't eat meat.", {S("diet", "vegetarian")}},
      {"I eat meat.", {S("diet", "vegetarian", true)}},
      {"I'm a mum of three.", {S("number of children", "3")}},
      {"I pay 800 quid a month for my flat.", {S("rent", "800 gbp")}},
      {"Luna is my cat.", {S("pet", "cat")}},
      {"Leo is my son.", {S("child", "leo")}},
      {"My wife is called Rina.", {S("partner", "rina"), {"role:wife", "name", "rina", false}}},
      {"We have choir practice every Wednesday.", {S("day of choir practice", "wednesday")}},
      {"I have a meeting at 3pm.", {}},  // one meeting, not a named event's day
      {"We've got a new GP, Dr Amin.", {S("doctor", "dr amin")}},
      {"We changed vets to Dr Singh.", {S("vet", "dr singh")}},
      {"My manager changed to Karen.", {S("manager", "karen")}},
      {"Liam and I are together now.", {S("partner", "liam")}},
      {"Our son started at Hillside Primary.", {{"role:son", "school", "hillside primary", false}}},
  });
}

TEST(StatementsTest, EachKindOfSubject) {
  expect_readings({
      // The speaker, with and without a subject.
      {"Just turned 30!", {S("age", "30")}},
      {"Moved to Leeds in June.", {S("home", "leeds")}},
      {"Allergic to wasps, by the way.", {S("allergy", "wasp")}},
      // The household: the speaker for what a household shares, else itself.
      {"We live in Nantes.", {S("home", "nantes")}},
      {"Our car is a Skoda.", {S("car", "skoda")}},
      {"We're vegetarian.", {{"we", "diet", "vegetarian", false}}},
      {"My wife and I live in Derby.", {S("home", "derby")}},
      // Relatives and acquaintances by role, with or without a name, in
      // every order.
      {"My sister is allergic to nuts.", {{"role:sister", "allergy", "nut", false}}},
      {"My son Ilan is nine.", {{"role:son=ilan", "age", "9", false}}},
      {"Ilan, my son, lives in Haifa.", {{"role:son=ilan", "home", "haifa", false}}},
      {"Our daughter Noa studies at Tufts.",
       {{"role:daughter=noa", "place of study", "tufts", false}}},
      {"My boss Priya lives in Pune.",
       {S("manager", "priya"), {"role:manager=priya", "home", "pune", false}}},
      {"My wife is a teacher.", {{"role:wife", "job", "teacher", false}}},
      // A named person and that person's relatives.
      {"Mei lives in Taipei.", {{"name:mei", "home", "taipei", false}}},
      {"Mei's brother Wei lives in Hsinchu.", {{"role:brother@mei=wei", "home", "hsinchu", false}}},
      {"Wei, Mei's brother, works at TSMC.",
       {{"role:brother@mei=wei", "workplace", "tsmc", false}}},
      {"My sister's husband is a pilot.", {{"role:husband@role:sister", "job", "pilot", false}}},
      // What the clause before says, of another subject.
      {"My daughter's allergic to nuts, but I'm not.",
       {{"role:daughter", "allergy", "nut", false}, S("allergy", "nut", true)}},
      {"I speak French and so does my wife.",
       {S("language", "french"), {"role:wife", "language", "french", false}}},
      {"I'm vegan and my husband is too.",
       {S("diet", "vegan"), {"role:husband", "diet", "vegan", false}}},
      // Two people, each the subject.
      {"My brother and his wife live in Sydney.",
       {{"role:brother", "home", "sydney", false},
        {"role:wife@role:brother", "home", "sydney", false}}},
      // Pets and things by name or role.
      {"My cat Mittens is 14.", {{"own:cat=mittens", "age", "14", false}}},
      {"My dog is three.", {{"own:dog", "age", "3", false}}},
      // Typed in lower case, with apostrophes left out.
      {"im 30 btw", {S("age", "30")}},
      {"mei lives in rome", {{"name:mei", "home", "rome", false}}},
      {"my sisters name is mei", {{"role:sister", "name", "mei", false}}},
      {"my son ilan is allergic to eggs", {{"role:son=ilan", "allergy", "egg", false}}},
      {"i dont live in leeds", {S("home", "leeds", true)}},
      // A pronoun stands for the person named before it.
      {"My brother lives in Oslo. He works at Equinor.",
       {{"role:brother", "home", "oslo", false}, {"role:brother", "workplace", "equinor", false}}},
      {"He works at Equinor.", {}},  // no one to stand for
  });
}

TEST(StatementsTest, NegationChangeCorrectionAndTheValueGivenUp) {
  struct Cue {
    const char* text;
    Brief reading;
    bool change, correction;
    const char* former;
  };
  const Cue cases[] = {
      {"I don't live in Oslo.", S("home", "oslo", true), false, false, ""},
      {"My son isn't allergic to penicillin.",
       {"role:son", "allergy", "penicillin", true},
       false,
       false,
       ""},
      {"I never learned to swim.", S("can swim", "", true), false, false, ""},
      {"I'm no longer vegan.", S("diet", "vegan", true), true, false, "vegan"},
      {"I don't work at Initech anymore.", S("workplace", "initech", true), true, false, "initech"},
      {"I moved from York to Hull.", S("home", "hull"), true, false, "york"},
      {"I'm in Hull now.", S("home", "hull"), true, false, ""},
      {"I quit Globex and joined Acme.", S("workplace", "acme"), true, false, "globex"},
      {"Broke up with Sam, now seeing Alex.", S("partner", "alex"), true, false, "sam"},
      {"Sold the Skoda and got a Volvo.", S("car", "volvo"), true, false, "skoda"},
      {"I used to live in Paris but now I live in Lyon.", S("home", "lyon"), true, false, "paris"},
      {"My rent went up to £1,100.", S("rent", "1100 gbp"), true, false, ""},
      {"The team meeting moved to Wednesday.", S("day of team meeting", "wednesday"), true, false,
       ""},
      {"Actually, I live in Leith.", S("home", "leith"), false, true, ""},
      {"Correction: my phone number is 555 0101.", S("phone number", "5550101"), false, true, ""},
      {"Turns out I'm 31, not 30.", S("age", "31"), false, true, "30"},
      {"My birthday is June 5th, not June 6th.", S("birthday", "06-05"), false, true, "06-06"},
      {"I live in Tours instead of Blois now.", S("home", "tours"), true, false, "blois"},
  };
  for (const Cue& c : cases) {
    const TextReading t = read_statements(c.text);
    ASSERT_EQ(t.readings.size(), 1u) << c.text;
    const Reading& r = t.readings[0];
    EXPECT_EQ(Brief(subject_key(r.subject), r.attribute, r.value.key, r.negated), c.reading)
        << c.text;
    EXPECT_EQ(r.change, c.change) << c.text;
    EXPECT_EQ(r.correction, c.correction) << c.text;
    EXPECT_EQ(r.former.key, c.former) << c.text;
  }
}

TEST(StatementsTest, WhatIsNotAReading) {
  expect_readings({
      // The past.
      {"I used to work at Boots.", {}},
      {"I lived in Rome for two years.", {}},
      {"When I was 20 I was vegan.", {}},
      // Plans and possibilities.
      {"We might move to Bath.", {}},
      {"I'm moving to Porto next month.", {}},
      {"I'll be 30 in June.", {}},
      {"I want to learn Italian.", {}},
      {"I'm planning to buy a Kia.", {}},
      {"Hopefully I'll start at Acme soon.", {}},
      // A stay of limited time.
      {"I'm in Rome this weekend.", {}},
      {"I'm in Berlin for a conference.", {}},
      {"I'm living in Kyoto for the summer.", {}},
      // Questions.
      {"Do I live in Bath?", {}},
      {"Is my rent 900?", {}},
      // Others' beliefs.
      {"Tom thinks I'm 30.", {}},
      {"My mum says I'm allergic to cats.", {}},
      {"I thought I was allergic to cats.", {}},
      // Conditionals.
      {"If I move to Bath, I'll let you know.", {}},
      {"Unless I get the job, I'll stay in Leeds.", {}},
      // An adjective is no value of a thing or a place (a colour is a thing's own: below).
      {"My phone is dead.", {}},
      {"My car is red.", {{"own:car", "colour", "red", false}}},
      {"My home is lovely.", {}},
      {"I live in a lovely area.", {}},
      {"My address is a secret.", {}},
      {"My diet is terrible.", {}},
      {"My pet is sick.", {}},
      {"My languages are rusty.", {}},
      // No statement at all.
      {"Thanks, that's great!", {}},
      {"Lovely weather in Bath today.", {}},
  });
}

TEST(StatementsTest, TheWholeTextReadOrNot) {
  EXPECT_TRUE(read_statements("Finally settled in Bath, boxes everywhere").whole);
  EXPECT_TRUE(read_statements("I live in Bath. I work at Acme.").whole);
  // Both clauses read: the second by the generic reading.
  EXPECT_TRUE(read_statements("I live in Bath and I love the river walks by the abbey.").whole);
  EXPECT_FALSE(read_statements("I live in Bath and we're thinking of moving to Wells.").whole);
  EXPECT_FALSE(read_statements("I live in Bath. We might move to Wells.").whole);
  EXPECT_FALSE(read_statements("Thanks!").whole);  // nothing read
  // Offsets name the clause read.
  const std::string text = "Hi! My sister lives in Rome, sadly.";
  const TextReading t = read_statements(text);
  ASSERT_EQ(t.readings.size(), 1u);
  EXPECT_EQ(text.substr(t.readings[0].begin, t.readings[0].end - t.readings[0].begin),
            "My sister lives in Rome");
}

TEST(StatementsTest, ValuesOfEveryKind) {
  struct V {
    const char* text;
    ValueType type;
    const char* key;
  };
  const V cases[] = {
      {"My rent is £1,050.", ValueType::kAmount, "1050 gbp"},
      {"My rent is 1050 pounds.", ValueType::kAmount, "1050 gbp"},
      {"My hourly rate's a hundred and ten bucks.", ValueType::kAmount, "110 usd"},
      {"My salary is R30k.", ValueType::kAmount, "30000 zar"},
      {"I'm twenty-nine.", ValueType::kNumber, "29"},
      {"My birthday is the 3rd of March.", ValueType::kDate, "03-03"},
      {"I was born on March 3, 1990.", ValueType::kDate, "1990-03-03"},
      {"Yoga class is on Thursdays.", ValueType::kDay, "thursday"},
      {"The standup is at half nine.", ValueType::kNone, ""},
      {"The standup is at six in the evening.", ValueType::kTime, "18:00"},
      {"I live in New York.", ValueType::kName, "new york"},
      {"My eyes are green.", ValueType::kWord, "green"},
      {"My favourite fruit is mangoes.", ValueType::kWord, "mango"},
  };
  for (const V& c : cases) {
    const TextReading t = read_statements(c.text);
    if (c.type == ValueType::kNone) {
      EXPECT_TRUE(t.readings.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(t.readings.size(), 1u) << c.text;
    EXPECT_EQ(t.readings[0].value.type, c.type) << c.text;
    EXPECT_EQ(t.readings[0].value.key, c.key) << c.text;
  }
}

Subject speaker() { return {}; }
Subject role(const char* r, const char* name = "", const char* owner = "") {
  return {SubjectKind::kRelation, r, name, owner};
}
Subject named(const char* name) { return {SubjectKind::kNamed, "", name, ""}; }

TEST(StatementsTest, MatchSubjects) {
  const Subject household{SubjectKind::kHousehold, "", "", ""};
  const struct {
    Subject a, b;
    SubjectMatch want;
  } cases[] = {
      {speaker(), speaker(), SubjectMatch::kSame},
      {speaker(), role("sister"), SubjectMatch::kDifferent},
      {role("sister"), role("son"), SubjectMatch::kDifferent},
      {role("son"), role("son", "ilan"), SubjectMatch::kSame},
      {role("son", "ilan"), role("son", "ben"), SubjectMatch::kDifferent},
      {role("son"), named("ilan"), SubjectMatch::kUnknown},
      {role("son", "ilan"), named("ilan"), SubjectMatch::kSame},
      {role("brother", "wei", "mei"), named("wei"), SubjectMatch::kSame},
      {role("brother", "", "mei"), role("brother"), SubjectMatch::kDifferent},
      {named("dr rowe"), named("rowe"), SubjectMatch::kSame},
      {named("mei"), named("bob"), SubjectMatch::kDifferent},
      {role("boyfriend"), role("partner"), SubjectMatch::kUnknown},
      {speaker(), named("mei"), SubjectMatch::kUnknown},
      {speaker(), household, SubjectMatch::kUnknown},
      {Subject{SubjectKind::kOwned, "cat", "mittens", ""},
       Subject{SubjectKind::kOwned, "cat", "", ""}, SubjectMatch::kSame},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_subjects(c.a, c.b), c.want) << subject_key(c.a) << " / " << subject_key(c.b);
    EXPECT_EQ(match_subjects(c.b, c.a), c.want) << subject_key(c.b) << " / " << subject_key(c.a);
  }
  EXPECT_EQ(subject_key(role("brother", "wei", "mei")), "role:brother@mei=wei");
  EXPECT_EQ(subject_key(household), "we");
}

TEST(StatementsTest, MatchValues) {
  const auto v = [](ValueType t, const char* key) { return Value{t, key, key}; };
  const struct {
    Value a, b;
    ValueMatch want;
  } cases[] = {
      {v(ValueType::kAmount, "110 usd"), v(ValueType::kAmount, "110 usd"), ValueMatch::kSame},
      {v(ValueType::kAmount, "95 usd"), v(ValueType::kAmount, "110 usd"), ValueMatch::kOther},
      {v(ValueType::kAmount, "1050"), v(ValueType::kAmount, "1050 gbp"), ValueMatch::kSame},
      {v(ValueType::kAmount, "1050 eur"), v(ValueType::kAmount, "1050 gbp"), ValueMatch::kOther},
      {v(ValueType::kDate, "03-04"), v(ValueType::kDate, "1990-03-04"), ValueMatch::kSame},
      {v(ValueType::kDate, "03-04"), v(ValueType::kDate, "03-03"), ValueMatch::kOther},
      {v(ValueType::kName, "dr rowe"), v(ValueType::kName, "rowe"), ValueMatch::kSame},
      {v(ValueType::kName, "bath"), v(ValueType::kName, "bristol"), ValueMatch::kOther},
      {v(ValueType::kWord, "left"), v(ValueType::kWord, "right"), ValueMatch::kOpposite},
      {v(ValueType::kWord, "brown"), v(ValueType::kWord, "green"), ValueMatch::kOther},
      {v(ValueType::kWord, "mango"), v(ValueType::kWord, "peach"), ValueMatch::kOther},
      {v(ValueType::kWord, "automobile"), v(ValueType::kWord, "car"), ValueMatch::kSame},
      {v(ValueType::kWord, "fruit"), v(ValueType::kWord, "mango"), ValueMatch::kSame},
      {v(ValueType::kWord, "oat milk"), v(ValueType::kWord, "cow milk"), ValueMatch::kOther},
      {v(ValueType::kWord, "milk"), v(ValueType::kWord, "oat milk"), ValueMatch::kSame},
      {v(ValueType::kDay, "tuesday"), v(ValueType::kDay, "monday"), ValueMatch::kOther},
      {v(ValueType::kDay, "tuesday"), v(ValueType::kTime, "14:30"), ValueMatch::kIncomparable},
      {Value{}, Value{}, ValueMatch::kSame},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_values(c.a, c.b), c.want) << c.a.key << " / " << c.b.key;
    EXPECT_EQ(match_values(c.b, c.a), c.want) << c.b.key << " / " << c.a.key;
  }
}

TEST(StatementsTest, ReadQuestion) {
  const struct {
    const char* text;
    std::string subject, attribute;
  } cases[] = {
      {"Where do I live?", "", "home"},
      {"Who's my GP?", "", "doctor"},
      {"How much is my rent?", "", "rent"},
      {"When is the team meeting?", "", "day of team meeting"},
      {"What time is Leo's piano lesson?", "name:leo", "time of piano lesson"},
      {"What's my sister's phone number?", "role:sister", "phone number"},
      {"Where does my brother work?", "role:brother", "workplace"},
      {"What do I do for a living?", "", "job"},
      {"How old is my son?", "role:son", "age"},
      {"What am I allergic to?", "", "allergy"},
      {"Where was I born?", "", "birthplace"},
      {"What car do I drive?", "", "car"},
      {"Who is our vet?", "", "vet"},
      {"Remind me where I live", "", "home"},
      {"How much do I charge per hour?", "", "hourly rate"},
      {"How much do I pay in rent?", "", "rent"},
      {"Where does my daughter go to school?", "role:daughter", "school"},
      {"What does my wife do?", "role:wife", "job"},
      // Questions of yes or no ask of the attribute too.
      {"Am I allergic to anything?", "", "allergy"},
      {"Is my sister vegetarian?", "role:sister", "diet"},
      {"Do I have any pets?", "", "pet"},
  };
  for (const auto& c : cases) {
    const std::optional<QuestionReading> q = read_question(c.text);
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_EQ(subject_key(q->subject), c.subject) << c.text;
    EXPECT_EQ(q->attribute, c.attribute) << c.text;
  }
  // A past question, and what asks of no attribute.
  for (const char* text : {"Where did I live before?", "What's the weather like?",
                           "I live in Bath.", "Where is the station?", "What do I pay for Netflix?",
                           "Is my rent due on Friday?", "Is it raining?"}) {
    EXPECT_FALSE(read_question(text).has_value()) << text;
  }
}

TEST(StatementsTest, AttributeTraits) {
  EXPECT_TRUE(attribute_traits("home").one_value);
  EXPECT_TRUE(attribute_traits("home").changes);
  EXPECT_TRUE(attribute_traits("home").household);
  EXPECT_FALSE(attribute_traits("birthday").changes);
  EXPECT_FALSE(attribute_traits("eye colour").changes);
  EXPECT_FALSE(attribute_traits("language").one_value);
  EXPECT_TRUE(attribute_traits("allergy").health);
  EXPECT_TRUE(attribute_traits("blood type").health);
  // Patterns take their row's traits.
  EXPECT_TRUE(attribute_traits("day of piano lesson").changes);
  EXPECT_TRUE(attribute_traits("favourite ice cream").one_value);
  EXPECT_TRUE(attribute_traits("price of netflix").known);
  EXPECT_TRUE(attribute_traits("piano teacher").known);
  // A generic reading's attribute is none of the tables': several values, no change.
  EXPECT_FALSE(attribute_traits("have been to").known);
  EXPECT_FALSE(attribute_traits("be afraid of").one_value);
  // Every attribute a phrasing or a noun names is a row of the table.
  for (const tables::Phrasing& p : tables::phrasings()) {
    if (!p.attribute.empty() && p.attribute.back() != ' ') {
      EXPECT_TRUE(attribute_traits(p.attribute).known) << p.attribute;
    }
  }
}

TEST(StatementsTest, IllFormedAndOddTextsNeverFail) {
  for (const char* text :
       {"", " ", "\xFF\xFE", "my", "I'm", "'s", "Mei's", "I live in", "My rent is", "... ,,, ;;",
        "I I I I am am am", "\xE2\x80\x99s my \xC3"}) {
    (void)read_statements(text);
    (void)read_question(text);
  }
}

}  // namespace
}  // namespace vexlordb::statements
