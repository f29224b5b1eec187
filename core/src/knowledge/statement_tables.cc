/*
 * Holds lower-case English word tables as compile-time arrays and answers lookups of single words
 * and short phrases from them. Verb forms, phrasings by verb, roles, products and nouns go through
 * one Index, which is built on the first such lookup and not changed afterwards; the other lookups
 * scan their table. A verb is read in two steps: verb_forms() turns a written form into lemmas and
 * tenses, and phrasings_of() turns a lemma into row numbers of phrasings(). Comparison is exact,
 * so words must arrive lower-cased, with spaces where the tables have them. Returned pointers and
 * spans stay valid until the process ends.
 */
#include "knowledge/statement_tables.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/word_tables.h"

namespace vexlordb::statements::tables {

namespace {

using S = Shape;

// ---- Attributes ----------------------------------------------------------------

//  name, shape, one value, changes, health, household
constexpr Attribute kAttributes[] = {
    // Where someone lives, works, studies; what they do.
    {"home", S::kPlace, true, true, false, true},
    {"address", S::kAddress, true, true, false, true},
    {"hometown", S::kPlace, true, false, false, false},
    {"birthplace", S::kPlace, true, false, false, false},
    {"workplace", S::kPlace, true, true, false, false},
    {"sector", S::kWord, true, true, false, false},  // "I work in finance"
    {"job", S::kJob, true, true, false, false},
    {"place of study", S::kPlace, true, true, false, false},
    {"field of study", S::kWord, true, true, false, false},
    {"school", S::kPlace, true, true, false, true},
    {"school year", S::kNumber, true, true, false, false},  // "in Year 3", "in fourth grade"
    {"alma mater", S::kPlace, false, false, false, false},  // "did my degree at Leeds"
    {"commute", S::kWord, true, true, false, false},        // "I cycle to work": "bike"
    {"commute time", S::kDuration, true, true, false, false},  // "my commute takes 40 minutes"
    {"working hours", S::kNumber, true, true, false, false},   // a week: "I work 40 hours a week"
    // People in one's life.
    {"partner", S::kPerson, true, true, false, false},
    {"manager", S::kPerson, true, true, false, false},
    {"relationship status", S::kWord, true, true, false, false},  // "single", "married"
    {"name", S::kPerson, true, false, false, false},
    {"surname", S::kPerson, true, false, false, false},
    // Age and birthday.
    {"age", S::kNumber, true, true, false, false},
    {"birthday", S::kDate, true, false, false, false},
    {"anniversary", S::kDate, true, false, false, true},
    // Contact details.
    {"phone number", S::kPhone, true, true, false, false},
    {"email", S::kEmail, true, true, false, false},
    // The people and places whose services one uses.
    {"doctor", S::kPerson, true, true, false, true},
    {"surgery", S::kPlace, true, true, false, true},  // the doctor's practice
    {"dentist", S::kPerson, true, true, false, true},
    {"vet", S::kPerson, true, true, false, true},
    {"bank", S::kPlace, true, true, false, true},
    {"hairdresser", S::kPerson, true, true, false, true},
    {"barber", S::kPerson, true, true, false, true},
    {"accountant", S::kPerson, true, true, false, true},
    {"lawyer", S::kPerson, true, true, false, true},
    {"therapist", S::kPerson, true, true, false, false},
    {"physiotherapist", S::kPerson, true, true, false, false},
    {"optician", S::kPerson, true, true, false, true},
    {"pharmacy", S::kPlace, true, true, false, true},
    {"supermarket", S::kPlace, true, true, false, true},
    {"place of worship", S::kPlace, true, true, false, true},
    {"provider of ", S::kPlace, true, true, false, true},  // "our broadband provider is BT"
    {"gym", S::kPlace, true, true, false, false},
    {"mechanic", S::kPerson, true, true, false, true},
    {"landlord", S::kPerson, true, true, false, true},
    {"nanny", S::kPerson, true, true, false, true},
    {"cleaner", S::kPerson, true, true, false, true},
    {"paediatrician", S::kPerson, true, true, false, true},
    {"midwife", S::kPerson, true, true, false, false},
    {"teacher ", S::kPerson, true, true, false, true},  // "<subject> teacher", tutor, coach
    {"teacher", S::kPerson, true, true, false, false},
    {"tutor", S::kPerson, true, true, false, false},
    {"coach", S::kPerson, true, true, false, false},
    {"advisor", S::kPerson, true, true, false, false},
    // Relatives by role, named ("Hana is Tariq's sister"): one mother and one
    // father; several of any other role.
    {"mother", S::kPerson, true, false, false, false},
    {"father", S::kPerson, true, false, false, false},
    {"relative", S::kPerson, false, false, false, false},
    // Health.
    {"diet", S::kWord, true, true, true, false},
    {"allergy", S::kWord, false, false, true, false},
    {"intolerance", S::kWord, false, false, true, false},
    {"medication", S::kWord, false, true, true, false},
    {"dose of ", S::kAmount, true, true, true, false},  // "50mg of sertraline"
    {"condition", S::kWord, false, true, true, false},
    {"blood type", S::kBloodType, true, false, true, false},
    // The body.
    {"handedness", S::kWord, true, false, false, false},
    {"eye colour", S::kWord, true, false, false, false},
    {"hair colour", S::kWord, true, true, false, false},
    {"hair length", S::kWord, true, true, false, false},
    {"hair style", S::kWord, true, true, false, false},
    {"weight", S::kWeight, true, true, false, false},
    {"wake time", S::kTime, true, true, false, false},  // "I get up at 6"
    {"sleep hours", S::kNumber, true, true, false, false},  // a night
    {"shoe size", S::kNumber, true, true, false, false},
    {"clothing size", S::kNumber, true, true, false, false},
    {"bedtime", S::kTime, true, true, false, false},
    {"height", S::kHeight, true, false, false, false},
    // Habits, character, belief, origin.
    {"smoking", S::kNone, true, true, false, false},
    {"exercise", S::kWord, false, true, false, false},  // "running", "gym", "yoga"
    {"food", S::kWord, false, true, false, false},      // what someone eats
    {"personality type", S::kWord, true, false, false, false},  // introvert, extrovert
    {"chronotype", S::kWord, true, false, false, false},        // morning person, night owl
    {"star sign", S::kWord, true, false, false, false},
    {"religion", S::kWord, true, true, false, false},
    {"nationality", S::kWord, false, false, false, false},
    // Favourite things.
    {"favourite ", S::kWord, true, false, false, false},
    // Which of two one prefers: "preference between coffee and tea".
    {"preference between ", S::kWord, true, false, false, false},
    // What one owns and uses.
    {"car", S::kThing, true, true, false, true},
    {"phone", S::kThing, true, true, false, false},
    {"laptop", S::kThing, true, true, false, false},
    {"colour", S::kWord, true, true, false, false},  // of a thing owned: "my car is red"
    // A home's features.
    {"home feature", S::kWord, false, true, false, true},  // balcony, garden
    {"facing", S::kWord, true, true, false, true},         // "the flat faces south"
    {"floor", S::kNumber, true, true, false, true},        // "we live on the 4th floor"
    // Money.
    {"rent", S::kAmount, true, true, false, true},
    {"mortgage", S::kAmount, true, true, false, true},
    {"salary", S::kAmount, true, true, false, false},
    {"hourly rate", S::kAmount, true, true, false, false},
    {"day rate", S::kAmount, true, true, false, false},
    {"price of ", S::kAmount, true, true, false, true},
    // Named events.
    {"day of ", S::kDay, true, true, false, true},
    {"time of ", S::kTime, true, true, false, true},
    {"date of ", S::kDate, true, true, false, true},
    {"departure time of ", S::kTime, true, true, false, true},
    {"length of ", S::kDuration, true, true, false, true},  // "the meeting lasts an hour"
    {"code", S::kCode, true, true, false, true},  // "<noun> password", "door code", "locker number"
    {"end time of ", S::kTime, true, true, false, true},  // "I finish work at 5:30"
    {"arrival time of ", S::kTime, true, true, false, true},
    // Languages, teams, pastimes, animals, children, abilities.
    {"language", S::kWord, false, false, false, false},
    {"native language", S::kWord, true, false, false, false},
    {"language learning", S::kWord, false, true, false, false},  // "I'm learning Korean"
    {"team", S::kPlace, false, false, false, false},
    {"hobby", S::kWord, false, true, false, false},
    {"instrument", S::kWord, false, true, false, false},
    {"drink", S::kWord, false, true, false, false},
    {"pet", S::kWord, false, true, false, true},
    {"number of children", S::kNumber, true, true, false, true},
    {"number of ", S::kNumber, true, true, false, true},  // "two cats", "50 employees"
    // How many brothers, sisters, cousins one has: a number that does not
    // change by itself ("number of <relatives>").
    {"number of relatives", S::kNumber, true, false, false, false},
    {"child", S::kPerson, false, false, false, true},
    // What someone can do holds one value or none: another ability ("can
    // ride a bike" / "can ride a horse") is no other value of one.
    {"can ", S::kNone, false, true, false, false},
};

// ---- Nouns that name an attribute ------------------------------------------------

//  words, attribute, role too, colour
constexpr Noun kNouns[] = {
    {"home", "home", false, false},
    {"city", "home", false, false},
    {"location", "home", false, false},
    {"address", "address", false, false},
    {"home address", "address", false, false},
    {"postal address", "address", false, false},
    {"hometown", "hometown", false, false},
    {"home town", "hometown", false, false},
    {"birthplace", "birthplace", false, false},
    {"place of birth", "birthplace", false, false},
    {"workplace", "workplace", false, false},
    {"employer", "workplace", false, false},
    {"job", "job", false, false},
    {"job title", "job", false, false},
    {"title", "job", false, false},
    {"rank", "job", false, false},
    {"occupation", "job", false, false},
    {"profession", "job", false, false},
    {"line of work", "job", false, false},
    {"university", "place of study", false, false},
    {"uni", "place of study", false, false},
    {"college", "place of study", false, false},
    {"major", "field of study", false, false},
    {"degree", "field of study", false, false},
    {"school", "school", false, false},
    {"school year", "school year", false, false},
    {"alma mater", "alma mater", false, false},
    {"commute", "commute", false, false},
    {"teacher", "teacher", true, false},
    {"class teacher", "teacher", true, false},
    {"form teacher", "teacher", true, false},
    {"tutor", "tutor", true, false},
    {"coach", "coach", true, false},
    {"advisor", "advisor", true, false},
    {"adviser", "advisor", true, false},
    {"academic advisor", "advisor", true, false},
    {"partner", "partner", true, false},
    {"boyfriend", "partner", true, false},
    {"bf", "partner", true, false},
    {"gf", "partner", true, false},
    {"hubby", "partner", true, false},
    {"girlfriend", "partner", true, false},
    {"husband", "partner", true, false},
    {"wife", "partner", true, false},
    {"spouse", "partner", true, false},
    {"fiance", "partner", true, false},
    {"fiancé", "partner", true, false},
    {"fiancee", "partner", true, false},
    {"fiancée", "partner", true, false},
    {"other half", "partner", true, false},
    {"significant other", "partner", true, false},
    {"boss", "manager", true, false},
    {"manager", "manager", true, false},
    {"line manager", "manager", true, false},
    {"supervisor", "manager", true, false},
    {"relationship status", "relationship status", false, false},
    {"name", "name", false, false},
    {"first name", "name", false, false},
    {"surname", "surname", false, false},
    {"last name", "surname", false, false},
    {"family name", "surname", false, false},
    {"age", "age", false, false},
    {"birthday", "birthday", false, false},
    {"anniversary", "anniversary", false, false},
    {"wedding anniversary", "anniversary", false, false},
    {"bday", "birthday", false, false},
    {"date of birth", "birthday", false, false},
    {"birth date", "birthday", false, false},
    {"dob", "birthday", false, false},
    {"phone number", "phone number", false, false},
    {"number", "phone number", false, false},
    {"mobile number", "phone number", false, false},
    {"mobile", "phone number", false, false},
    {"cell", "phone number", false, false},
    {"cell number", "phone number", false, false},
    {"cell phone number", "phone number", false, false},
    {"contact number", "phone number", false, false},
    {"telephone number", "phone number", false, false},
    {"landline", "phone number", false, false},
    {"email", "email", false, false},
    {"email address", "email", false, false},
    {"e mail", "email", false, false},
    {"e mail address", "email", false, false},
    {"gp", "doctor", true, false},
    {"doctor", "doctor", true, false},
    {"family doctor", "doctor", true, false},
    {"physician", "doctor", true, false},
    {"general practitioner", "doctor", true, false},
    {"gp surgery", "surgery", false, false},
    {"gp practice", "surgery", false, false},
    {"surgery", "surgery", false, false},
    {"medical practice", "surgery", false, false},
    {"dentist", "dentist", true, false},
    {"vet", "vet", true, false},
    {"veterinarian", "vet", true, false},
    {"bank", "bank", false, false},
    {"hairdresser", "hairdresser", true, false},
    {"barber", "barber", true, false},
    {"accountant", "accountant", true, false},
    {"lawyer", "lawyer", true, false},
    {"solicitor", "lawyer", true, false},
    {"attorney", "lawyer", true, false},
    {"therapist", "therapist", true, false},
    {"counsellor", "therapist", true, false},
    {"counselor", "therapist", true, false},
    {"physio", "physiotherapist", true, false},
    {"physiotherapist", "physiotherapist", true, false},
    {"optician", "optician", true, false},
    {"pharmacy", "pharmacy", false, false},
    {"chemist", "pharmacy", false, false},
    {"gym", "gym", false, false},
    {"supermarket", "supermarket", false, false},
    {"grocery store", "supermarket", false, false},
    {"church", "place of worship", false, false},
    {"mosque", "place of worship", false, false},
    {"synagogue", "place of worship", false, false},
    {"temple", "place of worship", false, false},
    {"broadband provider", "provider of broadband", false, false},
    {"internet provider", "provider of broadband", false, false},
    {"isp", "provider of broadband", false, false},
    {"energy supplier", "provider of energy", false, false},
    {"energy provider", "provider of energy", false, false},
    {"energy company", "provider of energy", false, false},
    {"electricity supplier", "provider of energy", false, false},
    {"gas supplier", "provider of energy", false, false},
    {"mobile provider", "provider of mobile", false, false},
    {"mobile network", "provider of mobile", false, false},
    {"phone provider", "provider of mobile", false, false},
    {"network", "provider of mobile", false, false},
    {"carrier", "provider of mobile", false, false},
    {"insurer", "provider of insurance", false, false},
    {"insurance company", "provider of insurance", false, false},
    {"insurance provider", "provider of insurance", false, false},
    {"alarm", "wake time", false, false},
    {"shoe size", "shoe size", false, false},
    {"dress size", "clothing size", false, false},
    {"clothes size", "clothing size", false, false},
    {"commute time", "commute time", false, false},
    {"mechanic", "mechanic", true, false},
    {"landlord", "landlord", true, false},
    {"landlady", "landlord", true, false},
    {"nanny", "nanny", true, false},
    {"childminder", "nanny", true, false},
    {"babysitter", "nanny", true, false},
    {"cleaner", "cleaner", true, false},
    {"paediatrician", "paediatrician", true, false},
    {"pediatrician", "paediatrician", true, false},
    {"midwife", "midwife", true, false},
    {"diet", "diet", false, false},
    {"allergy", "allergy", false, false},
    {"allergies", "allergy", false, false},
    {"medication", "medication", false, false},
    {"medications", "medication", false, false},
    {"meds", "medication", false, false},
    {"medicine", "medication", false, false},
    {"blood type", "blood type", false, false},
    {"blood group", "blood type", false, false},
    {"eye colour", "eye colour", false, false},
    {"eye color", "eye colour", false, false},
    {"eyes", "eye colour", false, true},
    {"hair colour", "hair colour", false, false},
    {"hair color", "hair colour", false, false},
    {"hair", "hair colour", false, true},
    {"weight", "weight", false, false},
    {"bedtime", "bedtime", false, false},
    {"bed time", "bedtime", false, false},
    {"height", "height", false, false},
    {"personality type", "personality type", false, false},
    {"star sign", "star sign", false, false},
    {"starsign", "star sign", false, false},
    {"zodiac sign", "star sign", false, false},
    {"sign", "star sign", false, false},
    {"religion", "religion", false, false},
    {"faith", "religion", false, false},
    {"nationality", "nationality", false, false},
    {"citizenship", "nationality", false, false},
    {"car", "car", true, false},
    {"motor", "car", true, false},
    {"phone", "phone", true, false},
    {"smartphone", "phone", true, false},
    {"cell phone", "phone", true, false},
    {"mobile phone", "phone", true, false},
    {"handset", "phone", true, false},
    {"laptop", "laptop", true, false},
    {"computer", "laptop", true, false},
    {"rent", "rent", false, false},
    {"monthly rent", "rent", false, false},
    {"mortgage", "mortgage", false, false},
    {"mortgage payment", "mortgage", false, false},
    {"mortgage payments", "mortgage", false, false},
    {"salary", "salary", false, false},
    {"annual salary", "salary", false, false},
    {"pay", "salary", false, false},
    {"wage", "salary", false, false},
    {"wages", "salary", false, false},
    {"income", "salary", false, false},
    {"hourly rate", "hourly rate", false, false},
    {"hourly", "hourly rate", false, false},
    {"rate", "hourly rate", false, false},
    {"day rate", "day rate", false, false},
    {"daily rate", "day rate", false, false},
    {"native language", "native language", false, false},
    {"first language", "native language", false, false},
    {"mother tongue", "native language", false, false},
    {"languages", "language", false, false},
    {"team", "team", false, false},
    {"football team", "team", false, false},
    {"hobby", "hobby", false, false},
    {"hobbies", "hobby", false, false},
    {"pastime", "hobby", false, false},
    {"pet", "pet", false, false},
    {"pets", "pet", false, false},
};

// ---- Phrasings --------------------------------------------------------------------

constexpr uint32_t kChangeFrom = kChange | kFromFormer;

//  verb, words after it, attribute, flags, value
constexpr Phrasing kPhrasings[] = {
    // Where someone lives.
    {"live", "in/at/on/near/outside _", "home", 0, ""},
    {"reside", "in/at _", "home", 0, ""},
    {"be", "based in/at _", "home", 0, ""},
    {"be", "based out of _", "home", 0, ""},
    {"move", "to/into _", "home", kChangeFrom, ""},
    {"move", "back to _", "home", kChangeFrom, ""},
    {"move", "over to _", "home", kChangeFrom, ""},
    {"relocate", "to _", "home", kChangeFrom, ""},
    {"settle", "in/into _", "home", kChange, ""},
    {"settle", "down in _", "home", kChange, ""},
    {"be", "settled in _", "home", kChange, ""},
    {"be", "in _", "home", kNeedsNow, ""},
    {"call", "_ home", "home", 0, ""},
    {"get", "the keys to _", "home", kChange, ""},
    {"get", "our/my keys to _", "home", kChange, ""},
    // Work.
    {"work", "at/for _", "workplace", 0, ""},
    {"work", "as _", "job", 0, ""},
    {"be", "employed at/by _", "workplace", 0, ""},
    {"be", "employed as _", "job", 0, ""},
    {"be", "hired by/at _", "workplace", kChange, ""},
    {"start", "at/with _", "workplace", kChange, ""},
    {"start", "working at/for _", "workplace", kChange, ""},
    {"start", "?a/my ?new job/role/position at/with _", "workplace", kChange, ""},
    {"start", "?a/my ?new job/role/position as _", "job", kChange, ""},
    {"get", "a ?new job/role/position at/with _", "workplace", kChange, ""},
    {"get", "a ?new job/role/position as _", "job", kChange, ""},
    {"land", "a ?new job/role/position at/with _", "workplace", kChange, ""},
    {"take", "a ?new job/role/position at/with _", "workplace", kChange, ""},
    {"have", "a ?new job/role/position at/with _", "workplace", 0, ""},
    {"teach", "at _", "workplace", 0, ""},
    {"join", "_", "workplace", kChange | kNameOnly, ""},
    {"quit", "_", "workplace", kGivesUp | kNameOnly, ""},
    {"quit", "my job at _", "workplace", kGivesUp, ""},
    {"leave", "my job at _", "workplace", kGivesUp, ""},
    {"be", "at _", "workplace", kNeedsNow | kNameOnly, ""},
    {"be", "retired", "job", 0, "retired"},
    {"get", "promoted to _", "job", kChange, ""},
    {"be", "promoted to _", "job", kChange, ""},
    {"be", "unemployed", "job", 0, "unemployed"},
    {"be", "between jobs", "job", 0, "unemployed"},
    {"be", "self employed", "job", 0, "self employed"},
    {"work", "for myself/himself/herself/themselves", "job", 0, "self employed"},
    {"be", "freelance", "job", 0, "freelance"},
    {"go", "freelance", "job", kChange, "freelance"},
    {"retire", "", "job", kChange, "retired"},
    {"report", "to _", "manager", 0, ""},
    {"work", "in _", "sector", 0, ""},
    {"work", "_ hours a/per/each week", "working hours", 0, ""},
    {"start", "work at _", "time of work", 0, ""},
    {"finish", "work at _", "end time of work", 0, ""},
    {"leave", "work at _", "end time of work", 0, ""},
    {"finish", "at _", "end time of work", 0, ""},
    {"be", "managed by _", "manager", 0, ""},
    {"manage", "me/us", "manager", kValueIsSubject, ""},
    // Study, and those who teach.
    {"study", "at _", "place of study", 0, ""},
    {"study", "_", "language learning", kList, ""},  // a language: else a field of study
    {"study", "_", "field of study", 0, ""},
    {"learn", "_", "language learning", kList, ""},
    {"start", "learning _", "language learning", kChange | kList, ""},
    {"take", "_ lessons/classes", "language learning", kList, ""},
    {"give", "up _", "language learning", kGivesUp, ""},
    {"give", "up ?the _", "instrument", kGivesUp, ""},
    {"give", "up _", "hobby", kGivesUp | kGerund, ""},
    {"do", "my/a/an/his/her/their degree/undergrad/masters/phd/doctorate/ba/bsc/ma/msc/mba at _",
     "alma mater", kPastHolds | kNameOnly, ""},
    {"graduate", "from _", "alma mater", kPastHolds | kNameOnly, ""},
    {"be", "a graduate of _", "alma mater", kNameOnly, ""},
    {"be", "in year/grade/form _", "school year", 0, ""},
    {"be", "in ?the/my/his/her/their _ grade/year/form", "school year", 0, ""},
    {"go", "into year/grade _", "school year", kChange, ""},
    {"start", "year/grade _", "school year", kChange, ""},
    {"supervise", "me/my thesis/dissertation/phd/doctorate/research", "thesis supervisor",
     kValueIsSubject, ""},
    {"be", "supervised by _", "thesis supervisor", 0, ""},
    {"teach", "me/us", "teacher", kValueIsSubject, ""},
    {"teach", "_", "teacher", kValueIsSubject, ""},  // "Mr Obi teaches my son"
    {"be", "taught by _", "teacher", 0, ""},
    {"tutor", "me/us", "tutor", kValueIsSubject, ""},
    {"tutor", "_", "tutor", kValueIsSubject, ""},
    {"be", "tutored by _", "tutor", 0, ""},
    {"coach", "me/us", "coach", kValueIsSubject, ""},
    {"coach", "_", "coach", kValueIsSubject, ""},
    {"be", "coached by _", "coach", 0, ""},
    // How someone gets to work or school: "cycle to work", "take the bus in".
    {"cycle", "to/into ?the work/school/uni/college/office/town/class", "commute", 0, "bike"},
    {"bike", "to/into ?the work/school/uni/college/office/town/class", "commute", 0, "bike"},
    {"walk", "to/into ?the work/school/uni/college/office/town/class", "commute", 0, "foot"},
    {"drive", "to/into ?the work/school/uni/college/office/town/class", "commute", 0, "car"},
    {"take", "?the/a _ to/into ?the work/school/uni/college/office/town/class", "commute", 0, ""},
    {"take", "?the/a _ in", "commute", 0, ""},
    {"get", "?the/a _ to/into ?the work/school/uni/college/office/town/class", "commute", 0, ""},
    {"get", "?the/a _ in", "commute", 0, ""},
    {"catch", "?the/a _ to/into ?the work/school/uni/college/office/town/class", "commute", 0, ""},
    {"go", "to/into ?the work/school/uni/college/office/town/class by/on _", "commute", 0, ""},
    {"get", "to/into ?the work/school/uni/college/office/town/class by/on _", "commute", 0, ""},
    {"travel", "to/into ?the work/school/uni/college/office/town/class by/on _", "commute", 0, ""},
    {"commute", "to/into ?the work/school/uni/college/office/town/class by/on _", "commute", 0, ""},
    {"commute", "by/on _", "commute", 0, ""},
    {"commute", "?for _", "commute time", 0, ""},
    {"take", "me _ to get to work/school/the office", "commute time", 0, ""},
    // The providers of services and the places one uses.
    {"be", "with _ for", "provider of ", kPriceOf, ""},
    {"use", "_ for", "provider of ", kPriceOf, ""},
    {"shop", "at _", "supermarket", 0, ""},
    {"do", "my/our ?food/grocery/weekly shopping at _", "supermarket", 0, ""},
    {"worship", "at _", "place of worship", 0, ""},
    {"major", "in _", "field of study", 0, ""},
    {"do", "a degree/masters/phd/doctorate in _", "field of study", 0, ""},
    {"be", "a student at _", "place of study", 0, ""},
    {"get", "into _", "place of study", kChange | kNameOnly, ""},
    {"start", "?at university/uni/college in/at _", "place of study", kChange, ""},
    {"go", "to _", "school", kNameOnly, ""},
    {"attend", "_", "school", kNameOnly, ""},
    // Partners.
    {"date", "_", "partner", 0, ""},
    {"see", "_", "partner", kProgressive, ""},
    {"be", "with _", "partner", kNeedsNow, ""},
    {"be", "married to _", "partner", 0, ""},
    {"marry", "_", "partner", kChange, ""},
    {"get", "married to _", "partner", kChange, ""},
    {"be", "engaged to _", "partner", 0, ""},
    {"get", "engaged to _", "partner", kChange, ""},
    {"go", "out with _", "partner", 0, ""},
    {"be", "in a relationship with _", "partner", 0, ""},
    {"break", "up with _", "partner", kGivesUp, ""},
    {"split", "up with/from _", "partner", kGivesUp, ""},
    {"split", "from _", "partner", kGivesUp, ""},
    {"separate", "from _", "partner", kGivesUp, ""},
    {"divorce", "_", "partner", kGivesUp, ""},
    {"dump", "_", "partner", kGivesUp, ""},
    // Whether someone is with anyone.
    {"be", "single/married/divorced/widowed/separated/engaged", "relationship status", 0, "*"},
    {"be", "a widow/widower", "relationship status", 0, "widowed"},
    {"be", "a divorcee", "relationship status", 0, "divorced"},
    {"be", "in a relationship", "relationship status", 0, "in a relationship"},
    {"get", "married/engaged/divorced", "relationship status", kChange, "*"},
    // Age and birth.
    {"be", "_", "age", 0, ""},
    {"be", "aged _", "age", 0, ""},
    {"turn", "_", "age", kChange, ""},
    {"be", "born on _", "birthday", kPastHolds, ""},
    {"be", "born in/at _", "birthplace", kPastHolds, ""},
    {"be", "born _", "birthday", kPastHolds, ""},
    {"be", "from _", "hometown", kNameOnly, ""},
    {"come", "from _", "hometown", kNameOnly, ""},
    {"grow", "up in _", "hometown", kPastHolds, ""},
    {"be", "called/named _", "name", 0, ""},
    // The body.
    {"weigh", "_", "weight", 0, ""},
    {"get", "up at/around _", "wake time", 0, ""},
    {"set", "my/the alarm for _", "wake time", 0, ""},
    {"go", "off at _", "", kSubjectAttr, ""},  // "my alarm goes off at 6"
    {"take", "?about/around/roughly/nearly _", "", kSubjectAttr, ""},  // "takes 40 min"
    {"last", "?about/around/roughly/nearly _", "", kSubjectAttr, ""},  // "lasts an hour"
    {"sleep", "_ hours", "sleep hours", 0, ""},
    {"get", "_ hours of sleep", "sleep hours", 0, ""},
    {"be", "a size _", "clothing size", 0, ""},
    {"wear", "?a size _", "clothing size", 0, ""},
    {"take", "a size _", "clothing size", 0, ""},
    {"wear", "?a size _ shoe/shoes", "shoe size", 0, ""},
    {"take", "?a size _ shoe/shoes", "shoe size", 0, ""},
    {"wake", "up at/around _", "wake time", 0, ""},
    {"wake", "at/around _", "wake time", 0, ""},
    {"go", "to bed/sleep at/around _", "bedtime", 0, ""},
    {"be", "_", "weight", 0, ""},
    {"be", "_ tall", "height", 0, ""},
    {"be", "_", "height", 0, ""},
    {"stand", "_ ?tall", "height", 0, ""},
    {"dye", "my/his/her/their/our hair _", "hair colour", kChange, ""},
    {"cut", "my/his/her/their hair _", "hair length", kChange, ""},
    {"grow", "my/his/her/their hair _", "hair length", kChange, ""},
    {"go", "grey/gray/white/blonde/blond/brunette/ginger/red/pink/purple/blue/silver",
     "hair colour", kChange, "*"},
    {"go", "bald", "hair style", kChange, "bald"},
    {"be", "bald", "hair style", 0, "bald"},
    // Habits: smoking, drinking, exercise.
    {"smoke", "", "smoking", kHabitual, ""},
    {"be", "a ?heavy/light/social/chain/regular smoker", "smoking", 0, ""},
    {"be", "a non smoker/nonsmoker", "smoking", kInverse, ""},
    {"be", "a nonsmoker", "smoking", kInverse, ""},
    {"quit", "smoking", "smoking", kGivesUp, ""},
    {"stop", "smoking", "smoking", kGivesUp, ""},
    {"give", "up smoking/cigarettes", "smoking", kGivesUp, ""},
    {"start", "smoking", "smoking", kChange, ""},
    {"be", "teetotal/teetotaller/teetotaler", "drink", kInverse, "alcohol"},
    {"be", "a teetotaller/teetotaler", "drink", kInverse, "alcohol"},
    {"be", "sober", "drink", kInverse, "alcohol"},
    {"quit", "drinking _", "drink", kGivesUp, ""},
    {"stop", "drinking _", "drink", kGivesUp, ""},
    {"quit", "drinking", "drink", kGivesUp, "alcohol"},
    {"stop", "drinking", "drink", kGivesUp, "alcohol"},
    {"give", "up drinking/alcohol/booze", "drink", kGivesUp, "alcohol"},
    {"work", "out", "exercise", kHabitual, "exercise"},
    {"exercise", "", "exercise", kHabitual, "exercise"},
    {"train", "", "exercise", kHabitual, "exercise"},
    {"go", "to the gym", "exercise", kHabitual, "gym"},
    {"hit", "the gym", "exercise", kHabitual, "gym"},
    {"do", "yoga/pilates/crossfit/zumba/weights/cardio", "exercise", kHabitual, "*"},
    {"lift", "?weights", "exercise", kHabitual, "weightlifting"},
    {"run", "", "exercise", kHabitual, "running"},
    {"jog", "", "exercise", kHabitual, "jogging"},
    {"swim", "", "exercise", kHabitual, "swimming"},
    {"cycle", "", "exercise", kHabitual, "cycling"},
    {"row", "", "exercise", kHabitual, "rowing"},
    // Character and belief.
    {"be", "?a ?bit ?of ?a/an introvert/introverted/shy/reserved/extrovert/extroverted/extravert/"
           "extraverted/outgoing/sociable/gregarious/ambivert",
     "personality type", 0, "*"},
    {"be", "a morning person", "chronotype", 0, "morning person"},
    {"be", "an early bird/riser", "chronotype", 0, "morning person"},
    {"be", "a night owl/person", "chronotype", 0, "night owl"},
    {"be", "a/an _", "star sign", 0, ""},
    {"be", "?a/an ?devout/practising/practicing/lapsed/observant/committed _", "religion", 0, ""},
    {"convert", "to _", "religion", kChange, ""},
    {"be", "?a/an _ citizen/national", "nationality", kList, ""},
    {"be", "_", "nationality", kList, ""},
    {"have", "a/an _ passport", "nationality", kList, ""},
    {"hold", "a/an _ passport", "nationality", kList, ""},
    {"become", "a/an _ citizen", "nationality", kChange, ""},
    {"go", "by _", "name", 0, ""},
    // Contact details: the shape of the value tells a number from an address.
    {"reach", "me at/on/via _", "phone number", kSpeakerOnly | kModalOk, ""},
    {"call", "me on/at _", "phone number", kSpeakerOnly | kModalOk, ""},
    {"text", "me on/at _", "phone number", kSpeakerOnly | kModalOk, ""},
    {"ring", "me on/at _", "phone number", kSpeakerOnly | kModalOk, ""},
    {"contact", "me at/on/via _", "phone number", kSpeakerOnly | kModalOk, ""},
    {"email", "me at/on _", "email", kSpeakerOnly | kModalOk, ""},
    {"be", "reachable at/on _", "phone number", 0, ""},
    // Services.
    {"bank", "with/at _", "bank", 0, ""},
    {"be", "registered with/at _", "doctor", 0, ""},
    // Diet.
    {"be", "?a ?strict vegetarian/vegan/pescatarian/pescetarian/veggie/flexitarian/carnivore",
     "diet", 0, "*"},
    {"be", "?a ?strict omnivore/fruitarian/keto/paleo", "diet", 0, "*"},
    {"be", "kosher/halal", "diet", 0, "*"},
    {"keep", "kosher/halal", "diet", 0, "*"},
    {"go", "vegetarian/vegan/pescatarian/veggie/keto/paleo", "diet", kChange, "*"},
    {"be", "on a/the _ diet", "diet", 0, ""},
    {"be", "gluten free", "diet", 0, "gluten free"},
    {"be", "dairy free", "diet", 0, "dairy free"},
    {"eat", "meat/fish/seafood", "diet", kInverse, "vegetarian"},
    {"eat", "meat or/and fish/seafood", "diet", kInverse, "vegetarian"},
    {"eat", "animal products", "diet", kInverse, "vegan"},
    {"stop", "eating meat", "diet", kChange, "vegetarian"},
    {"quit", "eating meat", "diet", kChange, "vegetarian"},
    {"give", "up meat", "diet", kChange, "vegetarian"},
    {"eat", "meat or/and dairy", "diet", kInverse, "vegan"},
    // Allergies and intolerances.
    {"be", "allergic to _", "allergy", kList, ""},
    {"be", "?severely/very/mildly allergic to _", "allergy", kList, ""},
    {"have", "a/an _ allergy", "allergy", kList, ""},
    {"have", "an allergy to _", "allergy", kList, ""},
    {"be", "intolerant to/of _", "intolerance", kList, ""},
    {"be", "lactose intolerant", "intolerance", 0, "lactose"},
    {"be", "gluten intolerant", "intolerance", 0, "gluten"},
    // Medications.
    {"take", "_", "medication", kList | kMedicine, ""},
    {"be", "on _", "medication", kList | kMedicine, ""},
    {"be", "prescribed _", "medication", kPastHolds, ""},
    {"start", "taking _", "medication", kChange, ""},
    {"stop", "taking _", "medication", kGivesUp, ""},
    // Conditions.
    {"be", "diagnosed with _", "condition", kPastHolds, ""},
    {"suffer", "from _", "condition", 0, ""},
    {"be", "diabetic", "condition", 0, "diabetes"},
    {"be", "asthmatic", "condition", 0, "asthma"},
    {"be", "epileptic", "condition", 0, "epilepsy"},
    {"be", "anaemic/anemic", "condition", 0, "anaemia"},
    {"be", "autistic", "condition", 0, "autism"},
    {"be", "coeliac/celiac", "condition", 0, "coeliac disease"},
    // Handedness.
    {"be", "left handed", "handedness", 0, "left"},
    {"be", "right handed", "handedness", 0, "right"},
    {"be", "a lefty/leftie/southpaw", "handedness", 0, "left"},
    {"be", "a left hander", "handedness", 0, "left"},
    {"be", "a righty/rightie", "handedness", 0, "right"},
    {"be", "a right hander", "handedness", 0, "right"},
    {"be", "ambidextrous", "handedness", 0, "both"},
    // Driving: "passed my driving test" is being able to drive.
    {"pass", "my/his/her/their driving test", "can drive", kChange, ""},
    {"get", "my/his/her/their ?driving licence/license", "can drive", kChange, ""},
    {"have", "a driving licence/license", "can drive", 0, ""},
    // Favourites ("I'd pick cherries over any other fruit").
    {"pick", "_ over", "", kFavourite | kModalOk, ""},
    {"choose", "_ over", "", kFavourite | kModalOk, ""},
    {"take", "_ over", "", kFavourite | kModalOk, ""},
    {"love", "_ the most", "", kFavourite, ""},
    {"like", "_ the most/best", "", kFavourite, ""},
    {"love", "_ more than anything", "", kFavourite, ""},
    {"prefer", "_", "", kFavourite, ""},
    // What one owns, uses, drives: the object names the attribute.
    {"have", "_", "", kObject, ""},
    {"own", "_", "", kObject, ""},
    {"get", "_", "", kObject | kChange, ""},
    {"buy", "_", "", kObject | kChange, ""},
    {"use", "_", "", kObject, ""},
    {"adopt", "_", "", kObject | kChange, ""},
    {"rent", "_", "", kObject, ""},
    {"lease", "_", "", kObject, ""},
    {"upgrade", "to _", "", kObject | kChangeFrom, ""},
    {"switch", "to _", "", kObject | kChangeFrom, ""},
    {"sell", "_", "", kObject | kGivesUp, ""},
    {"trade", "in _", "", kObject | kGivesUp, ""},
    {"swap", "_", "", kObject | kGivesUp, ""},
    {"exchange", "_", "", kObject | kGivesUp, ""},
    {"replace", "_", "", kObject | kGivesUp, ""},
    {"drive", "_", "car", kHabitual, ""},
    // Money.
    {"pay", "_ in/for/on rent", "rent", 0, ""},
    {"pay", "_ rent", "rent", 0, ""},
    {"pay", "_ for my/our/the flat/apartment/house/place/room", "rent", 0, ""},
    {"pay", "_ for my/our/the rent", "rent", 0, ""},
    {"pay", "_ on/for my/our/the mortgage", "mortgage", 0, ""},
    {"pay", "_ in/for/on mortgage", "mortgage", 0, ""},
    {"charge", "_", "hourly rate", kRate, ""},
    {"be", "on _", "salary", kRate, ""},  // "I'm on £45k now"
    {"bill", "_", "hourly rate", kRate, ""},
    {"earn", "_", "salary", kRate, ""},
    {"make", "_", "salary", kRate, ""},
    {"be", "paid _", "salary", kRate, ""},
    {"get", "paid _", "salary", kRate, ""},
    {"cost", "?me/us/him/her/them _", "price of ", kSubjectAttr, ""},
    {"pay", "_ for", "price of ", kPriceOf | kPastHolds, ""},
    {"pay", "_ on", "price of ", kPriceOf, ""},
    {"spend", "_ on", "price of ", kPriceOf, ""},
    {"shell", "out _ for/on", "price of ", kPriceOf | kPastHolds, ""},
    {"fork", "out _ for/on", "price of ", kPriceOf | kPastHolds, ""},
    {"hand", "over _ for", "price of ", kPriceOf, ""},
    {"hand", "over _ in/for rent", "rent", 0, ""},
    {"hand", "over _ for my/our/the flat/apartment/house/place/room", "rent", 0, ""},
    // A new value of what the subject names ("my rent went up to £1,100",
    // "the team meeting moved to Tuesday").
    {"go", "up/down to _", "", kSubjectAttr | kChange, ""},
    {"rise", "to _", "", kSubjectAttr | kChange, ""},
    {"increase", "to _", "", kSubjectAttr | kChange, ""},
    {"drop", "to _", "", kSubjectAttr | kChange, ""},
    {"fall", "to _", "", kSubjectAttr | kChange, ""},
    {"go", "to _", "", kSubjectAttr | kChangeFrom, ""},
    {"change", "to _", "", kSubjectAttr | kChangeFrom, ""},
    {"move", "to _", "", kSubjectAttr | kChangeFrom, ""},
    {"switch", "to _", "", kSubjectAttr | kChangeFrom, ""},
    {"shift", "to _", "", kSubjectAttr | kChangeFrom, ""},
    {"be",
     "moved/changed/switched/pushed/shifted/rescheduled/increased/raised/reduced/lowered/cut/put/"
     "bumped to _",
     "", kSubjectAttr | kChangeFrom, ""},
    {"pay", "_", "", kSubjectAttr, ""},  // "(rent went up,) now paying £1,050"
    {"be", "rescheduled for _", "", kSubjectAttr | kChangeFrom, ""},
    {"get", "moved/changed/pushed/shifted/rescheduled to _", "", kSubjectAttr | kChangeFrom, ""},
    {"meet", "on/at/every _", "", kSubjectAttr, ""},
    {"meet", "_", "", kSubjectAttr, ""},
    {"happen", "on/at/every _", "", kSubjectAttr, ""},
    {"take", "place on/at _", "", kSubjectAttr, ""},
    {"start", "at/on _", "", kSubjectAttr, ""},
    {"run", "on/at/every _", "", kSubjectAttr, ""},
    // When a train, flight or bus leaves and arrives.
    {"leave", "at/on _", "", kSubjectAttr | kDeparture, ""},
    {"depart", "at/on _", "", kSubjectAttr | kDeparture, ""},
    {"go", "at/on _", "", kSubjectAttr | kDeparture, ""},
    {"take", "off at/on _", "", kSubjectAttr | kDeparture, ""},
    {"land", "at/on _", "", kSubjectAttr | kArrival, ""},
    {"arrive", "at/on _", "", kSubjectAttr | kArrival, ""},
    {"get", "in at/on _", "", kSubjectAttr | kArrival, ""},
    {"come", "in at/on _", "", kSubjectAttr | kArrival, ""},
    {"touch", "down at/on _", "", kSubjectAttr | kArrival, ""},
    // Languages.
    {"speak", "_", "language", kList, ""},
    {"be", "fluent in _", "language", kList, ""},
    {"be", "bilingual in _", "language", kList, ""},
    {"be", "a native _ speaker", "native language", 0, ""},
    // Teams.
    {"support", "_", "team", kList | kNameOnly, ""},
    {"root", "for _", "team", kList | kNameOnly, ""},
    {"barrack", "for _", "team", kList | kNameOnly, ""},
    {"be", "?a/an _ man/woman/girl/boy/lad", "team", kNameOnly, ""},
    {"cheer", "for/on _", "team", kList | kNameOnly, ""},
    {"be", "?a/an _ fan/supporter", "team", kNameOnly, ""},
    {"be", "a fan of _", "team", kNameOnly, ""},
    // Pastimes and instruments.
    {"play", "?the _", "instrument", kList | kHabitual, ""},
    {"play", "_", "hobby", kList | kHabitual, ""},
    {"do", "_", "hobby", kList | kHabitual, ""},
    {"go", "_", "hobby", kGerund, ""},
    {"enjoy", "_", "hobby", kList | kGerund, ""},
    {"love", "_", "hobby", kList | kGerund, ""},
    {"hate", "_", "hobby", kList | kGerund | kInverse, ""},  // "I hate running": no pastime
    {"dislike", "_", "hobby", kList | kGerund | kInverse, ""},
    {"be", "into _", "hobby", kList, ""},
    {"practise", "_", "hobby", kList | kHabitual, ""},
    {"practice", "_", "hobby", kList | kHabitual, ""},
    // Children by their parent ("a mum of two").
    {"be", "a father/mother/mum/mom/dad/parent of _", "number of children", 0, ""},
    // What someone drinks and eats ("I don't drink" means alcohol).
    {"drink", "_", "drink", kList | kHabitual, ""},
    {"drink", "", "drink", kHabitual, "alcohol"},
    {"be", "a/an _ drinker", "drink", 0, ""},
    {"be", "an only child", "number of siblings", 0, "0"},
    {"eat", "_", "food", kList | kHabitual, ""},
    {"have", "_ for breakfast/lunch/dinner/supper", "food", kList | kHabitual, ""},
    // A home's features: "a south-facing flat", "we live on the 4th floor".
    {"face", "_", "facing", 0, ""},
    {"be", "_ facing", "facing", 0, ""},
    {"live", "on the _ floor", "floor", 0, ""},
    {"be", "on the _ floor", "floor", 0, ""},
};

// ---- Roles --------------------------------------------------------------------

using R = RoleKind;
// The first column is the key of find_role(), the second the one name under which synonyms meet:
// "mum", "mom" and "mam" all become "mother". find_attribute() compares with the second column,
// and with kRelation rows alone, both for "number of <role>" and for the row "relative", so
// renaming a role or changing its kind also changes which attribute names resolve. Keys are single
// words, which is why a guinea pig is found by "guinea".
constexpr Role kRoles[] = {
    {"mother", "mother", R::kRelation},       {"mum", "mother", R::kRelation},
    {"mom", "mother", R::kRelation},          {"mam", "mother", R::kRelation},
    {"mummy", "mother", R::kRelation},        {"mommy", "mother", R::kRelation},
    {"father", "father", R::kRelation},       {"dad", "father", R::kRelation},
    {"daddy", "father", R::kRelation},        {"parents", "parents", R::kRelation},
    {"sister", "sister", R::kRelation},       {"sis", "sister", R::kRelation},
    {"brother", "brother", R::kRelation},     {"bro", "brother", R::kRelation},
    {"sibling", "sibling", R::kRelation},     {"twin", "twin", R::kRelation},
    {"son", "son", R::kRelation},             {"daughter", "daughter", R::kRelation},
    {"child", "child", R::kRelation},         {"kid", "child", R::kRelation},
    {"kids", "children", R::kRelation},       {"children", "children", R::kRelation},
    {"baby", "baby", R::kRelation},           {"wife", "wife", R::kRelation},
    {"husband", "husband", R::kRelation},     {"partner", "partner", R::kRelation},
    {"boyfriend", "boyfriend", R::kRelation}, {"girlfriend", "girlfriend", R::kRelation},
    {"bf", "boyfriend", R::kRelation},        {"gf", "girlfriend", R::kRelation},
    {"hubby", "husband", R::kRelation},       {"bff", "best friend", R::kRelation},
    {"fiance", "fiance", R::kRelation},       {"fiancé", "fiance", R::kRelation},
    {"fiancee", "fiancee", R::kRelation},     {"fiancée", "fiancee", R::kRelation},
    {"spouse", "spouse", R::kRelation},       {"ex", "ex", R::kRelation},
    {"grandmother", "grandmother", R::kRelation}, {"grandma", "grandmother", R::kRelation},
    {"granny", "grandmother", R::kRelation},  {"gran", "grandmother", R::kRelation},
    {"nan", "grandmother", R::kRelation},     {"nana", "grandmother", R::kRelation},
    {"grandfather", "grandfather", R::kRelation}, {"grandpa", "grandfather", R::kRelation},
    {"grandad", "grandfather", R::kRelation}, {"granddad", "grandfather", R::kRelation},
    {"grandson", "grandson", R::kRelation},   {"granddaughter", "granddaughter", R::kRelation},
    {"grandchild", "grandchild", R::kRelation}, {"grandparents", "grandparents", R::kRelation},
    {"aunt", "aunt", R::kRelation},           {"auntie", "aunt", R::kRelation},
    {"aunty", "aunt", R::kRelation},          {"uncle", "uncle", R::kRelation},
    {"cousin", "cousin", R::kRelation},       {"niece", "niece", R::kRelation},
    {"nephew", "nephew", R::kRelation},       {"stepmother", "stepmother", R::kRelation},
    {"stepmum", "stepmother", R::kRelation},  {"stepmom", "stepmother", R::kRelation},
    {"stepfather", "stepfather", R::kRelation}, {"stepdad", "stepfather", R::kRelation},
    {"stepson", "stepson", R::kRelation},     {"stepdaughter", "stepdaughter", R::kRelation},
    {"stepbrother", "stepbrother", R::kRelation}, {"stepsister", "stepsister", R::kRelation},
    {"godmother", "godmother", R::kRelation}, {"godfather", "godfather", R::kRelation},
    {"godson", "godson", R::kRelation},       {"goddaughter", "goddaughter", R::kRelation},
    {"friend", "friend", R::kRelation},       {"bestie", "best friend", R::kRelation},
    {"mate", "friend", R::kRelation},         {"buddy", "friend", R::kRelation},
    {"pal", "friend", R::kRelation},          {"roommate", "roommate", R::kRelation},
    {"flatmate", "roommate", R::kRelation},   {"housemate", "roommate", R::kRelation},
    {"neighbour", "neighbour", R::kRelation}, {"neighbor", "neighbour", R::kRelation},
    {"colleague", "colleague", R::kRelation}, {"coworker", "colleague", R::kRelation},
    {"boss", "manager", R::kRelation},        {"manager", "manager", R::kRelation},
    {"supervisor", "manager", R::kRelation},  {"assistant", "assistant", R::kRelation},
    {"mentor", "mentor", R::kRelation},       {"client", "client", R::kRelation},
    {"teacher", "teacher", R::kRelation},     {"tutor", "tutor", R::kRelation},
    {"coach", "coach", R::kRelation},         {"doctor", "doctor", R::kRelation},
    {"gp", "doctor", R::kRelation},           {"dentist", "dentist", R::kRelation},
    {"therapist", "therapist", R::kRelation}, {"landlord", "landlord", R::kRelation},
    {"landlady", "landlord", R::kRelation},   {"tenant", "tenant", R::kRelation},
    {"nanny", "nanny", R::kRelation},         {"cleaner", "cleaner", R::kRelation},
    {"cat", "cat", R::kPet},                  {"kitten", "cat", R::kPet},
    {"dog", "dog", R::kPet},                  {"puppy", "dog", R::kPet},
    {"pup", "dog", R::kPet},                  {"rabbit", "rabbit", R::kPet},
    {"bunny", "rabbit", R::kPet},             {"hamster", "hamster", R::kPet},
    {"guinea", "guinea pig", R::kPet},        {"parrot", "parrot", R::kPet},
    {"budgie", "budgie", R::kPet},            {"goldfish", "goldfish", R::kPet},
    {"tortoise", "tortoise", R::kPet},        {"turtle", "turtle", R::kPet},
    {"horse", "horse", R::kPet},              {"pony", "pony", R::kPet},
    {"snake", "snake", R::kPet},              {"lizard", "lizard", R::kPet},
    {"gecko", "gecko", R::kPet},              {"ferret", "ferret", R::kPet},
    {"car", "car", R::kThing},                {"phone", "phone", R::kThing},
    {"laptop", "laptop", R::kThing},          {"bike", "bike", R::kThing},
    {"van", "van", R::kThing},                {"boat", "boat", R::kThing},
    {"house", "house", R::kThing},            {"flat", "flat", R::kThing},
    {"apartment", "flat", R::kThing},         {"garden", "garden", R::kThing},
};

// Last words of the name of a secret or an identifier. find_attribute() sends "<something> <one of
// these>" to the row "code", but after the rows of kAttributes have had their turn: "phone number"
// ends in "number" and still gets its own row, while "locker number" has none and ends up at
// "code". A word added here therefore catches every two-word name ending in it that no earlier
// rule claims.
constexpr std::string_view kCodeNouns[] = {"password", "passcode", "code",         "pin",
                                           "number",   "reference", "registration", "plate",
                                           "username", "id"};

// Heads of "<subject> teacher" ("piano teacher", "swimming coach").
constexpr std::string_view kTeachers[] = {"teacher",    "tutor",   "coach",  "instructor",
                                          "supervisor", "advisor", "adviser", "mentor"};

// Single words that name something with a time or a day. Membership is tested on the whole word
// and no plural is derived, so a plural counts when it has an entry of its own, as "lessons" and
// "classes" do; "meetings" is not found through "meeting". Several entries, such as "date",
// "call", "night" and "service", have other everyday senses, and the table cannot tell them apart:
// the answer is about the word, not about its use in a sentence.
constexpr std::string_view kEventNouns[] = {
    "meeting", "standup", "lesson", "lessons", "class", "classes", "appointment", "practice",
    "training", "rehearsal", "session", "club", "service", "call", "catchup", "sync", "checkin",
    "review", "retro", "retrospective", "party", "game", "match", "shift", "lecture", "seminar",
    "workshop", "tutorial", "meetup", "recital", "concert", "exam", "interview", "checkup",
    "clinic", "night", "parade", "mass", "lunch", "dinner", "brunch", "breakfast", "date",
    "playdate", "tournament", "race", "course", "train", "flight", "bus", "ferry", "plane",
    "departure", "arrival", "shuttle", "wedding", "graduation", "christening", "reunion",
    "ceremony", "operation", "audition", "scan", "deadline",
};

// Besides true rates such as "weekly" the list holds "usual", "normal", "regular", "weekday" and
// "weekend", so a hit does not mean that an interval can be worked out from the word.
constexpr std::string_view kFrequencyWords[] = {
    "daily", "weekly", "fortnightly", "biweekly", "monthly", "quarterly", "annual", "yearly",
    "regular", "usual", "normal", "weekday", "weekend",
};

// Words for the place someone lives in. "loft" is also in kHomeFeatures, so is_dwelling_noun() and
// is_home_feature() both accept it; code that asks both questions decides by the order in which it
// asks them.
constexpr std::string_view kDwellingNouns[] = {
    "flat", "house", "apartment", "home", "place", "condo", "bungalow", "cottage", "studio",
    "townhouse", "maisonette", "houseboat", "loft", "duplex",
};

// Ties a make or model to the attribute that something of this kind fills. The word is the key of
// the products map in Index.
struct Product {
  std::string_view word;
  // Has to be the name of a row of kAttributes, since product_attribute() hands it out as an
  // attribute name; the rows below use "car", "phone" and "laptop", and all three exist there.
  std::string_view attribute;
};
// Keys are single words, so a make and a model need a row each to be found separately. Some of
// them are ordinary words as well, and the lookup sees nothing but the word, so the context has to
// be judged by the caller. If a word stood here twice, the first row would win, because Index
// fills its map with emplace.
constexpr Product kProducts[] = {
    {"skoda", "car"},      {"toyota", "car"},       {"honda", "car"},       {"ford", "car"},
    {"volkswagen", "car"}, {"vw", "car"},           {"bmw", "car"},         {"audi", "car"},
    {"mercedes", "car"},   {"tesla", "car"},        {"volvo", "car"},       {"kia", "car"},
    {"hyundai", "car"},    {"nissan", "car"},       {"mazda", "car"},       {"subaru", "car"},
    {"fiat", "car"},       {"peugeot", "car"},      {"renault", "car"},     {"citroen", "car"},
    {"citroën", "car"},    {"vauxhall", "car"},     {"opel", "car"},        {"seat", "car"},
    {"jeep", "car"},       {"chevrolet", "car"},    {"chevy", "car"},       {"lexus", "car"},
    {"porsche", "car"},    {"jaguar", "car"},       {"dacia", "car"},       {"suzuki", "car"},
    {"mitsubishi", "car"}, {"polestar", "car"},     {"rivian", "car"},      {"prius", "car"},
    {"corolla", "car"},    {"civic", "car"},        {"fiesta", "car"},      {"golf", "car"},
    {"polo", "car"},       {"octavia", "car"},      {"fabia", "car"},       {"yaris", "car"},
    {"clio", "car"},       {"qashqai", "car"},      {"mini", "car"},        {"landrover", "car"},
    {"iphone", "phone"},   {"pixel", "phone"},      {"galaxy", "phone"},    {"samsung", "phone"},
    {"oneplus", "phone"},  {"nokia", "phone"},      {"motorola", "phone"},  {"moto", "phone"},
    {"xiaomi", "phone"},   {"huawei", "phone"},     {"fairphone", "phone"}, {"blackberry", "phone"},
    {"macbook", "laptop"}, {"thinkpad", "laptop"},  {"chromebook", "laptop"}, {"xps", "laptop"},
    {"surface", "laptop"}, {"zenbook", "laptop"},   {"vivobook", "laptop"}, {"ideapad", "laptop"},
    {"spectre", "laptop"}, {"latitude", "laptop"},  {"inspiron", "laptop"}, {"pavilion", "laptop"},
};

// Heads of occupations ("a paediatric nurse", "a data analyst").
constexpr std::string_view kOccupations[] = {
    "accountant", "actor", "actress", "administrator", "advisor", "adviser", "analyst",
    "architect", "artist", "assistant", "associate", "attorney", "auditor", "author", "baker",
    "banker", "barber", "barista", "bartender", "bookkeeper", "builder", "butcher", "buyer",
    "carer", "caregiver", "carpenter", "cashier", "ceo", "cfo", "chef", "chemist", "cleaner",
    "clerk", "coach", "consultant", "contractor", "cook", "coordinator", "copywriter",
    "counsellor", "counselor", "courier", "cto", "curator", "dancer", "decorator", "dentist",
    "designer", "developer", "director", "doctor", "driver", "economist", "editor", "educator",
    "electrician", "engineer", "entrepreneur", "farmer", "firefighter", "fisherman", "florist",
    "founder", "freelancer", "gardener", "geologist", "gp", "graphic", "hairdresser", "historian",
    "illustrator", "instructor", "intern", "journalist", "judge", "labourer", "laborer",
    "lawyer", "lecturer", "librarian", "lifeguard", "locksmith", "machinist", "manager",
    "marketer", "mechanic", "midwife", "musician", "nanny", "nurse", "officer", "optician",
    "paediatrician", "pediatrician", "painter", "paralegal", "paramedic", "pharmacist",
    "photographer", "physician", "physicist", "physio", "physiotherapist", "pilot", "plumber",
    "poet", "policeman", "policewoman", "postman", "producer", "professor", "programmer",
    "psychiatrist", "psychologist", "receptionist", "recruiter", "researcher", "salesman",
    "saleswoman", "scientist", "secretary", "singer", "software", "soldier", "solicitor",
    "specialist", "statistician", "steward", "stewardess", "student", "supervisor", "surgeon",
    "surveyor", "tailor", "teacher", "technician", "therapist", "trainer", "translator",
    "tutor", "vet", "veterinarian", "waiter", "waitress", "welder", "writer", "zookeeper",
    "interpreter", "sommelier", "housekeeper", "caretaker", "porter", "guard", "detective",
    "mathematician", "biologist", "chemist", "astronomer", "sailor", "miner", "electrician",
    "tiler", "roofer", "plasterer", "joiner", "beautician", "stylist", "dietitian",
    "nutritionist", "optometrist", "radiologist", "anaesthetist", "anesthetist", "dermatologist",
    "cardiologist", "neurologist", "nurse", "doula", "chiropractor", "osteopath", "podcaster",
    "streamer", "youtuber", "influencer", "blogger", "vlogger", "housewife", "homemaker",
    "pensioner", "retiree", "apprentice", "trainee", "lead", "head", "principal", "headteacher",
    "dean", "minister", "vicar", "priest", "rabbi", "imam", "pastor", "mayor", "councillor",
    "diplomat", "ambassador", "inspector", "investigator", "broker", "trader", "dealer",
    "estate", "agent", "representative", "rep", "executive", "officer", "partner", "owner",
};

// Entries are single words. Many of them are in kNationalities too: "french" and "polish" satisfy
// both is_language() and is_nationality(), while "arabic" is a language alone and "egyptian" a
// nationality alone. Which of the two is meant has to come from the phrasing around the word, such
// as "speak _" against "be _".
constexpr std::string_view kLanguages[] = {
    "english", "french", "german", "spanish", "italian", "portuguese", "dutch", "flemish",
    "swedish", "norwegian", "danish", "finnish", "icelandic", "polish", "czech", "slovak",
    "hungarian", "romanian", "bulgarian", "greek", "turkish", "russian", "ukrainian",
    "belarusian", "serbian", "croatian", "bosnian", "slovenian", "albanian", "macedonian",
    "lithuanian", "latvian", "estonian", "irish", "gaelic", "welsh", "scots", "breton",
    "basque", "catalan", "galician", "arabic", "hebrew", "persian", "farsi", "kurdish",
    "armenian", "georgian", "hindi", "urdu", "bengali", "punjabi", "gujarati", "marathi",
    "tamil", "telugu", "kannada", "malayalam", "sinhala", "nepali", "mandarin", "cantonese",
    "chinese", "japanese", "korean", "vietnamese", "thai", "khmer", "lao", "burmese",
    "indonesian", "malay", "tagalog", "filipino", "swahili", "amharic", "somali", "yoruba",
    "igbo", "hausa", "zulu", "xhosa", "afrikaans", "maori", "hawaiian", "esperanto", "latin",
    "sanskrit", "yiddish", "mongolian", "kazakh", "uzbek", "tibetan", "quechua", "luxembourgish",
    "maltese", "asl", "bsl",
};

// The same thirteen words are spelled out in the "be" phrasings of the attribute "diet", where
// they stand as alternatives of a fixed pattern. The two places are not derived from each other: a
// diet added to one of them is unknown to the other until it is added there as well.
constexpr std::string_view kDiets[] = {
    "vegetarian", "vegan", "pescatarian", "pescetarian", "veggie", "flexitarian", "carnivore",
    "omnivore", "fruitarian", "keto", "paleo", "kosher", "halal",
};

// "grey" and "gray" are separate entries, since this is a membership test and does not bring
// spellings together. "dark" is accepted as a colour here and in kHairColours.
constexpr std::string_view kEyeColours[] = {
    "brown", "blue", "green", "hazel", "grey", "gray", "amber", "black", "dark",
};
// The first table hair_attribute() asks. It contains each colour that the phrasing "go
// grey/gray/white/..." lists for "hair colour", so a word gets the same attribute whether it comes
// through that phrasing or through this table. A colour added to the phrasing should be added here
// to keep that agreement.
constexpr std::string_view kHairColours[] = {
    "blonde", "blond", "brown", "black", "red", "ginger", "auburn", "grey", "gray", "white",
    "brunette", "dark", "fair", "light", "silver", "pink", "purple", "blue", "green",
};

// The second table hair_attribute() asks. Two entries are phrases with one space, "shoulder
// length" and "waist length", so a caller must join two words before it asks; a single word
// "shoulder" is not found, nor is a form written with a hyphen.
constexpr std::string_view kHairLengths[] = {"long", "short", "medium", "shoulder length",
                                             "cropped", "waist length"};
// The last table hair_attribute() asks. "bald" is here as well as in the phrasings "be bald" and
// "go bald", and all of them lead to "hair style". No word is in two of the three hair tables, so
// at present the order of the tests decides nothing; a word added to a second table would go to
// the table that is asked first.
constexpr std::string_view kHairStyles[] = {
    "curly", "straight", "wavy", "frizzy", "bald", "shaved", "braided", "dreadlocked",
    "dreadlocks", "afro", "bob", "buzzcut", "mohawk", "mullet", "ponytail", "fringe", "bangs",
};

// The twelve signs by name. "cancer" is also the name of an illness, and the lookup answers for
// the bare word, so the phrasing has to settle which one is meant.
constexpr std::string_view kStarSigns[] = {
    "aries", "taurus", "gemini", "cancer", "leo", "virgo", "libra", "scorpio", "sagittarius",
    "capricorn", "aquarius", "pisces",
};

// Mostly adjectives, with a few informal nouns such as "aussie" and "brit". The last entries have
// two words, "south african" or "new zealander" for instance, so a caller that wants these found
// has to try a pair of neighbouring words joined by one space as well as the single word:
// "african" alone is not in the list.
constexpr std::string_view kNationalities[] = {
    "afghan", "albanian", "algerian", "american", "andorran", "angolan", "argentine",
    "argentinian", "armenian", "australian", "austrian", "azerbaijani", "bahamian",
    "bangladeshi", "barbadian", "belarusian", "belgian", "belizean", "beninese", "bhutanese",
    "bolivian", "bosnian", "botswanan", "brazilian", "british", "bruneian", "bulgarian",
    "burmese", "burundian", "cambodian", "cameroonian", "canadian", "chadian", "chilean",
    "chinese", "colombian", "congolese", "croatian", "cuban", "cypriot", "czech", "danish",
    "dominican", "dutch", "ecuadorian", "egyptian", "emirati", "english", "eritrean",
    "estonian", "ethiopian", "fijian", "filipino", "finnish", "french", "gabonese", "gambian",
    "georgian", "german", "ghanaian", "greek", "grenadian", "guatemalan", "guinean", "guyanese",
    "haitian", "honduran", "hungarian", "icelandic", "indian", "indonesian", "iranian", "iraqi",
    "irish", "israeli", "italian", "ivorian", "jamaican", "japanese", "jordanian", "kazakh",
    "kenyan", "korean", "kosovan", "kuwaiti", "kyrgyz", "lao", "latvian", "lebanese", "liberian",
    "libyan", "lithuanian", "luxembourgish", "macedonian", "malagasy", "malawian", "malaysian",
    "maldivian", "malian", "maltese", "mauritian", "mexican", "moldovan", "monegasque",
    "mongolian", "montenegrin", "moroccan", "mozambican", "namibian", "nepalese", "nepali",
    "nigerian", "nigerien", "norwegian", "omani", "pakistani", "palestinian", "panamanian",
    "paraguayan", "peruvian", "polish", "portuguese", "qatari", "romanian", "russian", "rwandan",
    "salvadoran", "samoan", "saudi", "scottish", "senegalese", "serbian", "singaporean",
    "slovak", "slovenian", "somali", "spanish", "sudanese", "swedish", "swiss", "syrian",
    "taiwanese", "tajik", "tanzanian", "thai", "togolese", "tongan", "trinidadian", "tunisian",
    "turkish", "turkmen", "ugandan", "ukrainian", "uruguayan", "uzbek", "venezuelan",
    "vietnamese", "welsh", "yemeni", "zambian", "zimbabwean", "kiwi", "aussie", "brit", "yank",
    "puerto rican", "new zealander", "south african", "sri lankan", "costa rican",
    "northern irish", "hong konger",
};

// Ties a word for a service to the one name that its synonyms share.
struct Service {
  std::string_view word, service;
};
// The services "broadband", "energy", "mobile" and "insurance" are written exactly as in the
// attribute names of kNouns, such as "provider of broadband". Thus "wifi" here and "internet
// provider" there lead to the same service, and "gas" here agrees with "gas supplier" there.
// Respelling a service in one of the two tables would split one provider into two attributes.
constexpr Service kServices[] = {
    {"broadband", "broadband"}, {"internet", "broadband"}, {"wifi", "broadband"},
    {"fibre", "broadband"},     {"fiber", "broadband"},    {"energy", "energy"},
    {"electricity", "energy"},  {"gas", "energy"},         {"power", "energy"},
    {"mobile", "mobile"},       {"phone", "mobile"},       {"insurance", "insurance"},
    {"banking", "bank"},        {"water", "water"},        {"tv", "tv"},
    {"email", "email"},         {"pension", "pension"},    {"groceries", "groceries"},
};

// Things a home may have. "en suite", "roof terrace" and "utility room" are phrases and match as
// two words joined by a space. "study" means the room here, yet it is also a verb of kPhrasings,
// so a hit says nothing about which of the two a sentence contains.
constexpr std::string_view kHomeFeatures[] = {
    "balcony", "garden", "garage", "terrace", "patio", "driveway", "cellar", "basement",
    "attic", "loft", "conservatory", "pool", "fireplace", "lift", "elevator", "yard",
    "backyard", "porch", "deck", "shed", "annexe", "annex", "sauna", "allotment", "veranda",
    "en suite", "roof terrace", "courtyard", "study", "utility room", "dishwasher",
};

// The points between two directions are listed both as one word and as two, because the test is
// for equality: "northeast" and "north east" are each found, but they stay two different strings.
// Code that compares directions with each other has to bring them to one spelling itself.
constexpr std::string_view kDirections[] = {
    "north", "south", "east", "west", "north east", "north west", "south east", "south west",
    "northeast", "northwest", "southeast", "southwest",
};

// Words of an attribute and what each is written as.
struct Canonical {
  // The attribute is part of the key, so one word can have a different meaning under another
  // attribute: "coach" becomes "bus" under "commute" and has no row under the other attributes
  // here.
  std::string_view attribute, word, canonical;
};
// An attribute that has at least one row here has a closed vocabulary: canonical_word() answers
// with an empty view for a word that is not listed under it. That is why words that are already in
// their final form need a row too, such as "bus" to "bus". The fixed values that kPhrasings gives
// for "commute", "exercise" and "personality type" all have rows; a new value there needs a row
// here, or it is turned away.
constexpr Canonical kCanonicals[] = {
    // Religions, by their adherent.
    {"religion", "catholic", "catholic"}, {"religion", "catholicism", "catholic"},
    {"religion", "roman catholic", "catholic"}, {"religion", "protestant", "protestant"},
    {"religion", "christian", "christian"}, {"religion", "christianity", "christian"},
    {"religion", "muslim", "muslim"}, {"religion", "moslem", "muslim"},
    {"religion", "islam", "muslim"}, {"religion", "jewish", "jewish"},
    {"religion", "jew", "jewish"},
    {"religion", "judaism", "jewish"}, {"religion", "hindu", "hindu"},
    {"religion", "hinduism", "hindu"}, {"religion", "buddhist", "buddhist"},
    {"religion", "buddhism", "buddhist"}, {"religion", "sikh", "sikh"},
    {"religion", "sikhism", "sikh"}, {"religion", "atheist", "atheist"},
    {"religion", "agnostic", "agnostic"}, {"religion", "mormon", "mormon"},
    {"religion", "anglican", "anglican"}, {"religion", "methodist", "methodist"},
    {"religion", "baptist", "baptist"}, {"religion", "lutheran", "lutheran"},
    {"religion", "presbyterian", "presbyterian"}, {"religion", "quaker", "quaker"},
    {"religion", "orthodox", "orthodox"}, {"religion", "pagan", "pagan"},
    {"religion", "jain", "jain"}, {"religion", "taoist", "taoist"},
    {"religion", "evangelical", "evangelical"}, {"religion", "pentecostal", "pentecostal"},
    {"religion", "jehovah's witness", "jehovah's witness"}, {"religion", "bahai", "bahai"},
    // How someone gets to work, by the means.
    {"commute", "bike", "bike"}, {"commute", "bicycle", "bike"}, {"commute", "cycle", "bike"},
    {"commute", "cycling", "bike"}, {"commute", "biking", "bike"}, {"commute", "ebike", "bike"},
    {"commute", "bus", "bus"}, {"commute", "coach", "bus"}, {"commute", "train", "train"},
    {"commute", "rail", "train"}, {"commute", "tube", "underground"},
    {"commute", "underground", "underground"}, {"commute", "subway", "underground"},
    {"commute", "metro", "underground"}, {"commute", "tram", "tram"},
    {"commute", "streetcar", "tram"}, {"commute", "ferry", "ferry"}, {"commute", "boat", "ferry"},
    {"commute", "car", "car"}, {"commute", "driving", "car"}, {"commute", "foot", "foot"},
    {"commute", "walking", "foot"}, {"commute", "scooter", "scooter"},
    {"commute", "motorbike", "motorbike"}, {"commute", "motorcycle", "motorbike"},
    {"commute", "moped", "motorbike"}, {"commute", "taxi", "taxi"}, {"commute", "cab", "taxi"},
    // Personality types by their pole.
    {"personality type", "introvert", "introvert"},
    {"personality type", "introverted", "introvert"},
    {"personality type", "shy", "introvert"},
    {"personality type", "reserved", "introvert"},
    {"personality type", "extrovert", "extrovert"},
    {"personality type", "extroverted", "extrovert"},
    {"personality type", "extravert", "extrovert"},
    {"personality type", "extraverted", "extrovert"},
    {"personality type", "outgoing", "extrovert"}, {"personality type", "sociable", "extrovert"},
    {"personality type", "gregarious", "extrovert"}, {"personality type", "ambivert", "ambivert"},
    // Forms of exercise by their activity.
    {"exercise", "exercise", "exercise"}, {"exercise", "gym", "gym"},
    {"exercise", "running", "running"}, {"exercise", "jogging", "running"},
    {"exercise", "swimming", "swimming"}, {"exercise", "cycling", "cycling"},
    {"exercise", "rowing", "rowing"}, {"exercise", "yoga", "yoga"},
    {"exercise", "pilates", "pilates"},
    {"exercise", "crossfit", "crossfit"}, {"exercise", "zumba", "zumba"},
    {"exercise", "weights", "weightlifting"}, {"exercise", "weightlifting", "weightlifting"},
    {"exercise", "cardio", "cardio"},
};

// Words a copula states of a moment, not of someone: "I'm tired", "she's busy".
constexpr std::string_view kPassingStates[] = {
    "tired", "exhausted", "busy", "sick", "ill", "unwell", "poorly", "hungry", "thirsty", "full",
    "sorry", "glad", "happy", "sad", "upset", "angry", "annoyed", "cross", "mad", "furious",
    "excited", "nervous", "anxious", "worried", "stressed", "bored", "ready", "late", "early",
    "fine", "ok", "okay", "good", "great", "well", "better", "worse", "alright", "sure", "unsure",
    "here", "there", "back", "home", "away", "out", "off", "free", "done", "finished", "stuck",
    "lost", "confused", "curious", "afraid", "scared", "proud", "grateful", "thankful",
    "right", "wrong", "awake", "asleep", "drunk", "hungover", "sore", "cold", "hot", "warm",
    "wet", "sleepy", "jealous", "lonely", "relieved", "surprised", "shocked", "thrilled",
    "delighted", "pleased", "disappointed", "frustrated", "overwhelmed", "new", "around",
    "available", "online", "offline", "in", "on", "up", "down", "over", "ahead", "behind",
    "sorted", "set", "keen", "game", "serious", "joking", "kidding", "honest", "fair",
    "welcome", "lucky", "unlucky", "safe", "fun", "crazy", "weird", "funny", "interesting",
    "amazing", "awesome", "cool", "nice", "lovely", "perfect", "hilarious", "true", "false",
    "impossible", "possible", "likely", "unlikely", "nearby", "close", "far", "alone",
    "pregnant", "broke", "dead", "alive", "gone", "recovering", "healing", "injured",
    // Judgements of the speaker's, no fact of the one judged.
    "brilliant", "wonderful", "fantastic", "excellent", "superb", "terrible", "awful",
    "horrible", "fab", "gorgeous", "beautiful", "cute", "adorable", "sweet", "kind",
    "stunning", "incredible", "outstanding", "rubbish", "useless", "hopeless", "best",
    "worst", "bad", "mean", "rude", "annoying", "boring", "special", "unique",
};

// Verbs of talk, thought and the moment: "I guess", "I mean", "I see",
// "I hope so", "I don't care".
constexpr std::string_view kChatVerbs[] = {
    "guess",   "mean",       "see",       "wonder",   "thank",    "suppose",   "agree",
    "disagree", "bet",       "promise",   "hope",     "wish",     "think",     "believe",
    "reckon",  "say",        "tell",      "ask",      "feel",     "seem",      "sound",
    "look",    "mind",       "forget",    "remember", "understand", "realise", "realize",
    "notice",  "apologise",  "apologize", "admit",    "doubt",    "imagine",   "figure",
    "let",     "need",       "want",      "wait",     "appreciate", "recommend", "suggest",
    "hear",    "care",       "happen",    "plan",     "intend",   "expect",    "assume",
    "pray",    "swear",      "promise",   "confess",  "worry",    "panic",     "cry",
    "laugh",   "smile",      "joke",      "kid",      "cope",     "manage",
};

// Ties another word for a kind of favourite to the word it is filed under.
struct Kind {
  std::string_view word;
  std::string_view kind;
};
// Holds synonyms alone; a kind that is already in its final form needs no row, because
// favourite_kind() returns unlisted words unchanged. One lookup is one step, and no word in the
// second column is also a key, so applying the function twice gives the same result as applying it
// once. Keep it so when adding rows: a chain such as a to b and b to c would not be followed to
// its end.
constexpr Kind kFavouriteKinds[] = {
    {"movie", "film"},    {"colour", "colour"},  {"color", "colour"},  {"beverage", "drink"},
    {"flavor", "flavour"}, {"tv", "show"},       {"programme", "show"}, {"program", "show"},
    {"tune", "song"},     {"novel", "book"},     {"meal", "dish"},     {"footballer", "player"},
};

// Kinds tried, in this order, for a favourite whose sentence names none.
constexpr std::string_view kKindsTried[] = {
    "fruit", "vegetable", "dessert", "cheese", "flower", "colour", "animal", "sport", "drink",
    "dish", "food", "city", "country", "season", "song", "film", "book", "band", "game",
};

// ---- Verb forms -------------------------------------------------------------------

struct Irregular {
  // The past and the participle are written in full. Where the two are equal, Index stores one
  // entry that stands for both.
  std::string_view lemma, past, participle;
};
// Read in two directions: Index takes the written forms back to the lemma, and participle() goes
// from the lemma to its third column. No lemma has two rows. The rows for "will", "can", "shall"
// and "may" exist for "would", "could", "should" and "might", which no regular rule could produce.
// Base, third person and -ing forms are not stored here; they come from add_regular() or from the
// lines written out in Index().
constexpr Irregular kIrregulars[] = {
    {"be", "was", "been"},        {"have", "had", "had"},         {"do", "did", "done"},
    {"go", "went", "gone"},       {"get", "got", "gotten"},       {"drive", "drove", "driven"},
    {"speak", "spoke", "spoken"}, {"take", "took", "taken"},      {"make", "made", "made"},
    {"pay", "paid", "paid"},      {"sell", "sold", "sold"},       {"buy", "bought", "bought"},
    {"leave", "left", "left"},    {"quit", "quit", "quit"},       {"grow", "grew", "grown"},
    {"see", "saw", "seen"},       {"come", "came", "come"},       {"become", "became", "become"},
    {"break", "broke", "broken"}, {"split", "split", "split"},    {"meet", "met", "met"},
    {"rise", "rose", "risen"},    {"fall", "fell", "fallen"},     {"read", "read", "read"},
    {"think", "thought", "thought"}, {"say", "said", "said"},     {"tell", "told", "told"},
    {"know", "knew", "known"},    {"cost", "cost", "cost"},       {"drink", "drank", "drunk"},
    {"eat", "ate", "eaten"},      {"learn", "learnt", "learnt"},  {"run", "ran", "run"},
    {"begin", "began", "begun"},  {"bring", "brought", "brought"}, {"find", "found", "found"},
    {"land", "landed", "landed"}, {"hear", "heard", "heard"},     {"feel", "felt", "felt"},
    {"keep", "kept", "kept"},     {"lose", "lost", "lost"},       {"put", "put", "put"},
    {"set", "set", "set"},        {"shut", "shut", "shut"},       {"will", "would", "would"},
    {"can", "could", "could"},    {"shall", "should", "should"},  {"may", "might", "might"},
    {"win", "won", "won"},        {"give", "gave", "given"},      {"write", "wrote", "written"},
    {"ring", "rang", "rung"},     {"choose", "chose", "chosen"},  {"swim", "swam", "swum"},
    {"ride", "rode", "ridden"},   {"hold", "held", "held"},       {"spend", "spent", "spent"},
    {"send", "sent", "sent"},     {"build", "built", "built"},    {"wear", "wore", "worn"},
    {"forget", "forgot", "forgotten"}, {"understand", "understood", "understood"},
    {"beat", "beat", "beaten"},   {"teach", "taught", "taught"},  {"catch", "caught", "caught"},
    {"fly", "flew", "flown"},     {"stand", "stood", "stood"},    {"sit", "sat", "sat"},
    {"sleep", "slept", "slept"},  {"lead", "led", "led"},         {"mean", "meant", "meant"},
};

// Verbs the reader knows besides the phrasings' own: auxiliaries and
// modals, verbs of saying, believing, planning and feeling, and common
// verbs that mark a clause as having a verb of its own.
constexpr std::string_view kOtherVerbs[] = {
    "will", "can", "shall", "may", "must", "think", "believe", "say", "tell", "claim",
    "assume", "reckon", "guess", "suppose", "insist", "know", "hope", "plan", "want", "need",
    "intend", "consider", "wish", "try", "look", "hope", "expect", "mean", "learn", "become",
    "eat", "feel", "find", "keep", "lose", "put", "set", "win", "give", "write", "swim", "ride",
    "cook", "hold", "spend", "send", "build", "wear", "forget", "understand", "beat", "teach",
    "catch", "fly", "stand", "sit", "sleep", "lead", "visit", "stay", "travel", "fly", "hear",
    "bring", "begin", "open", "close", "finish", "continue", "wonder", "remember", "miss",
    "prefer", "hate", "dislike", "need", "seem", "sound", "happen", "decide", "agree",
    "celebrate", "book", "schedule", "arrange", "cancel", "postpone", "ask", "help", "let",
    "love", "like", "enjoy", "walk", "cycle", "check", "sign", "draw", "throw", "name",
    "die", "pass", "wear", "weigh", "save", "talk", "speak", "cook", "raise", "bump", "hike",
    "lower", "reduce", "push", "reschedule", "last", "mention", "explain", "confirm", "announce",
};

// Adds the regular forms of `lemma` (and the doubled consonant forms, which
// no other verb writes) to the table.
void add_regular(std::unordered_map<std::string, std::vector<VerbForm>>& forms,
                 std::string_view lemma) {
  // Enters one reading of one written form. A form can belong to several verbs, or to one verb in
  // several tenses, so each form has a list.
  auto add = [&](std::string form, Tense tense) {
    std::vector<VerbForm>& list = forms[form];
    for (const VerbForm& f : list) {
      // Makes a second call for the same verb have no effect. That does happen: "learn" and
      // "teach" come once from kPhrasings and again from kOtherVerbs, and "hope" stands twice in
      // kOtherVerbs. Without this test their readings would be listed twice.
      if (f.lemma == lemma && f.tense == tense) return;
    }
    // A form keeps at most three readings from here, and later ones are dropped silently, so the
    // order of the calls decides which ones stay. The readings of irregular verbs are entered
    // before the first call and thus have the first claim on the places. The direct push_back
    // calls in Index() do not look at this limit.
    if (list.size() < 3) list.push_back({lemma, tense});
  };
  // A copy is made because the endings below are appended to a std::string.
  const std::string l(lemma);
  // The base form is entered before the branches below, since two of them return early.
  add(l, Tense::kBase);
  // Needs a lemma that is not empty, for which back() would be undefined. The verbs of kPhrasings
  // and kOtherVerbs, which are the callers' sources, all have at least one letter.
  const char last = l.back();
  // Separates "study", whose y changes before an ending, from "enjoy" and "pay", whose y stays.
  // The length is tested first so that the index of the letter before the last one cannot wrap
  // around for a lemma of one letter.
  const bool vowel_before_y = l.size() > 1 && std::string_view("aeiou").find(l[l.size() - 2]) !=
                                                  std::string_view::npos;
  // Consonant and y: "study" gives the stem "stud", then "studies" and "studied", while "studying"
  // is built on the whole lemma because the y stays before -ing. The return keeps the general
  // rules below from adding "studys" and "studyed" as well.
  if (last == 'y' && !vowel_before_y) {
    const std::string stem = l.substr(0, l.size() - 1);
    add(stem + "ies", Tense::kPresent3);
    add(stem + "ied", Tense::kPastOrParticiple);
    add(l + "ing", Tense::kIng);
    return;
  }
  // Verbs that take -es in the third person: "teach" gives "teaches", "guess" gives "guesses" and
  // "go" gives "goes". A lemma ending in a consonant and y has already left the function.
  if (l.ends_with("s") || l.ends_with("sh") || l.ends_with("ch") || l.ends_with("x") ||
      l.ends_with("z") || l.ends_with("o")) {
    add(l + "es", Tense::kPresent3);
  } else {
    // The remaining verbs take a plain s: "work" gives "works", "drive" gives "drives", and "pay",
    // with a vowel before its y, gives "pays".
    add(l + "s", Tense::kPresent3);
  }
  // A final e is already half of -ed and is dropped before -ing: "live" gives "lived" and
  // "living". The return skips the rules for the other endings, which would write "liveed" and
  // "liveing".
  if (last == 'e') {
    add(l + "d", Tense::kPastOrParticiple);
    add(l.substr(0, l.size() - 1) + "ing", Tense::kIng);
    // A double e stays before -ing. For "agree" the line above has added "agreing", and this one
    // adds "agreeing" beside it, the form that is actually written. The same step provides
    // "seeing" for "see".
    if (l.ends_with("ee")) add(l + "ing", Tense::kIng);
    return;
  }
  // Reached by verbs that end neither in e nor in a consonant and y. Irregular verbs pass here too
  // and get a regular past next to the real one: "pay" adds "payed", while "paid" has already come
  // from kIrregulars. The extra spelling only widens what can be recognised; writing a participle
  // is the task of participle(), which reads kIrregulars first.
  add(l + "ed", Tense::kPastOrParticiple);
  add(l + "ing", Tense::kIng);
  // Whether a consonant is doubled depends on stress and vowel length, which the spelling does not
  // tell, so for these ten letters the doubled forms are added in addition to the plain ones.
  // "stop" therefore has "stoped" and "stopped", and looking up the one in use succeeds. Verbs
  // ending in other letters, such as "work" or "show", get the plain forms alone.
  if (std::string_view("bdglmnprtv").find(last) != std::string_view::npos) {
    add(l + last + "ed", Tense::kPastOrParticiple);  // "stopped", "dropped"
    add(l + last + "ing", Tense::kIng);              // "quitting", "getting"
  }
}

// The lookup maps, filled by the constructor and read-only from then on. Several members refer
// into others or into the constant tables: form_views has keys and spans that point into forms,
// and the string_view keys of the remaining maps point to table text. A copy of an Index would
// therefore hold form_views that still refer to the original, so hand it around by reference, as
// index() does.
struct Index {
  // Written form to its readings, each a lemma with a tense. It owns the strings, because most
  // forms are put together at run time and exist in no table.
  std::unordered_map<std::string, std::vector<VerbForm>> forms;
  // The same, keyed by views of forms' keys (stable: nodes never move), so
  // that a lookup allocates nothing.
  std::unordered_map<std::string_view, std::span<const VerbForm>> form_views;
  // Lemma to the row numbers of its phrasings, in table order. The order carries meaning: for
  // "study _" the row "language learning" comes before "field of study", and the note in the table
  // describes the second as what remains when the first does not fit. Row numbers are stored as
  // uint16_t, so kPhrasings must stay below 65536 rows.
  std::unordered_map<std::string_view, std::vector<uint16_t>> by_verb;
  // Points to rows of kRoles, which are constants, so the pointers handed out by find_role() do
  // not expire.
  std::unordered_map<std::string_view, const Role*> roles;
  std::unordered_map<std::string_view, std::string_view> products;
  // Keyed by the complete phrase with single spaces, such as "place of birth"; find_noun() builds
  // its search string in the same way.
  std::unordered_map<std::string_view, const Noun*> nouns;
  // Number of words in the longest phrase of kNouns, three with the present rows ("date of
  // birth"). It is the limit of the loop in find_noun(), so a longer phrase added to the table
  // raises it without further changes.
  size_t longest_noun = 1;

