/*
 * Checks the statement reader against exact expectations, along with the question reader, the
 * attribute traits and the functions that compare subjects, values and attributes. Most tests pass
 * a table of texts to one helper, which reads each text, flattens its readings into sortable
 * tuples and compares the whole list, so an extra reading fails just as a missing one does. Tests
 * that care about change, correction, a given-up value, value types or offsets call the reader
 * directly and look at those fields. The comparison tests work on hand-built subjects and values,
 * or on pairs of texts. No state is shared between tests, so they can run in any order.
 */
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

// An empty list is an expectation too: the text must give no reading at all. The held-out test has
// a Case of its own in a nested namespace, which keeps the two apart when the folder's tests are
// compiled as one unit.
struct Case {
  const char* text;
  std::vector<Brief> readings;
};

// Reduces a text to what most tests compare. The value's type, the change and correction flags,
// the former value and the clause offsets are dropped, so a test that passes through here says
// nothing about them.
std::vector<Brief> brief(std::string_view text) {
  std::vector<Brief> out;
  // The loop runs over a member of the temporary that read_statements returns. Binding the range
  // to that data member keeps the whole temporary alive until the loop ends. Before C++23 this
  // would not hold if the range came from a function called on the temporary that returned a
  // reference.
  for (const Reading& r : read_statements(text).readings) {
    // The subject becomes one string: empty for the speaker, "we" for the household, or a prefixed
    // key such as "role:sister" or "name:mei".
    out.emplace_back(subject_key(r.subject), r.attribute, r.value.key, r.negated);
  }
  // Sorting makes the order of readings irrelevant, but duplicates are kept, so a reading given
  // twice where one is expected still fails.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs every case even after one has failed, because EXPECT_EQ does not leave the function. The
// text is added to the message, since the failure would otherwise point at this shared line and
// not at the entry.
void expect_readings(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // Elements of an initializer list are const, so the expected readings are copied before they
    // are sorted into the order that brief() uses.
    std::vector<Brief> want = c.readings;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(brief(c.text), want) << c.text;
  }
}

// An expected reading about the speaker, whose subject key is the empty string. Cases about anyone
// else spell out all four parts, as in {"role:sister", "allergy", "nut", false}.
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
      {"I prefer tea.", {S("favourite drink", "tea")}},
      // A choice between two names no favourite: another pair is another choice.
      {"Omar prefers espresso over chai.",
       {{"name:omar", "preference between chai and espresso", "espresso", false}}},
      {"I prefer cats to dogs.", {S("preference between cat and dog", "cat")}},
      // Things owned.
      {"I drive a Honda Jazz.", {S("car", "honda jazz")}},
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
      {"I drink almond milk.", {S("drink", "almond milk")}},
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

