// The tables of the statement reader (knowledge/statements.h): the
// attributes people tell an assistant about themselves and others, with
// their traits, and the phrasings that state each one. Written from the
// English language; compiled in; every lookup structure is built once, on
// first use (thread-safe), and only read after.
//
// How an attribute is added:
//   1. a row in kAttributes (statement_tables.cc): its name as readings
//      give it, the shape of its value, and its traits (one value or
//      several, changes over time or not, a health fact, stated by "we" /
//      "our" for the speaker);
//   2. the phrasings that state it:
//      - nouns that name it, for the copulas both ways round ("my rent is
//        £950", "£950 is my rent", "the vet we use is Dr Rowe", "my rent's
//        £950"): rows of kNouns;
//      - verbs, and a copula with its complement, that state it ("live in
//        _", "be allergic to _", "charge _"): rows of kPhrasings, the verb
//        as its lemma (every inflection is read) and the words after it,
//        "_" where the value stands, "a/an" for alternatives, "?" before an
//        optional word;
//      - where things owned state it ("have a cat", "bought a Kia"): the
//        noun classes below (pets, products, dwellings).
//   The reader needs no change for a new row, but for an attribute whose
//   value is a word and only some words will do: it says which in
//   word_value_fits (statements.cc; a diet is a diet word, a pet an
//   animal). Add a case of the new attribute to the reader's table of
//   cases (statements_test.cc).
//
// Attributes made from a pattern: "favourite <noun>", "day of <event>",
// "time of <event>", "date of <event>", "departure time of <event>",
// "arrival time of <event>", "length of <event>", "price of <thing>",
// "number of <things>", "<anything> password" (and code, pin, number,
// reference, registration),
// "can <verb>", "<subject> teacher" (and tutor, coach, instructor,
// supervisor, advisor) take the traits of their pattern's row; a relative
// by role ("sister", "cousin", "mother": "Hana is Tariq's sister") the
// traits of the row "relative" (or "mother" and "father", which hold one).

#ifndef VEXLORDB_KNOWLEDGE_STATEMENT_TABLES_H_
#define VEXLORDB_KNOWLEDGE_STATEMENT_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexlordb::statements::tables {

// What an attribute's value is.
enum class Shape : uint8_t {
  kPlace,      // a place or organisation: a name ("Bath", "Acme") or a noun ("a bakery")
  kPerson,     // a person by name ("Jo", "Dr Rowe")
  kThing,      // a product or thing owned, by name ("a Skoda", "a Pixel 8")
  kJob,        // an occupation ("a nurse", "a data analyst")
  kWord,       // a word of the language: a colour, a diet, a food, a language
  kNumber,     // a count or an age
  kDate,       // a day of the year, with or without its year
  kDay,        // a weekday
  kTime,       // a time of day
  kAmount,     // money
  kPhone,      // a phone number, read as its digits
  kEmail,      // an e-mail address, read as written
  kAddress,    // a postal address, read as written
  kBloodType,  // "O negative", "AB+"
  kNone,       // no value: "can swim"
  kWeight,     // a body's weight, in kilograms: "68 kg", "150 lbs", "11 stone"
  kHeight,     // a body's height, in centimetres: "1.78 m", "5 foot 10", "5'10"
  kDuration,   // a length of time, in minutes: "40 minutes", "an hour and a half"
  kCode,       // a code, password or reference, as written: "4411", "bluebird22", "KX4 9PQ"
};

struct Attribute {
  std::string_view name;  // as readings give it; a pattern's row ends with a space ("favourite ")
  Shape shape;
  bool one_value;  // holds one value at a time
  bool changes;    // changes over time
  bool health;     // allergies, medications, conditions, blood type, diet
  bool household;  // "we" / "our" state it for the speaker
};

// The row of an attribute, by its name or its pattern ("favourite fruit"
// -> the row "favourite "); null when none.
const Attribute* find_attribute(std::string_view name);
std::span<const Attribute> attributes();

// ---- Phrasings ---------------------------------------------------------------

