// The reader measured on one hundred sentences written for it, apart from
// every data set and before the reader was tuned: each with the readings a
// careful reader of English takes from it (subject key, attribute, value
// key, polarity), or none. Prints every sentence read wrongly and fails
// below 90 % read right. Rules are never fitted to a sentence of this
// list: a wrong one is fixed, if at all, by a rule a reader of English
// would call right, and otherwise stays wrong here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "knowledge/statements.h"

namespace vexlordb::statements {
namespace {

// subject key, attribute, value key, negated
using Expected = std::tuple<std::string, std::string, std::string, bool>;

struct Sentence {
  const char* text;
  std::vector<Expected> readings;
};

const std::vector<Sentence>& sentences() {
  static const std::vector<Sentence> list = {
      // Where someone lives, and where they are only for a while.
      {"I've been living in Leeds since 2019.", {{"", "home", "leeds", false}}},
      {"We relocated to Porto over the summer.", {{"", "home", "porto", false}}},
      {"Just moved into a little flat in Galway!", {{"", "home", "galway", false}}},
      {"My brother lives in Toronto.", {{"role:brother", "home", "toronto", false}}},
      {"I used to live in Lisbon.", {}},
      {"We might move to Valencia next year.", {}},
      {"I'm in Oslo this weekend for a wedding.", {}},
      // Work.
      {"I work for Initech as a data analyst.",
       {{"", "workplace", "initech", false}, {"", "job", "data analyst", false}}},
      {"Started a new job at Hooli last week.", {{"", "workplace", "hooli", false}}},
      {"My wife is a paediatric nurse.", {{"role:wife", "job", "paediatric nurse", false}}},
      {"I quit Vandelay and joined Kramerica.", {{"", "workplace", "kramerica", false}}},
      {"I'm a freelance translator.", {{"", "job", "freelance translator", false}}},
      {"Priya, my manager, is based in Singapore.",
       {{"", "manager", "priya", false}, {"role:manager=priya", "home", "singapore", false}}},
      {"Tom thinks I'm 35.", {}},
      // Age and birthdays.
      {"I turned 41 on Saturday.", {{"", "age", "41", false}}},
      {"My daughter Noa is seven.", {{"role:daughter=noa", "age", "7", false}}},
      {"My aunt Rosa's birthday is on the 9th of June.",
       {{"role:aunt=rosa", "birthday", "06-09", false}}},
      {"I was born on 14 February 1988.", {{"", "birthday", "1988-02-14", false}}},
      {"I was born in Cork but grew up in Dublin.",
       {{"", "birthplace", "cork", false}, {"", "hometown", "dublin", false}}},
      // Contact details and the services used.
      {"My number's 07700 900461.", {{"", "phone number", "07700900461", false}}},
      {"You can email me at sam.k@example.org.", {{"", "email", "sam.k@example.org", false}}},
      {"Our dentist is Dr Haddad.", {{"", "dentist", "dr haddad", false}}},
      {"Dr Faure is the GP I see at the Riverside practice.", {{"", "doctor", "dr faure", false}}},
      {"We bank with Monzo.", {{"", "bank", "monzo", false}}},
      {"Our son goes to Westfield Primary.", {{"role:son", "school", "westfield primary", false}}},
      // Health.
      {"I'm vegan.", {{"", "diet", "vegan", false}}},
      {"I'm not vegetarian any more.", {{"", "diet", "vegetarian", true}}},
      {"My husband is allergic to shellfish.", {{"role:husband", "allergy", "shellfish", false}}},
      {"I'm not allergic to latex.", {{"", "allergy", "latex", true}}},
      {"I take levothyroxine every morning.", {{"", "medication", "levothyroxine", false}}},
      {"I've had asthma since I was a kid.", {{"", "condition", "asthma", false}}},
      {"My blood type is B positive.", {{"", "blood type", "b+", false}}},
      // Body and traits.
      {"I've always been left-handed.", {{"", "handedness", "left", false}}},
      {"I write with my right hand.", {{"", "handedness", "right", false}}},
      {"My eyes are hazel.", {{"", "eye colour", "hazel", false}}},
      {"I've got curly red hair.",
       {{"", "hair colour", "red", false}, {"", "hair style", "curly", false}}},
      // Favourites.
      {"My favourite colour is teal.", {{"", "favourite colour", "teal", false}}},
      {"Risotto is my favourite dish.", {{"", "favourite dish", "risotto", false}}},
      {"I'd choose cherries over any other fruit.", {{"", "favourite fruit", "cherry", false}}},
      // Things owned.
      {"I drive an old Volvo.", {{"", "car", "volvo", false}}},
      {"Sold the Fiesta and bought a Kia.", {{"", "car", "kia", false}}},
      {"My phone is a Galaxy S23.", {{"", "phone", "galaxy s23", false}}},
      {"I use a MacBook Air for work.", {{"", "laptop", "macbook air", false}}},
      // Money.
      {"Our rent is $2,400 a month.", {{"", "rent", "2400 usd", false}}},
      {"I pay eight hundred euros a month in rent.", {{"", "rent", "800 eur", false}}},
      {"My salary is £52k.", {{"", "salary", "52000 gbp", false}}},
      {"I charge sixty quid an hour for lessons.", {{"", "hourly rate", "60 gbp", false}}},
      {"The gym costs me €35 a month.", {{"", "price of gym", "35 eur", false}}},
      // Named events, and what is no event.
      {"Our book club meets on Wednesdays.", {{"", "day of book club", "wednesday", false}}},
      {"The quarterly review is at 2pm on Friday.",
       {{"", "time of quarterly review", "14:00", false},
        {"", "day of quarterly review", "friday", false}}},
      {"Mia's swimming lesson moved to Thursday.",
       {{"name:mia", "day of swimming lesson", "thursday", false}}},
      {"The library closes at 6pm on Saturdays.", {}},
      // Languages, teams, hobbies, pets, children, abilities.
      {"I speak Portuguese and Italian.",
       {{"", "language", "portuguese", false}, {"", "language", "italian", false}}},
      {"My mother tongue is Tagalog.", {{"", "native language", "tagalog", false}}},
      {"Die-hard Celtic supporter here.", {{"", "team", "celtic", false}}},
      {"My hobbies are bouldering and pottery.",
       {{"", "hobby", "bouldering", false}, {"", "hobby", "pottery", false}}},
      {"We have two cats.", {{"", "pet", "cat", false}, {"", "number of cats", "2", false}}},
      {"I've got three kids.", {{"", "number of children", "3", false}}},
      {"My sister has no children.", {{"role:sister", "number of children", "0", false}}},
      {"I can't swim.", {{"", "can swim", "", true}}},
      {"I never learned to cook.", {{"", "can cook", "", true}}},
      // Partners.
      {"Jonas and I split up; I'm seeing Ana now.", {{"", "partner", "ana", false}}},
      {"I'm married to Claire.", {{"", "partner", "claire", false}}},
      // Relatives and acquaintances, by role and name in every order.
      {"My boyfriend Luca works at a bakery.",
       {{"", "partner", "luca", false}, {"role:boyfriend=luca", "workplace", "bakery", false}}},
      {"Wei, Mei's brother, lives in Leeds.", {{"role:brother@mei=wei", "home", "leeds", false}}},
      {"Mei's cousin Jun is a pharmacist.", {{"role:cousin@mei=jun", "job", "pharmacist", false}}},
      {"Ilan, my son, is allergic to peanuts.", {{"role:son=ilan", "allergy", "peanut", false}}},
      {"My cat Pixel is twelve.", {{"own:cat=pixel", "age", "12", false}}},
      {"Bob's email is bob@fastmail.com.", {{"name:bob", "email", "bob@fastmail.com", false}}},
      {"Carla lives in Rome and works at the embassy.",
       {{"name:carla", "home", "rome", false}, {"name:carla", "workplace", "embassy", false}}},
      // Corrections and changes.
      {"Actually, my dentist appointment is on Thursday, not Tuesday.",
       {{"", "day of dentist appointment", "thursday", false}}},
      {"Correction: the rent is £950, not £1,000.", {{"", "rent", "950 gbp", false}}},
      {"Turns out my blood type is A negative.", {{"", "blood type", "a-", false}}},
      {"I no longer work at Globex.", {{"", "workplace", "globex", true}}},
      // What is not read.
      {"If I get the job, I'll move to Leeds.", {}},
      {"Do you know where I live?", {}},
      {"Where did you say the meeting was?", {}},
      {"My parents think I'm a doctor.", {}},
      {"Is my rent due on Friday?", {}},
      {"I lived in Madrid for a year after university.", {}},
      {"We're staying in Bruges for a conference.", {}},
      {"I'll be 40 next month.", {}},
      {"Maybe I'll switch to a vegetarian diet.", {}},
      {"She used to work at Tesco.", {}},
      {"Happy birthday to my sister!", {}},
      {"The weather in Bath is lovely today.", {}},
      {"Honestly, I love it here.", {}},
      {"I'm thinking about buying a Tesla.", {}},
      {"Dinner with Sarah is at 7 tonight.", {}},
      // More of each kind.
      {"My grandmother was born in Naples.", {{"role:grandmother", "birthplace", "naples", false}}},
      {"Our vet, Dr Mbeki, is brilliant with cats.", {{"", "vet", "dr mbeki", false}}},
      {"I don't have a car.", {{"", "car", "", true}}},
      {"My new address is 4 Elm Row, Leith.", {{"", "address", "4 elm row leith", false}}},
      {"I'm studying law at Edinburgh.",
       {{"", "field of study", "law", false}, {"", "place of study", "edinburgh", false}}},
      {"I'm 29 and live in Cardiff with my partner.",
       {{"", "age", "29", false}, {"", "home", "cardiff", false}}},
      {"My son's piano teacher is Mrs Adeyemi.",
       {{"role:son", "piano teacher", "mrs adeyemi", false}}},
      {"My mum's phone number is 555 0137.", {{"role:mother", "phone number", "5550137", false}}},
      {"Lars is my landlord.", {{"", "landlord", "lars", false}}},
      {"I'm originally from Ghana.", {{"", "hometown", "ghana", false}}},
      {"My partner and I have a dog called Biscuit.", {{"", "pet", "dog", false}}},
  };
  return list;
}

std::vector<Expected> read(const char* text) {
  std::vector<Expected> out;
  for (const Reading& r : read_statements(text).readings) {
    out.emplace_back(subject_key(r.subject), r.attribute, r.value.key, r.negated);
  }
  return out;
}

std::string show(const std::vector<Expected>& readings) {
  if (readings.empty()) return "(no reading)";
  std::string out;
  for (const auto& [subject, attribute, value, negated] : readings) {
    if (!out.empty()) out += "; ";
    out += "(" + (subject.empty() ? std::string("speaker") : subject) + ", " + attribute + ", " +
           value + (negated ? ", -)" : ", +)");
  }
  return out;
}

TEST(StatementsEvaluation, ReadsAtLeastNineInTenOfAHundredSentences) {
  size_t right = 0;
  for (const Sentence& s : sentences()) {
    std::vector<Expected> got = read(s.text), want = s.readings;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got == want) {
      ++right;
    } else {
      std::printf("WRONG  %s\n       read:     %s\n       expected: %s\n", s.text,
                  show(got).c_str(), show(want).c_str());
    }
  }
  std::printf("read right: %zu of %zu\n", right, sentences().size());
  EXPECT_GE(right * 10, sentences().size() * 9);
}

}  // namespace
}  // namespace vexlordb::statements