// Here the predicates are mostly plain and the subject is what varies. Some sentences state a
// second fact through the subject alone: "My boss Priya lives in Pune." also says who the
// speaker's manager is.
TEST(StatementsTest, EachKindOfSubject) {
  // A relation's key is "role:" and the role, then "#" and a place among siblings or children, "@"
  // and the owner, "=" and the name, each part present only when known. Mei's brother Wei is
  // "role:brother@mei=wei", and an owner may be a role itself, as in "role:husband@role:sister".
  // Roles are normalised, so "boss" becomes "manager" and "little" becomes "younger". A pronoun
  // takes its person from earlier in the same text; "He works at Equinor." alone has no one to
  // refer to and gives nothing.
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
      {"My older brother lives in Rome.", {{"role:brother#older", "home", "rome", false}}},
      {"My little sister works at Acme.", {{"role:sister#younger", "workplace", "acme", false}}},
      {"Sam is my older child.", {}},  // which child, not whom one has
      {"Priya replaced Tom as my manager.", {}},  // a name, not a tomcat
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

// Covers the parts of a reading that brief() drops. Each text must give exactly one reading, even
// when it tells of two values: leaving Globex for Acme is one workplace reading that carries the
// old value with it, not a denial plus a statement.
TEST(StatementsTest, NegationChangeCorrectionAndTheValueGivenUp) {
  struct Cue {
    const char* text;
    // The subject, attribute, value key and polarity, in the same form as in the table tests.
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
    // An ASSERT because the next line indexes the first reading. It leaves the whole test, so the
    // cases after a failing one are not run.
    ASSERT_EQ(t.readings.size(), 1u) << c.text;
    const Reading& r = t.readings[0];
    // Builds the same tuple as brief() so that one comparison covers all four parts. Each flag is
    // then checked on its own, which lets a failure show which one is wrong.
    EXPECT_EQ(Brief(subject_key(r.subject), r.attribute, r.value.key, r.negated), c.reading)
        << c.text;
    EXPECT_EQ(r.change, c.change) << c.text;
    EXPECT_EQ(r.correction, c.correction) << c.text;
    // A reading with nothing given up has an empty key here, which is what the empty strings in
    // the table stand for.
    EXPECT_EQ(r.former.key, c.former) << c.text;
  }
}

TEST(StatementsTest, MoreFamiliesPeopleTell) {
  // Measures are converted to one unit and rounded: 14 stone is 88.9 kg, 165 lbs is 74.8 kg, and
  // 5'6 is 66 inches, or 167.64 cm, expected as "168 cm". Durations are in minutes, so two hours
  // is "120 min". A bare hour takes its half of the day from the attribute: getting up at 7 is
  // "07:00", but going to bed at 11 is "23:00" and finishing work at 6 is "18:00". Smoking is a
  // yes-or-no fact with an empty value, so giving it up is the same attribute negated.
  expect_readings({
      // The body, in any unit.
      {"I weigh 72 kilos.", {S("weight", "72 kg")}},
      {"My husband weighs 14 stone.", {{"role:husband", "weight", "88.9 kg", false}}},
      {"I'm 165 lbs.", {S("weight", "74.8 kg")}},
      {"I'm 5'6.", {S("height", "168 cm")}},
      {"My son is four foot two.", {{"role:son", "height", "127 cm", false}}},
      {"I'm 1.68 m tall.", {S("height", "168 cm")}},
      {"My hair is short these days.", {S("hair length", "short")}},
      {"I have long wavy hair.", {S("hair length", "long"), S("hair style", "wavy")}},
      {"Went blonde last week!", {S("hair colour", "blonde")}},
      // Habits.
      {"My dad smokes.", {{"role:father", "smoking", "", false}}},
      {"I gave up smoking in May.", {S("smoking", "", true)}},
      {"I'm a non-smoker.", {S("smoking", "", true)}},
      {"My wife doesn't drink.", {{"role:wife", "drink", "alcohol", true}}},
      {"I'm teetotal.", {S("drink", "alcohol", true)}},
      {"I swim three times a week.", {S("exercise", "swimming")}},
      {"I work out most mornings.", {S("exercise", "exercise")}},
      {"I run a small shop.", {S("run shop", "shop")}},  // no exercise
      // Getting to work or school, and the school year.
      {"I walk to the office.", {S("commute", "foot")}},
      {"My daughter gets the bus to school.", {{"role:daughter", "commute", "bus", false}}},
      {"I go to work by tube.", {S("commute", "underground")}},
      {"My commute is about forty minutes.", {S("commute time", "40 min")}},
      {"Our eldest is in Year 9.", {{"role:child#eldest", "school year", "9", false}}},
      {"My son is in third grade.", {{"role:son", "school year", "3", false}}},
      // Relationships, character, belief, origin.
      {"I'm divorced.", {S("relationship status", "divorced")}},
      {"My brother got engaged!", {{"role:brother", "relationship status", "engaged", false}}},
      {"I'm quite shy.", {S("personality type", "introvert")}},
      {"My sister is very outgoing.", {{"role:sister", "personality type", "extrovert", false}}},
      {"I'm not a morning person.", {S("chronotype", "morning person", true)}},
      {"My wife is an early bird.", {{"role:wife", "chronotype", "morning person", false}}},
      {"I'm a Virgo.", {S("star sign", "virgo")}},
      {"My parents are Hindu.", {{"role:parents", "religion", "hindu", false}}},
      {"He converted to Islam.", {}},  // no one for "he"
      {"I converted to Islam.", {S("religion", "muslim")}},
      {"I'm Welsh.", {S("nationality", "welsh")}},
      {"I have a Canadian passport.", {S("nationality", "canadian")}},
      // Languages learnt, instruments, teams, food.
      {"I'm learning Korean.", {S("language learning", "korean")}},
      {"I'm taking Italian classes.", {S("language learning", "italian")}},
      {"I study Japanese.", {S("language learning", "japanese")}},
      {"My son plays the drums.", {{"role:son", "instrument", "drum", false}}},
      {"I barrack for Carlton.", {S("team", "carlton")}},
      {"I'm a Celtic man through and through.", {S("team", "celtic")}},
      {"I eat a lot of pasta.", {S("food", "pasta")}},
      {"I have porridge for breakfast.", {S("food", "porridge")}},
      // A home's features.
      {"Our house has a garden.", {S("home feature", "garden")}},
      {"The flat has no balcony.", {S("home feature", "balcony", true)}},
      {"We live on the second floor.", {S("floor", "2")}},
      {"Our flat faces north.", {S("facing", "north")}},
      // Counts of what one has, one value each.
      {"I have three brothers.", {S("number of brothers", "3")}},
      {"We have two dogs.", {S("pet", "dog"), S("number of dogs", "2")}},
      {"Our team has 12 engineers.", {{"own:team", "number of engineers", "12", false}}},
      {"My thesis has five chapters.", {{"own:thesis", "number of chapters", "5", false}}},
      // Prices, times of departure and arrival, when one's day starts and ends.
      {"I paid £1,200 for my bike.", {S("price of bike", "1200 gbp")}},
      // One purchase among others: no price of a thing one has.
      {"I paid $90 for a bike helmet in Porto.", {}},
      {"Ana paid $40 for train tickets after the match.", {}},
      {"I spend $40 a month on the car.", {S("price of car", "40 usd")}},
      {"I hand over 700 quid a month in rent.", {S("rent", "700 gbp")}},
      {"Netflix costs her £11 a month.", {S("price of netflix", "11 gbp")}},
      {"The 7:15 train leaves at 7:18 now.", {}},  // "the 7:15" names no event here
      {"My flight leaves at 9:40.", {S("departure time of flight", "09:40")}},
      {"The train gets in at 10:05.", {S("arrival time of train", "10:05")}},
      {"I get up at 7.", {S("wake time", "07:00")}},
      {"I usually go to bed at 11.", {S("bedtime", "23:00")}},
      {"I finish work at 6.", {S("end time of work", "18:00")}},
      // Employers, those who teach and supervise, where one studied.
      {"My employer is Siemens.", {S("workplace", "siemens")}},
      {"I work for a firm called Baxter Lane.", {S("workplace", "baxter lane")}},
      {"Professor Wu supervises my dissertation.", {S("thesis supervisor", "professor wu")}},
      {"Mrs Khan teaches my daughter.", {{"role:daughter", "teacher", "mrs khan", false}}},
      {"I report to Dana.", {S("manager", "dana")}},
      {"I did my undergrad at Durham.", {S("alma mater", "durham")}},
      {"I graduated from Yale.", {S("alma mater", "yale")}},
      {"I studied at Bristol.", {S("alma mater", "bristol")}},
      // Partners named, relatives by name, the copula both ways round.
      {"I married a man called Omar.", {S("partner", "omar")}},
      {"Nadia is Karim's cousin.", {{"name:karim", "cousin", "nadia", false}}},
      {"Karim's cousin is Nadia.", {{"name:karim", "cousin", "nadia", false}}},
      {"Nadia, Karim's cousin.", {{"name:karim", "cousin", "nadia", false}}},
      {"I have a sister called Ruth.", {S("sister", "ruth")}},
      {"Dr Ng is the dentist I'm registered with.", {S("dentist", "dr ng")}},
      // Services and the places one uses.
      {"Our energy supplier is Octopus.", {S("provider of energy", "octopus")}},
      {"We're with Virgin for broadband.", {S("provider of broadband", "virgin")}},
      {"We shop at Lidl.", {S("supermarket", "lidl")}},
      // Sizes, doses, hours.
      {"I'm a size 14.", {S("clothing size", "14")}},
      {"I take a size 7 shoe.", {S("shoe size", "7")}},
      {"I take 75mg of venlafaxine.",
       {S("medication", "venlafaxine"), S("dose of venlafaxine", "75 mg")}},
      {"I work 37 hours a week.", {S("working hours", "37")}},
      {"I passed my driving test!", {S("can drive", "")}},
      // Codes and passwords one keeps; how long an event lasts; an
      // activity at set times, as an event.
      {"The wifi password is Otter77.", {S("wifi password", "otter77")}},
      {"Our gate code changed to 5120.", {S("gate code", "5120")}},
      {"My locker number is 31.", {S("locker number", "31")}},
      {"The lecture lasts two hours.", {S("length of lecture", "120 min")}},
      {"My daughter has hockey on Thursdays.",
       {{"role:daughter", "day of hockey", "thursday", false}}},
      {"The kids' swimming is on Fridays.",
       {{"role:children", "day of swimming", "friday", false}}},
      // New values someone else gives one's attributes and events.
      {"Our landlord put the rent up to £980.", {S("rent", "980 gbp")}},
      {"We moved the standup to 9:45.", {S("time of standup", "09:45")}},
      {"I've switched to soy milk.", {S("drink", "soy milk")}},
      {"Got a new email: ali@example.net", {S("email", "ali@example.net")}},
      // A thing's colour is the thing's own.
      {"My bike is blue.", {{"own:bike", "colour", "blue", false}}},
      {"My phone is dead.", {}},
  });
}

// Sentences that no table row covers still give a reading, whose attribute is built from the words
// themselves. Different verbs can share one attribute so that they can be compared later: "love"
// gives "like jazz", and "can't stand" gives the same attribute negated.
TEST(StatementsTest, GenericReadings) {
  expect_readings({
      // A predicate no table covers: the verb's lemma with its particle,
      // the object's head or none.
      {"I snore.", {S("snore", "")}},
      {"My dog sheds.", {{"own:dog", "shed", "", false}}},
      {"My son has a tattoo.", {{"role:son", "have tattoo", "tattoo", false}}},
      {"I don't have any tattoos.", {S("have tattoo", "tattoo", true)}},
      {"Mei owns a kayak.", {{"name:mei", "have kayak", "kayak", false}}},
      {"I know about the surprise party.",
       {S("know about surprise party", "surprise party")}},
      {"I have no idea about the surprise party.",
       {S("know about surprise party", "surprise party", true)}},
      {"I've been to Peru.", {S("have been to peru", "peru")}},
      {"Finally made it to Peru!", {}},  // no subject but in chat's "been to"
      {"I finally made it to Peru.", {S("have been to peru", "peru")}},
      {"I've never set foot in Peru.", {S("have been to peru", "peru", true)}},
      {"I never got measles.", {S("have had measles", "measles", true)}},
      {"I've had measles.", {S("have had measles", "measles")}},
      {"I can ride a horse.", {S("can ride horse", "horse")}},
      {"My daughter is potty trained.", {{"role:daughter", "be", "potty trained", false}}},
      {"I'm afraid of heights.", {S("be afraid of height", "height")}},
      {"My brother is older than me.", {{"role:brother", "be than me", "older", false}}},
      {"I love jazz.", {S("like jazz", "jazz")}},
      {"I can't stand jazz.", {S("like jazz", "jazz", true)}},
      {"I stopped eating sugar.", {S("eat sugar", "sugar", true)}},
      // Not read: chat, states of the moment, judgements, pronouns, what
      // one does now, past events, plans, questions, no one known.
      {"I guess so.", {}},
      {"I don't care.", {}},
      {"I'm so tired.", {}},
      {"My sister is amazing.", {}},
      {"I love it!", {}},
      {"I'm watching the match.", {}},
      {"I visited my aunt yesterday.", {}},
      {"I spent a week in Rome.", {}},
      {"I want to learn the harp.", {}},
      {"Do you snore?", {}},
      {"You snore.", {}},
      {"They snore.", {}},
      {"It snows a lot here.", {}},
  });
}

// Two readings can disagree in two ways, by polarity or by value, and the pairs below check both.
// This only works if the two texts arrive at the same attribute, which is why the attribute is
// compared first.
TEST(StatementsTest, GenericReadingsAreTheSameOrOppositeAndNeverChange) {
  // The one reading of a text.
  const auto one = [](const char* text) {
    const TextReading t = read_statements(text);
    // The lambda returns a value, and ASSERT macros can be used only where the function returns
    // void. So the count is checked with EXPECT and the next line has to cope with a failure.
    EXPECT_EQ(t.readings.size(), 1u) << text;
    // An empty Reading stands in when nothing was read, so the comparisons that follow can go on
    // without indexing an empty list. The count has already failed by then.
    return t.readings.empty() ? Reading{} : t.readings[0];
  };
  // Two texts about one subject, with the relation expected between their readings.
  struct Pair {
    const char* a;
    const char* b;
    // True when both are stated or both are denied. It is the relation that is checked, not which
    // of the two is negated.
    bool same_polarity;
    // What match_values gives for the two values, whatever the polarity.
    ValueMatch values;
  };
  // Liking and not standing jazz have the same value and differ in polarity. Older and younger
  // have the same polarity and opposite values. Big and cosy are merely other values, since a flat
  // can be both.
  const Pair pairs[] = {
      // One fact in other words.
      {"I've been to Peru.", "I finally made it to Peru.", true, ValueMatch::kSame},
      {"I love jazz.", "I really like jazz.", true, ValueMatch::kSame},
      {"My son has a tattoo.", "My son got a tattoo.", true, ValueMatch::kSame},
      // A denial said another way, and antonyms.
      {"I've been to Peru.", "I never set foot in Peru.", false, ValueMatch::kSame},
      {"I know about the party.", "I have no idea about the party.", false, ValueMatch::kSame},
      {"I've had measles.", "I never got measles.", false, ValueMatch::kSame},
      {"I like jazz.", "I can't stand jazz.", false, ValueMatch::kSame},
      {"My brother is older than me.", "My brother is younger than me.", true,
       ValueMatch::kOpposite},
      {"My flat is big.", "My flat is small.", true, ValueMatch::kOpposite},
      {"Leo is introverted.", "Leo is an extrovert.", true, ValueMatch::kOpposite},
      // Another grade of a predicate holding several: nothing between them.
      {"My flat is big.", "My flat is cosy.", true, ValueMatch::kOther},
  };
  // What follows the object is the predicate's too: "on" and "off", "at
  // noon" and "at six" make two facts, never one.
  EXPECT_EQ(one("I switch the heating on at night.").attribute, "switch heating on at night");
  // If neither text were read, both attributes would be empty and this would fail too, so a pass
  // here does mean two distinct attributes.
  EXPECT_NE(one("I switch the heating on at night.").attribute,
            one("I switch the heating off at night.").attribute);
  EXPECT_NE(one("I walk the dog at noon.").attribute, one("I walk the dog at six.").attribute);
  // A denial must keep the attribute of the statement it denies, including what follows the
  // object, or the two could not be recognised as being about one fact.
  EXPECT_EQ(one("I walk the dog at noon.").attribute,
            one("I don't walk the dog at noon.").attribute);
  // Two objects are two predicates, not two values of one ("have tattoo",
  // "have beard"): the generic reading leaves them to the upkeep's own
  // judgement.
  EXPECT_NE(one("My son has a tattoo.").attribute, one("My son has a beard.").attribute);
  // The order of the two texts carries no meaning, and the messages print both so that a failure
  // can be traced to its pair.
  for (const Pair& p : pairs) {
    const Reading a = one(p.a), b = one(p.b);
    EXPECT_EQ(a.attribute, b.attribute) << p.a << " / " << p.b;
    EXPECT_EQ(a.negated == b.negated, p.same_polarity) << p.a << " / " << p.b;
    // For the older and younger brother the attribute is the same and the values are opposites,
    // which is the sign of a contradiction that the polarity alone would not show.
    EXPECT_EQ(match_values(a.value, b.value), p.values) << p.a << " / " << p.b;
  }
  // A generic attribute holds several values and never changes; its
  // readings tell of no change and give no value up.
  for (const char* text : {"I no longer snore.", "I don't have a tattoo anymore.",
                           "These days I'm afraid of heights.", "I quit snoring."}) {
    const Reading r = one(text);
    // Traits are looked up from the attribute's name alone, so a generic attribute has to be
    // recognisable without the reading it came from.
    const AttributeTraits t = attribute_traits(r.attribute);
    EXPECT_TRUE(t.generic) << text;
    // One check for three traits: it fails if any of them is set.
    EXPECT_FALSE(t.known || t.one_value || t.changes) << text;
    EXPECT_FALSE(r.change) << text;
    // The type kNone marks an absent value. It is checked instead of the key because a value that
    // exists may have an empty key.
    EXPECT_EQ(r.former.type, ValueType::kNone) << text;
  }
  // The counterpart: an attribute of the tables must not be taken for a generic one.
  EXPECT_FALSE(attribute_traits("home").generic);
}

// An event may be named in full once and in short the next time, and both names must lead to one
// event. The pairs show where that stops.
TEST(StatementsTest, OneEventByEitherName) {
  EXPECT_TRUE(match_attributes("home", "home"));
  // The short name is the end of the longer one, so "recital" can stand for "dance recital".
  EXPECT_TRUE(match_attributes("day of recital", "day of dance recital"));
  // A word for how often the event takes place does not set it apart from the same event without
  // that word.
  EXPECT_TRUE(match_attributes("time of weekly team meeting", "time of team meeting"));
  EXPECT_TRUE(match_attributes("price of gym", "price of gym"));
  // Both names say which recital is meant, and they say different things, so the shared last word
  // is not enough.
  EXPECT_FALSE(match_attributes("day of dance recital", "day of piano recital"));
  // The event is the same, but its day and its time are separate attributes and must not be
  // compared with each other.
  EXPECT_FALSE(match_attributes("day of recital", "time of recital"));
  // "Piano" is the beginning of "piano lesson" and not its end: the word for the event itself is
  // missing, so the two stay apart.
  EXPECT_FALSE(match_attributes("day of piano lesson", "day of piano"));
  EXPECT_FALSE(match_attributes("home", "workplace"));
  // An event's name keeps what says how often only when nothing else would
  // name it.
  expect_readings({
      {"Our weekly team meeting is on Mondays.", {S("day of team meeting", "monday")}},
      {"The monthly review is on Friday.", {S("day of monthly review", "friday")}},
  });
}

// Chat leaves out subjects, apostrophes and whole verbs. "my sisters a vet" is expected as one
// sister who is a vet, not as several sisters.
TEST(StatementsTest, ChatAsItIsTyped) {
  expect_readings({
      // No subject, with "been"; a role's "is" typed without its apostrophe.
      {"Been teaching piano for a decade now.", {S("teach piano", "piano")}},
      {"my sisters a vet", {{"role:sister", "job", "vet", false}}},
      {"my dads allergic to cats", {{"role:father", "allergy", "cat", false}}},
      // A name after one's attribute's "'s" is its value.
      {"My surname's Okafor.", {S("surname", "okafor")}},
      // An attribute's noun, a colon, the value.
      {"new number: 07700 900123", {S("phone number", "07700900123")}},
      // "she" for the person the clause before named as its object.
      {"I work with Dana, she's a chemist.",
       {S("work with dana", "dana"), {"name:dana", "job", "chemist", false}}},
      // Adverbials after a value are no part of it.
      {"Turns out my son isn't allergic to eggs after all.",
       {{"role:son", "allergy", "egg", true}}},
      {"I'm vegan anyway.", {S("diet", "vegan")}},
      // A home of one's in a place, said in passing.
      {"Painting the kitchen of our house in Ghent today", {S("home", "ghent")}},
      // A correction of where one is.
      {"We're in Lyon, not Lille.", {S("home", "lyon")}},
      // The progressive is what one does now.
      {"I'm playing tennis.", {}},
      {"My husband is driving a van.", {}},
      {"I've been playing tennis for years.", {S("hobby", "tennis")}},
  });
}

TEST(StatementsTest, WhatIsNotAReading) {
  // Since the whole list is compared, an empty expectation fails on any reading, generic ones
  // included. The red car is the one text here that gives something: a colour belongs to the thing
  // itself, so the subject is "own:car". Stays are told apart by their limit: "for the summer" or
  // "this weekend" keeps a place from becoming a home.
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

// The `whole` flag says whether the readings account for the text or something in it was passed
// over. A caller that looked at the readings alone could not tell the two apart.
TEST(StatementsTest, TheWholeTextReadOrNot) {
  // "boxes everywhere" gives no reading of its own, yet the text still counts as read whole, so a
  // remark trailing after the statement does not clear the flag.
  EXPECT_TRUE(read_statements("Finally settled in Bath, boxes everywhere").whole);
  // Two sentences that are both read keep the flag set.
  EXPECT_TRUE(read_statements("I live in Bath. I work at Acme.").whole);
  // Both clauses read, the second by the generic reading.
  EXPECT_TRUE(read_statements("I live in Bath and I love the river walks by the abbey.").whole);
  // The home in Bath may be read, but the plan to move is not turned into a reading, and that
  // alone makes the text only partly read.
  EXPECT_FALSE(read_statements("I live in Bath and we're thinking of moving to Wells.").whole);
  // The same with the plan in a sentence of its own: the flag is about the text and not about a
  // single sentence.
  EXPECT_FALSE(read_statements("I live in Bath. We might move to Wells.").whole);
  EXPECT_FALSE(read_statements("Thanks!").whole);  // nothing read
  // Offsets name the clause read.
  const std::string text = "Hi! My sister lives in Rome, sadly.";
  // The offsets index into this string, so it is kept in a variable and the substring below is cut
  // from the same text that was read.
  const TextReading t = read_statements(text);
  ASSERT_EQ(t.readings.size(), 1u);
  // The range is half open and counts from the start of the text, not of the sentence. "Hi! "
  // takes four bytes, so the clause begins at 4; it is 23 long and ends at 27, before the comma
  // and "sadly".
  EXPECT_EQ(text.substr(t.readings[0].begin, t.readings[0].end - t.readings[0].begin),
            "My sister lives in Rome");
}

// Checks the type given to a value beside its key, which the table tests leave out. The type
// matters because match_values treats a day and a time as incomparable.
TEST(StatementsTest, ValuesOfEveryKind) {
  struct V {
    const char* text;
    // kNone is used here to say that the text must give no reading, not that a reading has an
    // empty value.
    ValueType type;
    const char* key;
  };
  // Different ways of writing one amount must give one key: "£1,050" and "1050 pounds" are both
  // "1050 gbp", "a hundred and twenty bucks" is "120 usd", and "R30k" is "30000 zar". A date keeps
  // as much as was said, "03-03" without a year and "1990-03-03" with one. "Half nine" is expected
  // to be left unread, while "six in the evening" is "18:00".
  const V cases[] = {
      {"My rent is £1,050.", ValueType::kAmount, "1050 gbp"},
      {"My rent is 1050 pounds.", ValueType::kAmount, "1050 gbp"},
      {"My hourly rate's a hundred and twenty bucks.", ValueType::kAmount, "120 usd"},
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
      // With no reading to look at, the checks below do not apply.
      continue;
    }
    // Has to stop the test on failure, because both lines after it index the first reading.
    ASSERT_EQ(t.readings.size(), 1u) << c.text;
    EXPECT_EQ(t.readings[0].value.type, c.type) << c.text;
    EXPECT_EQ(t.readings[0].value.key, c.key) << c.text;
  }
}

// A default Subject is the speaker, whose key is empty.
Subject speaker() { return {}; }
// Builds a relation by position: kind, role, name, owner. The place among siblings is a fifth
// field that this helper leaves empty, so cases that need "older" or "eldest" write the Subject
// out in full.
Subject role(const char* r, const char* name = "", const char* owner = "") {
  return {SubjectKind::kRelation, r, name, owner};
}
// The role is left empty, so this is a person known by name and nothing else.
Subject named(const char* name) { return {SubjectKind::kNamed, "", name, ""}; }

// There are three answers, because two descriptions often cannot settle whether they mean one
// person. kUnknown keeps such pairs from being merged or held apart without grounds.
TEST(StatementsTest, MatchSubjects) {
  const Subject household{SubjectKind::kHousehold, "", "", ""};
  // "My son" and "my son Ilan" are the same, and so are "my son Ilan" and "Ilan", but "my son" and
  // "Ilan" are unknown, since nothing ties the name to the role. The speaker may be called Mei, so
  // that pair is unknown too. An older and a younger brother are two people, while the older and
  // the eldest sister may be one. Mei's brother and the speaker's are different because the owners
  // differ.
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
      // Siblings and children by their place: two, or perhaps one.
      {Subject{SubjectKind::kRelation, "brother", "", "", "older"},
       Subject{SubjectKind::kRelation, "brother", "", "", "younger"}, SubjectMatch::kDifferent},
      {Subject{SubjectKind::kRelation, "brother", "", "", "older"}, role("brother"),
       SubjectMatch::kUnknown},
      {Subject{SubjectKind::kRelation, "sister", "", "", "older"},
       Subject{SubjectKind::kRelation, "sister", "", "", "eldest"}, SubjectMatch::kUnknown},
  };
  for (const auto& c : cases) {
    // Each pair is compared in both orders, so a rule that looks at only one side, for instance at
    // whether the first subject has a name, shows up here.
    EXPECT_EQ(match_subjects(c.a, c.b), c.want) << subject_key(c.a) << " / " << subject_key(c.b);
    EXPECT_EQ(match_subjects(c.b, c.a), c.want) << subject_key(c.b) << " / " << subject_key(c.a);
  }
  // The owner comes before the name in the key. The expected keys throughout this file rely on
  // that layout, so changing it breaks far more than this line.
  EXPECT_EQ(subject_key(role("brother", "wei", "mei")), "role:brother@mei=wei");
  // The household has a fixed key, distinct from the speaker's empty one.
  EXPECT_EQ(subject_key(household), "we");
}