enum PhrasingFlag : uint32_t {
  kChange = 1 << 0,        // tells of a change ("move to", "start at", "turn"); its past holds now
  kGivesUp = 1 << 1,       // the value is given up ("quit", "break up with", "sell")
  kFromFormer = 1 << 2,    // "from X" in its clause names the former value ("moved from X to Y")
  kPastHolds = 1 << 3,     // its past tense states what holds ("was born in", "grew up in")
  kNeedsNow = 1 << 4,      // read only beside a cue of the present ("I'm in Bath these days")
  kList = 1 << 5,          // the value may be a list ("speak French and German")
  kNameOnly = 1 << 6,      // the value must be a name ("join Acme", not "join a choir")
  kProgressive = 1 << 7,   // read only in the progressive ("I'm seeing Ana")
  kGerund = 1 << 8,        // the value is a verb in -ing ("go climbing")
  kMedicine = 1 << 9,      // the value must read as a medicine ("take X daily", "statins")
  kRate = 1 << 10,         // the attribute follows the amount's period ("charge _ an hour")
  kObject = 1 << 11,       // the attribute follows the object ("have a cat", "bought a Kia")
  kSubjectAttr = 1 << 12,  // the attribute is the subject's ("my rent went up to _")
  kSpeakerOnly = 1 << 13,  // the speaker whatever the subject ("you can reach me on _")
  kModalOk = 1 << 14,      // read after "would" ("I'd pick X over anything")
  kFavourite = 1 << 15,    // a favourite, its kind from "any other <noun>" or the lexicon
  kInverse = 1 << 16,      // a denial states it ("I don't eat meat": vegetarian)
  kHabitual = 1 << 17,     // not read in the progressive: "I'm playing the piano" is what one
                           // does now, not a pastime ("I've been playing it for years" is)
  kPriceOf = 1 << 18,      // "paid _ for <thing>": the attribute is its pattern's ("price
                           // of ") with the thing named after the phrasing's last word
  kValueIsSubject = 1 << 19,  // the clause's subject is the value and the object's owner the
                              // reading's subject ("Dr Ito supervises my thesis", "Mr Obi
                              // teaches my son")
  kDeparture = 1 << 20,    // an event's time read as its departure ("the train leaves at 7")
  kArrival = 1 << 21,      // an event's time read as its arrival ("the flight lands at 9")
};

// A verb, or a copula ("be") with its complement, and the words after it.
struct Phrasing {
  std::string_view verb;  // the lemma ("live", "be", "have")
  // The words after the verb: "in/at _"; "?" marks an optional word, "/"
  // separates alternatives, "_" stands where the value is.
  std::string_view words;
  std::string_view attribute;  // empty with kObject / kSubjectAttr / kFavourite
  uint32_t flags;
  // The value when the words state it ("be left handed" -> "left"); "*"
  // for the word matched last ("be vegan" -> "vegan"); empty when the value
  // is read at "_".
  std::string_view value;
};
std::span<const Phrasing> phrasings();
// The phrasings of a verb lemma, by index into phrasings().
std::span<const uint16_t> phrasings_of(std::string_view lemma);

// The forms a verb is written in, and what each says of time.
enum class Tense : uint8_t { kBase, kPresent3, kPast, kParticiple, kPastOrParticiple, kIng };
struct VerbForm {
  std::string_view lemma;
  Tense tense;
};
// The readings of a word as a form of a verb the reader knows (the
// phrasings' verbs, auxiliaries, verbs of saying and believing, of plans):
// at most three, none when it is no such form.
std::span<const VerbForm> verb_forms(std::string_view word);

// The past participle of a verb's lemma ("see" -> "seen", "try" ->
// "tried", "have" -> "had").
std::string participle(std::string_view lemma);

// A noun (of one or more words) that names an attribute: "rent", "phone
// number", "gp", "eyes".
struct Noun {
  std::string_view words;
  std::string_view attribute;
  bool role_too;  // also a person or thing in its own right ("my wife", "my car")
  bool colour;    // names the attribute only with a colour value ("my eyes are hazel")
};
// The longest noun of kNouns that `words` start with (words[0], words[1],
// ...), with the number of words it spans; null when none.
const Noun* find_noun(std::span<const std::string_view> words, size_t* length);
size_t noun_count();