  // The order of the steps matters. Irregular forms go in first, so their readings head each list
  // and are not shut out by the limit in add_regular(). by_verb has to be complete before the loop
  // that derives regular forms from its keys. form_views comes after the last change to forms,
  // because it stores spans over the lists as they are at that moment.
  Index() {
    for (const Irregular& v : kIrregulars) {
      // One entry if past and participle are spelled alike, otherwise the past alone: "paid" is
      // entered as kPastOrParticiple of "pay", but "drove" as kPast of "drive". A plain push_back
      // suffices, since each lemma has one row and this loop runs first, so there can be no
      // earlier equal reading.
      forms[std::string(v.past)].push_back({v.lemma, v.past == v.participle
                                                          ? Tense::kPastOrParticiple
                                                          : Tense::kPast});
      // "driven" gets a reading of its own, kParticiple. Without the condition, "paid" would get a
      // second reading that says less than the first. In rows like "come, came, come" the
      // participle is spelled like the base form; the base reading is then added behind it when
      // add_regular() reaches the verb.
      if (v.participle != v.past) {
        forms[std::string(v.participle)].push_back({v.lemma, Tense::kParticiple});
      }
    }
    // "be" and "have" in full.
    for (std::string_view f : {"am", "is", "are"}) {
      // "am" and "are" get the same tag as "is", so for this verb kPresent3 means an inflected
      // present and does not tell the person. "was" and "been" are not needed here, as the row of
      // "be" in kIrregulars has entered them.
      forms[std::string(f)].push_back({"be", Tense::kPresent3});
    }
    // The row in kIrregulars has room for one past form, and that is "was"; the second one is
    // added by hand.
    forms["were"].push_back({"be", Tense::kPast});
    forms["being"].push_back({"be", Tense::kIng});
    // "be", "have" and "do" are kept away from add_regular(), which would write "haves" and
    // "haved", so their third person and -ing forms are entered here and their base forms further
    // down.
    forms["has"].push_back({"have", Tense::kPresent3});
    forms["having"].push_back({"have", Tense::kIng});
    forms["does"].push_back({"do", Tense::kPresent3});
    forms["doing"].push_back({"do", Tense::kIng});
    // kIrregulars lists "learnt" for this verb, and this is the second spelling of its past. When
    // add_regular() comes to "learn" later, it builds the same form, finds this reading and leaves
    // it alone.
    forms["learned"].push_back({"learn", Tense::kPastOrParticiple});
    // Going through the rows in order is what keeps the lists of by_verb in table order. A verb
    // with many phrasings, such as "be", has its rows spread over the table, and they are
    // collected here under one key.
    for (size_t i = 0; i < std::size(kPhrasings); ++i) {
      by_verb[kPhrasings[i].verb].push_back(static_cast<uint16_t>(i));
    }
    // Visits each verb of the phrasings once, since the keys of the map are distinct. The sequence
    // of an unordered_map is not specified, so where two of these verbs share a form, do not rely
    // on which of the two readings comes first.
    for (const auto& [verb, list] : by_verb) {
      // The three verbs left out have their forms written out by hand above and below; the regular
      // rules would add "beed" and "haved" for them.
      if (verb != "be" && verb != "have" && verb != "do") add_regular(forms, verb);
    }
    for (std::string_view verb : kOtherVerbs) {
      // Modal verbs do not inflect. add_regular() would turn "can" into "cans" and "canned" and
      // "will" into "wills" and "willed", words that are something else. They get their base form
      // alone here; "would", "could", "should" and "might" have come from kIrregulars, and "must"
      // has no other form. A modal added to kOtherVerbs has to be added to this condition too.
      if (verb != "will" && verb != "can" && verb != "shall" && verb != "may" && verb != "must") {
        add_regular(forms, verb);
      } else {
        forms[std::string(verb)].push_back({verb, Tense::kBase});
      }
    }
    // The base forms of the three verbs that skipped add_regular(). They are not in kOtherVerbs
    // either, so without these lines the plain "have" would not be known as a verb form.
    forms["be"].push_back({"be", Tense::kBase});
    forms["have"].push_back({"have", Tense::kBase});
    forms["do"].push_back({"do", Tense::kBase});
    // Must stay behind the last insertion into forms. The map's nodes do not move, but the storage
    // of a list does when push_back makes it grow, and a span taken before that would point to
    // freed memory.
    for (const auto& [form, list] : forms) form_views.emplace(form, list);
    // emplace leaves an existing key alone, so if a word were listed twice, its first row would
    // count. The same holds for products and nouns below.
    for (const Role& r : kRoles) roles.emplace(r.word, &r);
    for (const Product& p : kProducts) products.emplace(p.word, p.attribute);
    for (const Noun& n : kNouns) {
      nouns.emplace(n.words, &n);
      // Counts words as spaces plus one, which is right as long as the phrases of the table have
      // exactly one space between words and none at the ends. "date of birth" has two spaces and
      // gives 3.
      const size_t words = std::count(n.words.begin(), n.words.end(), ' ') + 1;
      longest_noun = std::max(longest_noun, words);
    }
  }
};

// Builds the index when it is first asked for. The language guarantees that the initialisation of
// a local static runs once, and that threads arriving meanwhile wait for it. After that the index
// is only read, through a const reference, so lookups need no lock. The first caller pays for
// building it.
const Index& index() {
  // Never destroyed: a background thread may still read it while the process exits.
  static const Index& built = *new const Index();
  // The reference stays good for the rest of the process, which is what allows verb_forms() and
  // phrasings_of() to return spans into the index instead of copies.
  return built;
}

}  // namespace

// Finds the row for a complete attribute name by trying rules from special to general: counted
// relatives, the rows of kAttributes, names ending in a teaching noun, names ending in a code
// noun, and finally a relative's role. The first rule that fits decides. Counted relatives have to
// come before the table, because its row "number of " would accept them too and says that the
// value changes. Children and grandchildren are excepted and keep to the rows that allow for a
// change.
const Attribute* find_attribute(std::string_view name) {
  // "number of brothers": relatives by role, counted.
  if (name.starts_with("number of ") && name != "number of children" &&
      name != "number of grandchildren") {
    // Cuts off "number of ", which is ten characters long. For "number of brothers" this leaves
    // "brothers".
    std::string_view many = name.substr(10);
    for (const Role& r : kRoles) {
      // Pets and things are counted by the general row: "number of cats" finds the role "cat",
      // skips it because it is a kPet, and goes on to the row "number of " in the table below.
      if (r.kind != RoleKind::kRelation) continue;
      const std::string_view role = r.role;
      // True for the role with one s added: "brothers" has 8 letters, "brother" has 7, and the
      // beginning and the last letter fit. The comparison uses the role, not the word that leads
      // to it, so "number of siblings" is recognised as counting relatives, but "number of mums"
      // is not, since the role there is "mother".
      const bool plural = many.size() == role.size() + 1 && many.starts_with(role) &&
                          many.back() == 's';
      // Equality with the role itself covers roles that are plural already, such as "parents" and
      // "grandparents".
      if (many == role || plural || (role == "sibling" && many == "siblings")) {
        // The row is looked up by its name, here and in the rules below, so rows of kAttributes
        // can be moved freely; but renaming one of those that are fetched in this way would leave
        // its rule without a result.
        for (const Attribute& a : kAttributes) {
          if (a.name == "number of relatives") return &a;
        }
      }
    }
  }
  // The first fitting row wins, so the order of kAttributes matters where an exact name and a
  // prefix overlap: "number of children" has to stand before "number of ", which would otherwise
  // take it.
  for (const Attribute& a : kAttributes) {
    // A trailing space in the table marks a prefix, which needs at least one more character behind
    // it; other names must be equal. "time of work" fits "time of ", whereas "end time of work"
    // does not begin with that and goes to its own row "end time of ". Each row needs a name that
    // is not empty, since back() is called on it.
    if (a.name.back() == ' ' ? name.starts_with(a.name) && name.size() > a.name.size()
                             : name == a.name) {
      return &a;
    }
  }
  // "<subject> teacher", "<subject> tutor", ...: the row "teacher ".
  for (std::string_view head : kTeachers) {
    // Asks for a subject, a space and the noun. In "piano teacher", 13 characters with a noun of
    // 7, the character at index 5 is the space. Without that test "headteacher" would pass as
    // well. This rule also finds a row for "thesis supervisor", which two phrasings use as an
    // attribute name although kAttributes has no such entry.
    if (name.size() > head.size() + 1 && name.ends_with(head) &&
        name[name.size() - head.size() - 1] == ' ') {
      // The wanted row has a trailing space in its name. The row "teacher" without it stands for a
      // teacher with no subject named and was tried in the loop above; the two differ in their
      // last column, household.
      for (const Attribute& a : kAttributes) {
        if (a.name == "teacher ") return &a;
      }
    }
  }
  // "wifi password", "door code", "locker number": the row "code".
  if (const size_t space = name.rfind(' ');
      space != std::string_view::npos &&
      word_tables::contains(kCodeNouns, name.substr(space + 1))) {
    // Only the last word has been looked at, so what stands before it may have several words. A
    // name without a space does not come here: "code" itself has matched its row above, and a bare
    // "pin" is not an attribute name.
    for (const Attribute& a : kAttributes) {
      if (a.name == "code") return &a;
    }
  }
  // A relative by role ("sister", "cousin"): the row "relative".
  if (const Role* role = find_role(name);
      role && role->kind == RoleKind::kRelation && role->role == name) {
    // The name must be the role itself, not a synonym: "sister" gets the row "relative", but "sis"
    // leads to the role "sister", which differs from the name, and goes on to the end. Roles with
    // a row of their own, such as "mother", "manager" or "dentist", have been answered by the
    // table before.
    for (const Attribute& a : kAttributes) {
      if (a.name == "relative") return &a;
    }
  }
  // No rule fitted, so the name is no attribute known here. Callers have to test for this before
  // they use the row.
  return nullptr;
}

// Tests the bare noun. For a name such as "piano teacher" ask find_attribute(), which looks at the
// ending.
bool is_teacher_noun(std::string_view word) { return word_tables::contains(kTeachers, word); }
// Takes the last word by itself, as "number" in "locker number"; the complete name is not in the
// table.
bool is_code_noun(std::string_view word) { return word_tables::contains(kCodeNouns, word); }

// The rows in table order, prefixes with their trailing space included. A plain comparison with a
// name is therefore not enough to find the row of, say, "price of bread"; find_attribute() knows
// how to do that.
std::span<const Attribute> attributes() { return kAttributes; }

// The row numbers returned by phrasings_of() are indexes into this span.
std::span<const Phrasing> phrasings() { return kPhrasings; }

// Expects the lemma, not a written form: "works" has no entry, but verb_forms() leads from it to
// "work", which has. The result lists row numbers of phrasings() in table order, so going through
// it from the front respects the precedence of the rows. It is a view of the index, which does not
// change once built.
std::span<const uint16_t> phrasings_of(std::string_view lemma) {
  const auto& by_verb = index().by_verb;
  const auto it = by_verb.find(lemma);
  // A verb can be known and still have no phrasing: "think" is in kOtherVerbs alone. An empty
  // result therefore does not mean that the word is no verb.
  if (it == by_verb.end()) return {};
  return it->second;
}

// Writes a participle, while Index reads forms back to their lemma; the two share kIrregulars but
// no code. The table is asked first, because the endings below would make "drived" out of "drive".
// Otherwise the spelling rules apply: "move" gives "moved", "marry" gives "married" and "join"
// gives "joined".
std::string participle(std::string_view lemma) {
  for (const Irregular& v : kIrregulars) {
    // Takes the third column, which for "take" is "taken" and not the past "took". Where a verb
    // has two participles, the one in the table is the one written.
    if (v.lemma == lemma) return std::string(v.participle);
  }
  std::string out(lemma);
  // An empty lemma gives an empty result. The test has to come before back(), which is undefined
  // for an empty string.
  if (out.empty()) return out;
  const char last = out.back();
  if (last == 'e') return out + "d";
  // The y changes after a consonant only: "marry" loses it and gets "ied", while "play" has a
  // vowel before the y and takes the plain ending at the bottom. The length test protects the
  // access to the letter before the last.
  if (last == 'y' && out.size() > 1 &&
      std::string_view("aeiou").find(out[out.size() - 2]) == std::string_view::npos) {
    out.pop_back();
    return out + "ied";
  }
  return out + "ed";
}

// Returns every reading the index has for the word, since spelling alone does not decide: "put"
// comes back first as kPastOrParticiple and then as kBase of the same verb. Irregular readings
// stand first because they were entered first. The caller picks by context. An empty result means
// that the word is not a form of a known verb.
std::span<const VerbForm> verb_forms(std::string_view word) {
  // Uses the map keyed by views, so that no std::string has to be made from the word for each
  // lookup.
  const auto& views = index().form_views;
  const auto it = views.find(word);
  if (it == views.end()) return {};
  return it->second;
}

// Finds the longest phrase of kNouns that starts at the first of the given words; it does not
// search further along. For "phone", "number", "is" the first round finds "phone", the second
// "phone number", and the third finds nothing, so the result is the noun for "phone number" with a
// length of 2. The length tells the caller how many words to step over. It is written on each
// call, as 0 when nothing is found, so the pointer must not be null.
const Noun* find_noun(std::span<const std::string_view> words, size_t* length) {
  const Noun* best = nullptr;
  size_t best_length = 0;
  const Index& idx = index();
  std::string joined;
  // Goes on after a miss, because the beginning of a phrase need not be a noun itself: neither
  // "line" nor "line of" is in the table, but "line of work" is. longest_noun ends the loop early
  // for long inputs, and an empty input leaves it at once.
  for (size_t n = 1; n <= words.size() && n <= idx.longest_noun; ++n) {
    // The string grows by one word each round, with the single space that the keys of the table
    // have, so no round has to join the words from the start again.
    if (n > 1) joined.push_back(' ');
    joined.append(words[n - 1]);
    if (const auto it = idx.nouns.find(joined); it != idx.nouns.end()) {
      // Overwrites the shorter hit on purpose: a longer phrase is more specific, and "phone
      // number" belongs to another attribute than "phone".
      best = it->second;
      best_length = n;
    }
  }
  *length = best_length;
  // Null if no phrase starts here. The pointer refers to a row of kNouns and does not depend on
  // the words passed in.
  return best;
}

// Counts rows, not attributes: "car" and "motor" are two rows for one attribute.
size_t noun_count() { return std::size(kNouns); }

// Accepts a single word from the first column of kRoles and returns its row, or null. The row
// gives the shared name of the role, so "flatmate" and "housemate" both come back as "roommate",
// together with the kind, which separates relations from pets and things.
const Role* find_role(std::string_view word) {
  const auto& roles = index().roles;
  const auto it = roles.find(word);
  return it == roles.end() ? nullptr : it->second;
}

bool is_event_noun(std::string_view word) { return word_tables::contains(kEventNouns, word); }
bool is_frequency_word(std::string_view word) {
  return word_tables::contains(kFrequencyWords, word);
}
bool is_dwelling_noun(std::string_view word) { return word_tables::contains(kDwellingNouns, word); }

// Returns the name of an attribute, such as "car", or an empty view for a word that is no listed
// product. Test the result for emptiness before passing it on.
std::string_view product_attribute(std::string_view word) {
  const auto& products = index().products;
  const auto it = products.find(word);
  return it == products.end() ? std::string_view() : it->second;
}

// Knows the head of an occupation: for "data analyst" ask about "analyst". The table repeats a few
// words, which makes no difference to a membership test.
bool is_occupation(std::string_view word) { return word_tables::contains(kOccupations, word); }
bool is_language(std::string_view word) { return word_tables::contains(kLanguages, word); }
bool is_diet(std::string_view word) { return word_tables::contains(kDiets, word); }
bool is_eye_colour(std::string_view word) { return word_tables::contains(kEyeColours, word); }
bool is_hair_colour(std::string_view word) { return word_tables::contains(kHairColours, word); }

// Says which of the three hair attributes a describing word belongs to: "auburn" gives "hair
// colour", "long" gives "hair length" and "curly" gives "hair style". The returned texts are names
// of rows in kAttributes and have to be changed together with them. A word from none of the tables
// gives an empty view.
std::string_view hair_attribute(std::string_view word) {
  if (word_tables::contains(kHairColours, word)) return "hair colour";
  if (word_tables::contains(kHairLengths, word)) return "hair length";
  if (word_tables::contains(kHairStyles, word)) return "hair style";
  return {};
}
bool is_star_sign(std::string_view word) { return word_tables::contains(kStarSigns, word); }
// Brings words for a service to one name, "fibre" and "wifi" both to "broadband". Unlike
// favourite_kind(), it does not give back an unknown word but an empty view, so the result also
// answers whether the word names a service at all.
std::string_view service_of(std::string_view word) {
  for (const Service& s : kServices) {
    if (s.word == word) return s.service;
  }
  return {};
}
// Pass two words joined by one space to find entries such as "sri lankan"; asking for either word
// alone finds nothing.
bool is_nationality(std::string_view word) { return word_tables::contains(kNationalities, word); }
bool is_home_feature(std::string_view word) { return word_tables::contains(kHomeFeatures, word); }
bool is_direction(std::string_view word) { return word_tables::contains(kDirections, word); }
// Meant for the word after a form of "be". The table mixes passing conditions such as "tired",
// places such as "here" and judgements such as "brilliant"; the answer does not say which of them
// was found.
bool is_passing_state(std::string_view word) {
  return word_tables::contains(kPassingStates, word);
}
// Takes the lemma, so "guessed" has to go through verb_forms() first. Some of these verbs have
// phrasings as well, "see", "manage" and "happen" among them, so a hit here does not rule out that
// the sentence states something; the caller has to weigh the two.
bool is_chat_verb(std::string_view lemma) { return word_tables::contains(kChatVerbs, lemma); }

// Has three outcomes. A listed word gives its shared form: "tube" under "commute" becomes
// "underground". An attribute with rows but not this word gives an empty view, which means that
// the value is not accepted. An attribute without rows, such as "diet", gives the word back
// unchanged. In this last case the view refers to the caller's text and lives no longer than that
// does.
std::string_view canonical_word(std::string_view attribute, std::string_view word) {
  bool listed = false;
  for (const Canonical& c : kCanonicals) {
    if (c.attribute != attribute) continue;
    // Set before the word is compared, so that after the loop it tells whether the attribute has a
    // vocabulary at all. That is what separates a refused word from a word that is free.
    listed = true;
    if (c.word == word) return c.canonical;
  }
  return listed ? std::string_view() : word;
}

// An unlisted word is its own kind: "movie" becomes "film", and "film" stays "film". An unknown
// kind such as "smell" passes through as well, so the result does not show whether the word was
// known. When nothing is replaced, the view is the caller's own and depends on the caller's text.
std::string_view favourite_kind(std::string_view word) {
  for (const Kind& k : kFavouriteKinds) {
    if (k.word == word) return k.kind;
  }
  return word;
}

// The order of the list is the order of the attempts, so a favourite that could be of two kinds
// goes to the one that stands first: "fruit" comes before "food", and "sport" before "game".
std::span<const std::string_view> favourite_kinds() { return kKindsTried; }

}  // namespace vexlordb::statements::tables