// Tells when two values of one attribute agree, are merely others, exclude each other or cannot be
// compared. The values are built by hand, so a failure here lies in the comparison and not in the
// reading of a text.
TEST(StatementsTest, MatchValues) {
  // The same string fills both text fields of the Value, so the result does not depend on which of
  // the two is compared.
  const auto v = [](ValueType t, const char* key) { return Value{t, key, key}; };
  // A less precise value agrees with a fuller one: "1050" with "1050 gbp", "03-04" with
  // "1990-03-04", "rowe" with "dr rowe", "fruit" with "mango". Agreement must therefore not be
  // chained: "1050" has no currency to clash with, while "1050 eur" and "1050 gbp" are different
  // values. Left and right are opposites, but brown and green are just two colours. A day and a
  // time are incomparable, and two empty values are the same.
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
    // As with subjects, both orders are checked, since the less precise value may come first or
    // second.
    EXPECT_EQ(match_values(c.a, c.b), c.want) << c.a.key << " / " << c.b.key;
    EXPECT_EQ(match_values(c.b, c.a), c.want) << c.b.key << " / " << c.a.key;
  }
}

TEST(StatementsTest, ReadQuestion) {
  const struct {
    const char* text;
    // The subject is a key as subject_key writes it, empty for the speaker. "Who is our vet?" is
    // asked of the speaker as well, just as a household's services are in statements.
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
      // The new families are asked of too.
      {"What's the wifi password?", "", "wifi password"},
      {"How much do I weigh?", "", "weight"},
      {"How tall is my son?", "role:son", "height"},
      {"Who is my thesis supervisor?", "", "thesis supervisor"},
  };
  for (const auto& c : cases) {
    const std::optional<QuestionReading> q = read_question(c.text);
    // Stops the test when nothing was read, because the next lines look into the optional.
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_EQ(subject_key(q->subject), c.subject) << c.text;
    // Wording picks between attributes of one event: "When is the team meeting?" asks for its day,
    // and "What time is Leo's piano lesson?" asks for its time.
    EXPECT_EQ(q->attribute, c.attribute) << c.text;
  }
  // A past question, and what asks of no attribute.
  for (const char* text : {"Where did I live before?", "What's the weather like?",
                           "I live in Bath.", "Where is the station?", "What do I pay for Netflix?",
                           "Is my rent due on Friday?", "Is it raining?"}) {
    // Naming an attribute is not enough to ask for it: "Is my rent due on Friday?" mentions the
    // rent but does not ask how much it is. A plain statement and a question about a former home
    // must give nothing either.
    EXPECT_FALSE(read_question(text).has_value()) << text;
  }
}