// ---- Word classes --------------------------------------------------------------

enum class RoleKind : uint8_t { kRelation, kPet, kThing };
struct Role {
  std::string_view word;  // as written, singular or plural ("mum", "kids")
  std::string_view role;  // canonical, singular ("mother", "child")
  RoleKind kind;
};
// A relative, acquaintance, pet or thing owned by role ("sister", "boss",
// "cat", "car"); null when none.
const Role* find_role(std::string_view word);

// Heads of "<subject> teacher" ("piano teacher", "swimming coach").
bool is_teacher_noun(std::string_view word);
// Heads of the codes, passwords and references one keeps ("wifi password",
// "door code", "locker number", "booking reference"): each such noun
// phrase names an attribute of the row "code".
bool is_code_noun(std::string_view word);
// Heads of named events ("meeting", "lesson", "appointment").
bool is_event_noun(std::string_view word);
// Words that say how often an event is, dropped from its name ("weekly").
bool is_frequency_word(std::string_view word);
// Homes ("flat", "house"): "a flat in Bath" states where one lives.
bool is_dwelling_noun(std::string_view word);
// A maker or model of a car, phone or laptop ("Skoda", "Pixel",
// "ThinkPad"), lower case: the attribute it states ("car"); empty when none.
std::string_view product_attribute(std::string_view word);
// Occupations ("nurse", "analyst", "translator"), as the head of a job.
bool is_occupation(std::string_view word);
// Names of languages ("portuguese", "tagalog").
bool is_language(std::string_view word);
// Diets ("vegan", "pescatarian").
bool is_diet(std::string_view word);
// Colours of eyes and of hair.
bool is_eye_colour(std::string_view word);
bool is_hair_colour(std::string_view word);
// The attribute of the hair a word states: "hair colour" ("red"), "hair
// length" ("long"), "hair style" ("curly", "bald"); empty for another word.
std::string_view hair_attribute(std::string_view word);
// Signs of the zodiac ("leo", "scorpio").
bool is_star_sign(std::string_view word);
// Nationalities by their adjective ("irish", "canadian").
bool is_nationality(std::string_view word);
// A service one has a provider of, canonical ("wifi" -> "broadband",
// "electricity" -> "energy"); empty for another word.
std::string_view service_of(std::string_view word);
// Features of a home ("balcony", "garden", "garage").
bool is_home_feature(std::string_view word);
// Points of the compass a home faces ("south", "north east").
bool is_direction(std::string_view word);
// What a word of some attributes is written as, canonical: a religion by
// its adherent ("islam" -> "muslim"), a commute by its means ("cycling" ->
// "bike", "walking" -> "foot"), a personality type by its pole ("shy",
// "reserved" -> "introvert"; "outgoing", "sociable" -> "extrovert"), a form
// of exercise by its activity ("run" -> "running"). Empty when the word is
// no value of the attribute; `word` itself for an attribute with no such
// list.
std::string_view canonical_word(std::string_view attribute, std::string_view word);
// States of the moment a copula states of someone ("tired", "busy",
// "sorry", "here"), and the speaker's judgements ("brilliant", "lovely"):
// no lasting fact of the one they are said of, so no generic reading.
bool is_passing_state(std::string_view word);
// Verbs of talk, thought and the moment that state no lasting fact of
// their subject ("guess", "mean", "see", "wonder", "thank"): no generic
// reading.
bool is_chat_verb(std::string_view lemma);
// The canonical kind of a favourite ("movie" -> "film"); the word itself
// when it has none.
std::string_view favourite_kind(std::string_view word);
// The kinds a favourite's value is tried against in the lexicon, when its
// sentence names none ("nothing beats a ripe peach" -> "fruit").
std::span<const std::string_view> favourite_kinds();

}  // namespace vexlordb::statements::tables

#endif  // VEXLORDB_KNOWLEDGE_STATEMENT_TABLES_H_
