// The statement reader: what a text says, as statements of the form
// (subject, attribute, value, polarity), read from its words by tables of
// phrasings (knowledge/statement_tables.h), whatever frame another text
// happens to share with it.
//
//   "I live in Bristol."                        (speaker, home, bristol, +)
//   "Finally settled in Bath, boxes everywhere" (speaker, home, bath, +), a change
//   "My sister lives in Rome."                  (sister of the speaker, home, rome, +)
//   "Dr Lindqvist is the vet we take the dog to." (speaker, vet, dr lindqvist, +)
//   "My hourly rate's a hundred and twenty bucks." (speaker, hourly rate, 120 usd, +)
//   "My son isn't allergic to penicillin."      (son of the speaker, allergy, penicillin, -)
//   "Actually the team meeting is on Tuesday, not Monday."
//                                               (speaker, day of "team meeting", tuesday, +),
//                                               a correction giving up monday
//
// Subjects: the speaker ("I", a sentence with no subject in chat: "Just
// turned 30!"); "we" / "our", the speaker's household, read as the speaker
// for the attributes a household shares (where they live, what they own
// together, the services they use) and as a subject of its own otherwise;
// a relative or acquaintance of the speaker by role, with or without a
// name ("my sister", "my son Ilan", "Ilan, my son", "my boss Priya"); a
// named person and that person's relatives ("Mei", "Mei's brother Wei",
// "Wei, Mei's brother"); a pet or a thing the speaker owns, by its name or
// role ("my cat Mittens", "my car").
//
// A predicate no table covers, of a subject the reader knows, gives a
// generic reading (AttributeTraits::generic): "My dog sheds." (own:dog,
// shed, none, +); "I never set foot in Peru." (speaker, have been to peru,
// peru, -).
//
// What is not read: the past ("I used to live in Bristol"), plans and
// possibilities ("we might move to Bath", "next month"), a stay of limited
// time ("in Bath this weekend", "for a conference"), questions (see
// read_question), what someone else believes ("Tom thinks I'm 30"),
// conditionals ("if I move to Bath").
//
// All functions are pure and thread-safe; the tables are compiled in.
// Texts are UTF-8; ill-formed bytes never fail a call.

#ifndef VEXLORDB_KNOWLEDGE_STATEMENTS_H_
#define VEXLORDB_KNOWLEDGE_STATEMENTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::statements {

// ---- Subjects --------------------------------------------------------------

enum class SubjectKind : uint8_t {
  kSpeaker,    // the one who speaks ("I"), and "we" for a household attribute
  kHousehold,  // "we" / "our" for any other attribute
  kRelation,   // someone by their role to an owner: "my sister", "Mei's brother Wei"
  kNamed,      // a person (or other being) by name only: "Mei", "Dr Okafor"
  kOwned,      // a pet or thing of an owner by role: "my car", "my cat Mittens"
};

struct Subject {
  SubjectKind kind = SubjectKind::kSpeaker;
  // kRelation / kOwned: the role, singular, lower case and canonical
  // ("sister", "son", "cat", "car"; "mum" is "mother", "boss" and
  // "supervisor" are "manager", "kid" is "child"); else empty.
  std::string role;
  // The name, lower case, honorific kept ("ilan", "dr okafor"); empty when
  // none is given.
  std::string name;
  // Whose role it is: empty for the speaker, else the owner's name ("mei").
  std::string owner;
  // kRelation: the place among siblings or children the words give ("older",
  // "eldest", "younger", "youngest"; "big" is "older", "little" "younger",
  // "elder" "older", "oldest" "eldest"); else empty. "My older brother" and
  // "my younger brother" are two people.
  std::string rank;

  bool operator==(const Subject&) const = default;
};

enum class SubjectMatch : uint8_t {
  kSame,       // one subject: the same name, or the same role of one owner
  kDifferent,  // two subjects ("I" / "my sister"; "my sister" / "my son")
  kUnknown,    // cannot tell ("my son" / "Ilan")
};
SubjectMatch match_subjects(const Subject& a, const Subject& b);

// A stable text for a subject, for storing and indexing readings: "" for
// the speaker, "we" for the household, "role:sister", "role:son=ilan",
// "name:mei", "role:brother@mei=wei", "own:cat=mittens". Two subjects with
// one key are one.
std::string subject_key(const Subject& subject);

// ---- Attributes ------------------------------------------------------------

// What the tables say of an attribute.
struct AttributeTraits {
  bool known = false;      // the attribute is one of the tables'
  bool one_value = false;  // holds one value at a time (home, age) or several (languages)
  bool changes = false;    // changes over time (home, job, age) or not (blood type, birthday)
  bool health = false;     // allergies, medications, conditions, blood type, diet
  bool household = false;  // "we" / "our" state it for the speaker (home, vet, car)
  // The attribute is a generic reading's predicate, none of the tables':
  // a clause of a subject the reader knows whose predicate no table covers,
  // read as the predicate with its object ("snore", "have tattoo", "know
  // about surprise party", "have been to japan", "be afraid of spider";
  // "be" and "be than me", whose value is an adjective or a comparative).
  // It holds several values and never changes (known, one_value and
  // changes are false): two readings of it are only ever the same fact or
  // opposite (a negation, or antonym values); its readings tell of no
  // change and give no value up.
  bool generic = false;
};

