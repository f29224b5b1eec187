// What two texts' readings (knowledge/statements.h) say of each other: the
// part of the pair judgement (pair_judgement.h) that compares statements as
// (subject, attribute, value, polarity) rather than by the words two texts
// happen to share.
//
// Two readings are compared when they name one attribute. For such a pair,
// the older reading o and the newer n:
//   - subjects that differ (match_subjects kDifferent, or two speakers'
//     own subjects: "I", "we", "my sister" of two speakers) -> kept apart;
//     subjects it cannot tell apart or together -> nothing;
//   - n gives up o's value ("moved from Bristol", "not Monday", "quit
//     Globex") -> a change, or for a health fact an open contradiction;
//   - one value, one polarity -> the same fact; one value, the other
//     polarity -> the opposite, or a change when n tells of one ("no
//     longer", "not ... anymore") of a fact that is no health fact;
//     antonym values of one polarity -> the opposite (a change when n tells
//     of one of an attribute that changes over time);
//   - another value of one polarity: nothing for an attribute that holds
//     several; for one that holds one value, an open contradiction for a
//     health fact (allergies, medications, conditions, blood type, diet),
//     a change for an attribute that changes over time or when n corrects
//     what was said ("actually", "turns out", "oops", "not <value>"), and
//     an open contradiction otherwise (birthplace, eye colour);
//   - another value where one of the two is denied ("I don't live in
//     Bath" / "I live in Bristol"), another value the newer says it adds
//     ("Ines is also a certified diver"), or values of two
//     types -> nothing.
// Over all pairs: any contradiction decides (an open one before a change,
// so that a pair holding one is never settled by itself); else the same
// fact when a pair is; else kept apart when a pair is; else nothing. With
// no attribute in both, the texts are kept apart when each has readings and
// every subject of one differs from every subject of the other ("I live in
// Paris." / "My sister is a nurse."); otherwise the readings do not decide.
//
// Pure functions; thread-safe.

#ifndef VEXLORDB_CONFLICTS_READING_JUDGEMENT_H_
#define VEXLORDB_CONFLICTS_READING_JUDGEMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/statements.h"

namespace vexlordb::conflicts {

enum class ReadingRelation : uint8_t {
  kUndecided,  // no attribute read in both texts: the readings do not decide
  kSame,       // one fact
  kKeptApart,  // the same attribute of two subjects, or two subjects only
  kNothing,    // compatible: another value of an attribute holding several, a denial of another value
  kOpposite,   // one denies what the other states, or antonym values
  kOpenValue,  // another value of a one-value attribute that does not change by itself
  kChange,     // the newer changes or corrects what the older states
};

// A statement of a text: whose attribute it is.
struct StatementKey {
  std::string subject;    // statements::subject_key
  std::string attribute;  // as the reading names it
  // The subject as a person names it: empty for the speaker, "we", the
  // name ("mei", "wei"), or the role and owner ("my sister", "mei's boss").
  std::string about;

  bool operator==(const StatementKey&) const = default;
};

struct ReadingVerdict {
  ReadingRelation relation = ReadingRelation::kUndecided;
  // kChange: the newer corrects what the older said.
  bool correction = false;
  // "change: home {bristol} -> {bath}", "correction: ...", "value: eye
  // colour {brown} vs {green}", "negation: can drive", "antonyms:
  // handedness {right} vs {left}", "subjects: {I} vs {my sister}", "same:
  // home {bath}"; empty when undecided.
  std::string label;
  // The newer text's statements the older contradicts (kOpposite,
  // kOpenValue, kChange), in reading order, each once; else empty.
  std::vector<StatementKey> contradicted;

  bool contradicts() const {
    return relation == ReadingRelation::kOpposite || relation == ReadingRelation::kOpenValue ||
           relation == ReadingRelation::kChange;
  }
};

// Compares the readings of an older and a newer text. `one_speaker`: the
// two texts are of one speaker, so that their "I" is one subject.
// `newer_adds`: the newer says it adds ("also", "too", "as well"), so
// another value of a one-value attribute is no contradiction.
ReadingVerdict judge_readings(const statements::TextReading& older,
                              const statements::TextReading& newer, bool one_speaker,
                              bool newer_adds = false);

// The statements of a memory's text (statements::read_statements), a
// turn's "Name:" opening left out (it says who speaks, not what); offsets
// are into the whole text.
statements::TextReading read_memory_statements(std::string_view text);

// Every statement of `older` is superseded by one of `newer`: its text was
// read whole, and each of its readings has a reading of the same attribute
// of the same subject among them. A text with no reading at all is taken
// as one statement, superseded as a whole (the judgement found the change
// by its words).
bool superseded_by(const statements::TextReading& older,
                   const std::vector<statements::TextReading>& newer);

// The key of a reading's statement.
StatementKey statement_key(const statements::Reading& reading);

// Two subjects as the upkeep compares them: as match_subjects says, except
// that the speaker's own subjects (the speaker, the household, and whom
// and what the speaker has) of two speakers are two, and that two named
// subjects are one only when their names (and owners) are written alike
// ("Tim" and "Tim Rossi" cannot be told: kUnknown).
statements::SubjectMatch match_subjects_of(const statements::Subject& a,
                                           const statements::Subject& b, bool one_speaker);

}  // namespace vexlordb::conflicts

#endif  // VEXLORDB_CONFLICTS_READING_JUDGEMENT_H_