// Traits tell how the values of an attribute may behave over time and beside each other. Besides
// fixed names, the lookup has to handle names that are put together from a pattern and a free
// part.
TEST(StatementsTest, AttributeTraits) {
  // A second home replaces the first or contradicts it, whereas a second language simply joins the
  // first.
  EXPECT_TRUE(attribute_traits("home").one_value);
  EXPECT_TRUE(attribute_traits("home").changes);
  // The home is shared by a household, which fits "We live in Nantes." being read as the speaker's
  // own home and not as a fact about "we".
  EXPECT_TRUE(attribute_traits("home").household);
  // A birthday has one value like a home does, but it does not change over time, so the two traits
  // have to be kept apart.
  EXPECT_FALSE(attribute_traits("birthday").changes);
  EXPECT_FALSE(attribute_traits("eye colour").changes);
  EXPECT_FALSE(attribute_traits("language").one_value);
  // Allergies and the blood type carry a mark of their own as facts about health.
  EXPECT_TRUE(attribute_traits("allergy").health);
  EXPECT_TRUE(attribute_traits("blood type").health);
  // Patterns take their row's traits.
  EXPECT_TRUE(attribute_traits("day of piano lesson").changes);
  // The free part need not be listed anywhere: "ice cream" takes the traits of favourites in
  // general.
  EXPECT_TRUE(attribute_traits("favourite ice cream").one_value);
  EXPECT_TRUE(attribute_traits("price of netflix").known);
  // The free part comes first here and the fixed word last, unlike in "price of netflix" above.
  EXPECT_TRUE(attribute_traits("piano teacher").known);
  // Counts: how many pets one has changes, how many brothers does not.
  EXPECT_TRUE(attribute_traits("number of cats").changes);
  // A count has one value even when it is not expected to change, as with brothers.
  EXPECT_TRUE(attribute_traits("number of brothers").one_value);
  EXPECT_FALSE(attribute_traits("number of brothers").changes);
  EXPECT_TRUE(attribute_traits("wifi password").one_value);
  // A generic reading's attribute is none of the tables': several values, no change.
  EXPECT_FALSE(attribute_traits("have been to peru").known);
  // Like the other generic attributes, this one may hold several values: nothing in the name says
  // that there can be only one.
  EXPECT_FALSE(attribute_traits("be afraid of height").one_value);
  // Every attribute a phrasing or a noun names is a row of the table.
  for (const tables::Phrasing& p : tables::phrasings()) {
    // Keeps phrasings and traits in step, so a phrasing added with a misspelt attribute fails
    // here. Names that are empty or end in a space are passed over, as they are not complete
    // attribute names. The test for empty has to come first, because back() on an empty string is
    // undefined.
    if (!p.attribute.empty() && p.attribute.back() != ' ') {
      EXPECT_TRUE(attribute_traits(p.attribute).known) << p.attribute;
    }
  }
}

// Nothing is asserted about the results: the test passes if both readers return for every text. It
// is of most use in a build with sanitizers, where a read past the end of a short text is
// reported.
TEST(StatementsTest, IllFormedAndOddTextsNeverFail) {
  for (const char* text :
       {"", " ", "\xFF\xFE", "my", "I'm", "'s", "Mei's", "I live in", "My rent is", "... ,,, ;;",
        "I I I I am am am", "\xE2\x80\x99s my \xC3", "been", "Been to", "my brothers",
        "new email:", ":", "Hana,", "according to", "I'm 5'", "I weigh", "my dog", "I have no",
        "I never got", "quit", "I'm a", "Our youngest", "the wifi password is", "I paid £5 for",
        "He", "we", "I've been to", "I can't stand", "My car is", "I hate"}) {
    (void)read_statements(text);
    (void)read_question(text);
  }
}

}  // namespace
}  // namespace vexlordb::statements