// The traits of an attribute as readings name it ("home", "age",
// "favourite fruit", "day of team meeting"). Attributes made from a
// pattern ("favourite <noun>", "day of <event>", "price of <thing>",
// "number of <things>") take the traits of their pattern; any other
// attribute is a generic reading's.
AttributeTraits attribute_traits(std::string_view attribute);

// Two attributes are one: the same name, or one aspect ("day of", "time
// of", "date of", "price of", ...) of two names of one event or thing,
// where one name holds every word of the other and both end in the same
// head, the longer only adding what the shorter leaves out ("recital" /
// "dance recital", "team meeting" / "weekly team meeting"); two names that
// each say something the other does not are two ("dance recital" / "piano
// recital"). The reader names one event in one text as its words say;
// compare readings of two texts by this rather than by their names alone.
bool match_attributes(std::string_view a, std::string_view b);

// The attribute of a choice between two ("prefers tea over coffee" is a
// "preference between coffee and tea"), the two in alphabetical order.
inline constexpr std::string_view kPreferenceBetween = "preference between ";

// ---- Values ----------------------------------------------------------------

enum class ValueType : uint8_t {
  kNone,    // the statement holds no value: "I can drive" (attribute "can drive")
  kName,    // a person, place or organisation: "bath", "dr rowe", "acme"
  kAmount,  // money or a quantity with a unit: "110 usd", "24 kg"
  kNumber,  // a count or age: "30"
  kDate,    // "03-04" (month-day), "2024", "2024-03-04"
  kDay,     // a weekday: "tuesday"
  kTime,    // a time of day: "14:30"
  kWord,    // a word of the lexicon: "green", "vegetarian", "left"
};

struct Value {
  ValueType type = ValueType::kNone;
  std::string text;  // as written, trimmed ("a hundred and ten bucks")
  // Normalised, comparable: "110 usd" (per hour where the attribute says
  // so), "14:30", "tuesday", "bath", the lemma of a word ("green").
  std::string key;

  bool operator==(const Value&) const = default;
};

enum class ValueMatch : uint8_t {
  kSame,          // one value: the same key, or the lexicon calls them the same
                  // (synonyms, one more general or specific than the other);
                  // two statements with no value ("can swim" / "can't swim")
  kOpposite,      // the lexicon calls them antonyms ("left" / "right")
  kOther,         // another value of the same type
  kIncomparable,  // values of two types ("tuesday" / "14:30"), or one value and none
};
ValueMatch match_values(const Value& a, const Value& b);

// ---- Readings --------------------------------------------------------------

struct Reading {
  Subject subject;
  std::string attribute;
  Value value;
  // Denies it: "isn't allergic", "never learned to drive". A value given
  // up ("no longer vegan", "quit Globex", "broke up with Jo") is read as
  // denied, a change, with the value as `former` too; when the same text
  // names the new value ("... and joined Acme"), the two are one reading
  // of the new value with that former.
  bool negated = false;
  // Tells of a change: "moved to", "now", "these days", "new", "started
  // at", "turned", "got the keys to".
  bool change = false;
  // Corrects what was said before: "actually", "correction", "turns out",
  // "oops", "not <value>".
  bool correction = false;
  // A value the statement gives up: "from Bristol", "not Monday", "quit
  // Globex", "broke up with Jo", "sold the Skoda"; type kNone when none.
  Value former;
  // The clause read: byte offsets into the text.
  size_t begin = 0;
  size_t end = 0;

  bool operator==(const Reading&) const = default;
};

struct TextReading {
  std::vector<Reading> readings;
  // Every clause of the text holding a statement was read: the text says
  // nothing beyond its readings (filler such as "boxes everywhere" or
  // "cake and everything" aside). False for a text with no reading.
  bool whole = false;
};

// Reads the statements of a text, clause by clause, in text order.
TextReading read_statements(std::string_view text);

// A question about one attribute of one subject: "Where do I live?" (the
// speaker's home), "Who's my GP?", "How much is my rent?", "When is the
// team meeting?" (its day; "What time is ..." its time), "Remind me where I
// live". Nothing for any other text, nor for a question of the past ("Where
// did I live before?").
struct QuestionReading {
  Subject subject;
  std::string attribute;

  bool operator==(const QuestionReading&) const = default;
};
std::optional<QuestionReading> read_question(std::string_view text);

}  // namespace vexlordb::statements

#endif  // VEXLORDB_KNOWLEDGE_STATEMENTS_H_
