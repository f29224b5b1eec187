// A held-out check of the statement reader: sentences of the kind people
// tell an assistant about themselves and those around them, written from
// the reader's interface (statements.h) and the README's account of how a
// statement is read, apart from the reader's tables and its other tests.
// Each sentence lists the readings it should give as (subject, attribute,
// value key, negated), or none. A sentence is read right when its readings
// are exactly those (in any order), besides the few marked as allowed. The
// test prints every wrong reading and the share read right, and fails when
// that share falls below a floor.

#include "knowledge/statements.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb::statements {
// A namespace of its own: the folder's tests are compiled as one unit.
namespace heldout {
namespace {

// One expected reading. `role`, `attribute` and `value` may list
// alternatives split by '|' where the README names a thing without fixing
// its spelling ("allergies" / "allergy", "e-mail" / "email", "A negative").
// An empty value is a statement with none ("can swim").
struct Want {
  // Left at its defaults, the subject is the speaker with no role, name or owner. An expectation
  // about anyone else has to set the kind, because matches() compares it as well as the strings.
  SubjectKind kind = SubjectKind::kSpeaker;
  // Of these three, the role alone may list alternatives. matches() compares name and owner as
  // whole strings, so an empty name asks for a reading that carries no name.
  std::string role, name, owner;
  std::string attribute;
  // Compared with the reading's value key, which is the normalised form. It is therefore written
  // "02-14" or "950 gbp", however the sentence puts it.
  std::string value;
  bool negated = false;
};

// The subject part of a Want on its own. The helpers below build one, and says() and denies() copy
// it into the expectation, so one subject can serve several wants of a sentence.
struct Who {
  SubjectKind kind = SubjectKind::kSpeaker;
  std::string role, name, owner;
};

// The empty braces leave the default kind, the speaker, and three empty strings.
Who me() { return {}; }
// For what the household has as a group, such as its diet or anniversary. What a household shares,
// such as its bank or pets, is expected of the speaker, so those cases use me() although the
// sentence says "we".
Who we() { return {SubjectKind::kHousehold, "", "", ""}; }
// The owner is the person the relation is counted from when that is not the speaker: "Wei, Mei's
// brother" is rel("brother", "wei", "mei"). Leaving out the name matters, since rel("sister") does
// not match a reading whose subject is named "ana".
Who rel(std::string role, std::string name = "", std::string owner = "") {
  return {SubjectKind::kRelation, std::move(role), std::move(name), std::move(owner)};
}
// A person known by name only. The role stays empty, so a reading that also gives this person a
// role does not match.
Who named(std::string name) { return {SubjectKind::kNamed, "", std::move(name), ""}; }
// Pets are the owned things in the cases below. To give an owner without a name, pass an empty
// name first: "Mei's dog" is owned("dog", "", "mei").
Who owned(std::string role, std::string name = "", std::string owner = "") {
  return {SubjectKind::kOwned, std::move(role), std::move(name), std::move(owner)};
}

// The braces fill Want by position: kind, role, name, owner, attribute, value, negated. Five of
// these are strings, so reordering the fields of Want would still compile here while silently
// swapping their meaning.
Want says(const Who& who, std::string attribute, std::string value) {
  return {who.kind, who.role, who.name, who.owner, std::move(attribute), std::move(value), false};
}
Want denies(const Who& who, std::string attribute, std::string value) {
  Want w = says(who, std::move(attribute), std::move(value));
  w.negated = true;
  return w;
}

// One sentence with its expectations. Entries that leave out the last list get an empty one, so
// any reading beyond the wanted ones then makes the sentence wrong.
struct Case {
  const char* text;
  std::vector<Want> want;  // empty: the sentence gives no reading
  std::vector<Want> may;   // readings that are neither wanted nor wrong
};

// Tries the alternatives from left to right. For "a negative|a-" and the key "a-", the bar is at
// 10, "a negative" differs, 11 characters are dropped, and the remaining "a-" matches. An empty
// list holds one empty alternative, so it matches an empty string and nothing else.
bool one_of(std::string_view alternatives, std::string_view got) {
  for (;;) {
    const size_t bar = alternatives.find('|');
    // With no bar left, find gives npos and substr takes the whole rest. The comparison has to
    // come before the npos test below, or the last alternative would be skipped.
    if (alternatives.substr(0, bar) == got) return true;
    if (bar == std::string_view::npos) return false;
    alternatives.remove_prefix(bar + 1);
  }
}

// Compares the subject, attribute, value key and polarity. The value's type and whether the
// reading tells of a change or a correction are not looked at, so a sentence can count as right
// whatever those say.
bool matches(const Want& w, const Reading& r) {
  return r.subject.kind == w.kind && one_of(w.role, r.subject.role) &&
         r.subject.name == w.name && r.subject.owner == w.owner &&
         one_of(w.attribute, r.attribute) && one_of(w.value, r.value.key) &&
         r.negated == w.negated;
}

// There is no default case, which lets a compiler that checks switches over enums point out a kind
// added later. The return after the switch covers a value outside the listed ones.
const char* kind_name(SubjectKind kind) {
  switch (kind) {
    case SubjectKind::kSpeaker: return "speaker";
    case SubjectKind::kHousehold: return "household";
    case SubjectKind::kRelation: return "relation";
    case SubjectKind::kNamed: return "named";
    case SubjectKind::kOwned: return "owned";
  }
  return "?";
}

// Renders an expectation on one line for the printed report: denies(me(), "workplace", "tesco")
// becomes (speaker, workplace, "tesco", -). Empty subject parts are left out, and alternatives are
// printed with their bars.
std::string show(const Want& w) {
  // The first operand has to be a std::string, because adding two character pointers does not
  // compile.
  std::string s = std::string("(") + kind_name(w.kind);
  if (!w.role.empty()) s += " role=" + w.role;
  if (!w.name.empty()) s += " name=" + w.name;
  if (!w.owner.empty()) s += " owner=" + w.owner;
  // The parentheses around the conditional are needed, since + binds more tightly than ?: does.
  s += ", " + w.attribute + ", \"" + w.value + "\", " + (w.negated ? "-" : "+") + ")";
  bool known = false;
  std::string_view alternatives = w.attribute;
  for (;;) {
    const size_t bar = alternatives.find('|');
    // One alternative known to the tables is enough. Once one is found, the short circuit skips
    // further lookups, though the loop still runs to the last alternative.
    known = known || attribute_traits(alternatives.substr(0, bar)).known;
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
  // Helps tell an expectation whose attribute is spelt differently from the tables from a sentence
  // that was misread. A reading with a generic attribute gets the same note, as such attributes
  // are not known to the tables either.
  if (!known) s += " [attribute unknown to the tables]";
  return s;
}

// Goes through Want so that missing and unexpected readings print in the same form and can be
// compared by eye. The fields are again filled by position.
std::string show(const Reading& r) {
  return show(Want{r.subject.kind, r.subject.role, r.subject.name, r.subject.owner, r.attribute,
                   r.value.key, r.negated});
}

// A wrong sentence lowers the share and is printed, but does not fail the test by itself; the one
// expectation is at the end.
TEST(StatementsHeldoutTest, ReadsUnseenSentences) {
  // Pound and euro signs are written as UTF-8 bytes, and the literal is closed before the digits
  // that follow. A hex escape takes in every hex digit after it, so "\xA3950" would be read as one
  // oversized escape.
  const Case cases[] = {
      // Where one lives, and where others do.
      {"We finally moved into the new place in Hove last week.", {says(me(), "home", "hove")}},
      {"living in glasgow these days, loving it", {says(me(), "home", "glasgow")}},
      {"My sister Ana lives in Lisbon.", {says(rel("sister", "ana"), "home", "lisbon")}},
      {"Mei moved to Singapore in the spring.", {says(named("mei"), "home", "singapore")}},
      {"Our address is 14 Harbour Road, Whitby.",
       {says(me(), "address", "14 harbour road, whitby|14 harbour road whitby|14 harbour road")}},
      {"Actually we're in Bath, not Bristol.", {says(me(), "home", "bath")}},
      {"Wei, Mei's brother, lives in Taipei.",
       {says(rel("brother", "wei", "mei"), "home", "taipei")}},
      {"correction, Ana lives in Porto not Lisbon", {says(named("ana"), "home", "porto")}},
      {"Unpacked the last box in our flat in Leith \xF0\x9F\x8E\x89",
       {says(me(), "home", "leith")}},

      // Work and study.
      {"Started at Deloitte on Monday!", {says(me(), "workplace", "deloitte")}},
      {"I quit Globex and I'm at Initech now.", {says(me(), "workplace", "initech")}},
      {"Been working as a paramedic for six years.", {says(me(), "job", "paramedic")}},
      {"My husband is a primary school teacher.",
       {says(rel("husband"), "job", "primary school teacher|teacher")}},
      {"I'm studying law at Leeds.",
       {says(me(), "field of study", "law"), says(me(), "place of study", "leeds")}},
      {"my daughter goes to Hillcrest Primary",
       {says(rel("daughter"), "school", "hillcrest primary")}},
      {"I don't work at Tesco anymore.", {denies(me(), "workplace", "tesco")}},
      {"Im a software engineer at Spotify",
       {says(me(), "job", "software engineer"), says(me(), "workplace", "spotify")}},
      {"my brothers a plumber", {says(rel("brother"), "job", "plumber")}},
      {"I met Jo at uni, she's a dentist now.", {says(named("jo"), "job", "dentist")}},
      {"My brother Tom moved to Dublin and he works at Google now.",
       {says(rel("brother", "tom"), "home", "dublin"),
        says(rel("brother", "tom"), "workplace", "google")}},

      // Partners and managers; a role with a name states them too.
      {"My boyfriend Luca is allergic to shellfish.",
       {says(rel("boyfriend", "luca"), "allergy|allergies", "shellfish"),
        says(me(), "partner", "luca")}},
      {"My new manager is Priya.", {says(me(), "manager", "priya")}},
      {"Broke up with Jonas.", {denies(me(), "partner", "jonas")}},
      {"Sam, my girlfriend, is a vet.",
       {says(rel("girlfriend", "sam"), "job", "vet"), says(me(), "partner", "sam")}},
      {"My boss Priya is vegetarian.",
       {says(rel("boss", "priya"), "diet", "vegetarian"), says(me(), "manager", "priya")}},

      // Age, dates and names.
      {"turned 41 yesterday, feeling old", {says(me(), "age", "41")}},
      {"I'm thirty-four.", {says(me(), "age", "34")}},
      {"my bday is 14 feb", {says(me(), "birthday", "02-14")}},
      {"Our anniversary is March 3rd.", {says(we(), "anniversary", "03-03")}},
      {"I was born in Lagos.", {says(me(), "birthplace", "lagos")}},
      {"My surname is Okonkwo.", {says(me(), "surname", "okonkwo")}},
      {"My name's Rosalind.", {says(me(), "name", "rosalind")}},
      {"Priya's birthday is on the 2nd of October.",
       {says(named("priya"), "birthday", "10-02")}},
      {"My son Ilan is 12.",
       {says(rel("son", "ilan"), "age", "12")},
       {says(me(), "child|children", "ilan")}},
      {"Ilan, my son, is allergic to sesame.",
       {says(rel("son", "ilan"), "allergy|allergies", "sesame")},
       {says(me(), "child|children", "ilan")}},

      // Contact details.
      {"My number is 07700 900461.", {says(me(), "phone number", "07700900461")}},
      {"new email: sam.k@example.org", {says(me(), "email|e-mail", "sam.k@example.org")}},

      // Services the household uses.
      {"My GP is Dr Adeyemi.", {says(me(), "doctor|gp", "dr adeyemi")}},
      {"The vet we use is Dr Hale.", {says(me(), "vet", "dr hale")}},
      {"We bank with Monzo.", {says(me(), "bank", "monzo")}},
      {"Oops, my dentist is Dr Shah, not Dr Patel.", {says(me(), "dentist", "dr shah")}},

      // Health.
      {"I'm vegan now.", {says(me(), "diet", "vegan")}},
      {"We're pescatarian.", {says(we(), "diet", "pescatarian")}},
      {"I'm not vegetarian anymore.", {denies(me(), "diet", "vegetarian")}},
      {"im allergic to shellfish and penicillin",
       {says(me(), "allergy|allergies", "shellfish"),
        says(me(), "allergy|allergies", "penicillin")}},
      {"Mei isn't allergic to nuts.", {denies(named("mei"), "allergy|allergies", "nut")}},
      {"I'm lactose intolerant.", {says(me(), "intolerance|intolerances", "lactose")}},
      {"I take metformin every morning.", {says(me(), "medication|medications", "metformin")}},
      {"I have asthma.", {says(me(), "condition|conditions", "asthma")}},
      {"My blood type is A negative.", {says(me(), "blood type", "a negative|a-")}},
      {"Turns out I'm not allergic to cats after all.",
       {denies(me(), "allergy|allergies", "cat")}},
      {"Mei's dog is allergic to chicken.",
       {says(owned("dog", "", "mei"), "allergy|allergies", "chicken")}},

      // Hands, hair, eyes.
      {"Im left handed", {says(me(), "handedness", "left")}},
      {"Raj isn't left-handed.", {denies(named("raj"), "handedness", "left")}},
      {"dyed my hair pink", {says(me(), "hair colour|hair color", "pink")}},
      {"My eyes are hazel.", {says(me(), "eye colour|eye color", "hazel")}},

      // What one owns, pets and children.
      {"We just bought a Tesla.", {says(me(), "car", "tesla")}},
      {"Got a new laptop, a ThinkPad X1.", {says(me(), "laptop", "thinkpad x1")}},
      {"We have two dogs.", {says(me(), "pet|pets", "dog")}},
      {"My cat Mittens is on insulin.",
       {says(owned("cat", "mittens"), "medication|medications", "insulin")},
       {says(me(), "pet|pets", "mittens|cat")}},
      {"We've got three kids.", {says(me(), "number of children", "3")}},

      // Money.
      {"My rent is \xC2\xA3" "950 a month.", {says(me(), "rent", "950 gbp")}},
      {"our mortgage went up to $1,850", {says(me(), "mortgage", "1850 usd")}},
      {"I charge 85 euros an hour.", {says(me(), "hourly rate", "85 eur")}},
      {"I earn \xE2\x82\xAC" "52,000 a year.", {says(me(), "salary", "52000 eur")}},
      {"My gym membership costs $45 a month.",
       {says(me(), "price of gym membership", "45 usd")}},

      // Named events.
      {"Team standup is at 9:15 every day.",
       {says(me(), "time of team standup", "9:15|09:15")}},
      {"Book club moved to Thursdays.", {says(me(), "day of book club", "thursday")}},
      {"Correction: my yoga class is on Wednesday, not Tuesday.",
       {says(me(), "day of yoga class", "wednesday")}},
      {"Choir practice is on Tuesdays at 7:30pm.",
       {says(me(), "day of choir practice", "tuesday"),
        says(me(), "time of choir practice", "19:30")}},
      {"the quarterly review is on 12 March", {says(me(), "date of quarterly review", "03-12")}},

      // Languages.
      {"I speak Portuguese and a bit of Japanese.",
       {says(me(), "language|languages", "portuguese"),
        says(me(), "language|languages", "japanese")}},
      {"My first language is Tagalog.", {says(me(), "native language", "tagalog")}},
      {"My husband doesn't speak German.",
       {denies(rel("husband"), "language|languages", "german")}},

      // Teams, hobbies, drinks, favourites, abilities.
      {"I support Leeds United.", {says(me(), "team|teams", "leeds united")}},
      {"I do pottery on weekends.", {says(me(), "hobby|hobbies", "pottery")}},
      {"I do not drink alcohol.", {denies(me(), "drink|drinks", "alcohol")}},
      {"fav colour is teal", {says(me(), "favourite colour|favourite color", "teal")}},
      {"I'd pick Lisbon over any other city.", {says(me(), "favourite city", "lisbon")}},
      {"I can't swim.", {denies(me(), "can swim", "")}},

      // No reading: the past, plans, limited stays, questions, others'
      // beliefs, conditionals, chit-chat, a "she" standing for no one.
      {"I used to live in Porto.", {}},
      {"Back in 2015 I worked at a bakery in Lyon.", {}},
      {"We're thinking of moving to Cardiff.", {}},
      {"Going to start learning Korean next year.", {}},
      {"I might get a dog.", {}},
      {"I'll be 40 in May.", {}},
      {"In Edinburgh for the weekend!", {}},
      {"I'm in Berlin for a conference until Thursday.", {}},
      {"Where does my brother live?", {}},
      {"Is my dentist appointment on Friday?", {}},
      {"My mum thinks I'm vegetarian.", {}},
      {"Ana reckons her boss is Mark.", {}},
      {"If I get the job, I'll move to Leeds.", {}},
      {"haha that's hilarious", {}},
      {"thanks, that really helps!", {}},
      {"Good morning! How are you today?", {}},
      {"I thought my blood type was O negative.", {}},
      {"I spent three years in Oslo after uni.", {}},
      {"My sister is moving to Perth next month.", {}},
      {"She lives in Leeds now.", {}},
  };

  size_t right = 0;
  for (const Case& c : cases) {
    // Kept in a local for the whole iteration because `extra` holds pointers into its readings.
    const TextReading got = read_statements(c.text);
    // Marks the readings already claimed, so that one reading cannot satisfy two wants.
    std::vector<bool> used(got.readings.size(), false);
    std::vector<const Want*> missing;
    // Each want takes the first unclaimed reading that fits and there is no going back, so the
    // wants of one sentence should not overlap in what they accept.
    for (const Want& w : c.want) {
      bool found = false;
      for (size_t i = 0; i < got.readings.size() && !found; ++i) {
        // Sets both flags at once; `found` then ends the loop, leaving a second equal reading
        // unclaimed to be counted as extra below.
        if (!used[i] && matches(w, got.readings[i])) used[i] = found = true;
      }
      if (!found) missing.push_back(&w);
    }
    std::vector<const Reading*> extra;
    for (size_t i = 0; i < got.readings.size(); ++i) {
      if (used[i]) continue;
      bool allowed = false;
      // An allowed reading is not used up by matching. For Mittens, pet readings of "mittens" and
      // of "cat" would both pass under the one entry.
      for (const Want& w : c.may) allowed = allowed || matches(w, got.readings[i]);
      if (!allowed) extra.push_back(&got.readings[i]);
    }
    // This covers sentences that should give nothing too: with no wants, nothing can be missing,
    // and the sentence is right when no reading is left over.
    if (missing.empty() && extra.empty()) {
      ++right;
      continue;
    }
    // Printed rather than reported as a test failure, so the wrong sentences can be seen even in a
    // run that passes.
    std::printf("WRONG  \"%s\"\n", c.text);
    if (c.want.empty()) std::printf("  expected: no reading\n");
    for (const Want* w : missing) std::printf("  missing:  %s\n", show(*w).c_str());
    for (const Reading* r : extra) std::printf("  got:      %s\n", show(*r).c_str());
    // Without this line, a sentence that gave nothing at all would list what is missing and leave
    // open what came instead.
    if (!missing.empty() && got.readings.empty()) std::printf("  got:      no reading\n");
  }

  const size_t total = std::size(cases);
  // Both counts are converted first, since dividing them as integers would give 0 for anything
  // short of a full score.
  const double share = static_cast<double>(right) / static_cast<double>(total);
  std::printf("held-out sentences read right: %zu of %zu (%.2f)\n", right, total, share);
  // The table holds 100 sentences, so 80 right passes and 79 fails. Twenty of them expect no
  // reading, which means a reader that returned nothing at all would still score 0.20. Adding or
  // removing sentences shifts what the floor allows.
  EXPECT_GE(share, 0.80) << "the share of held-out sentences read right fell below the floor";
}

}  // namespace
}  // namespace heldout
}  // namespace vexlordb::statements
