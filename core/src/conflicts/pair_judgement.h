// The pair judgement: whether two texts say the same thing, its opposite,
// another value of it, a change of it, or something else. Every detector of
// the upkeep that pairs memories (the conflict scan, the redundancy
// detector, consolidation) asks it, so they agree; each keeps its own
// similarity bound and reads the verdict.
//
// It decides in layers, and a word vector never makes two different words
// in one place the same:
//   a. Alignment (pair_alignment.h): the frame the two texts share and the
//      few words each puts in its places. Values, names and negations by
//      rule: numbers, amounts, dates, times, single letters and names that
//      differ in one place are another value; a negation counts where it
//      stands (one text has one where the other has none), whatever other
//      negation both share ("can walk without help" / "can't walk without
//      help"); the same words in other roles around one verb ("prefers dogs
//      to cats" / "prefers cats to dogs") are different, and so is another
//      subject in the subject's place ("Bjorn prefers tea" / "Carol prefers
//      tea": kept apart).
//   b. Word relations from the lexical database (knowledge/lexicon.h) for
//      the words one text puts where the other puts others: antonyms make
//      the pair opposite ("older" / "younger"); a synonym, a derived form,
//      a more general or more specific word, or a word of one adjective
//      cluster make it the same ("guitar" / "instrument" adds detail); any
//      other word in an aligned frame is another value ("blue" / "green",
//      "tea" / "coffee"), as are two members of one substitution category.
//      Words only one text has add detail.
//   c. Texts that say the same thing in other words ("I'm scared of
//      flying." / "Being on a plane makes me anxious.") cannot be aligned;
//      they are the same when their similarity on the reference scale
//      reaches kRestatedSimilarity and neither holds a value, a name, a
//      negation or an antonym the other lacks.
// A text that states nothing (tags, ids, a bare "So how should I do this?")
// is the same as nothing, and a question never the same as a statement.
//
// Changes of fact: the newer text states a change ("now", "no longer",
// "not ... anymore", "moved to/from", "switched to/from", "changed to/from",
// "instead of", "replaced", "new" before the noun of the frame, "sold ...",
// "quit ...") and either names a value of the older after "from", "not",
// "instead of", "replaced", "sold" or "quit", or puts a new value in the
// place the older fills, whatever detail either adds; the older states
// something that holds (not a past event of a person: "I visited Lisbon").
//
// One value at a time (PairVerdict::one_value) says whether another value
// contradicts the older statement (statement_shape.h): a relation that
// holds one value, a copula with a possessive or definite subject ("My
// manager is Tom"), "favourite", a superlative or "prefer", a number, time
// or date of one thing (not of a past event of a person: two lunches on
// two days), or two members of an exclusive category; and only where one
// place of the frame differs (two places that differ tell two situations
// apart: "closes at 19:15 on Wednesdays" / "at 21:00 on Thursdays").
//
// Readings decide first. The statement reader (knowledge/statements.h)
// reads each text as statements (subject, attribute, value, polarity);
// where both texts hold a reading of one attribute, or each holds readings
// only about subjects the other does not speak of, the readings decide as
// reading_judgement.h says, and the layers above are not asked:
//   same fact -> kSame, whatever the wording and the similarity, unless
//     the texts hold a value or a name each that the other lacks, or the
//     words outside the read clauses hold a value, name, negation or
//     antonym against each other (both texts read whole need no such
//     test): then the layers decide, as for texts no reading covers;
//   kept apart -> kKeptApart; nothing -> kDifferent;
//   the opposite -> kOpposite;
//   another value of a one-value attribute that does not change by itself,
//     or of a health fact -> kChangedValue holding one value;
//   a change or a correction -> kChangeOfFact.
// Such a verdict is marked by_readings and names the newer text's
// statements the older contradicts. Elsewhere the layers decide as before.
//
// A detector that judges one text against many prepares each text once and
// judges the prepared texts.
//
// Thread safety: a loaded PairJudge and a PreparedText are immutable;
// prepare() and judge() may run on any number of threads at once.

#ifndef VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_
#define VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/reading_judgement.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

enum class PairRelation : uint8_t {
  kSame,          // says the same thing: may be merged
  kOpposite,      // one denies what the other states (a negation, an antonym)
  kChangedValue,  // the same statement with another value in one place
  kChangeOfFact,  // the newer states a change of what the older says
  kKeptApart,     // the same statement about another subject
  kDifferent,     // says something else
};

// "same", "opposite", "changed_value", "change_of_fact", "kept_apart",
// "different".
std::string_view pair_relation_name(PairRelation relation);

// One side of a pair. `entities` are the names linked to the memory
// (memory_entities), in any case; a name counts only where the text names
// it. `created_at` (seconds) decides which text is the newer; on a tie the
// second text is. `speaker` is whose first person the text's "I" is
// (speaker_of, subject_evidence.h): the speaker's own subjects ("I", "we",
// "my sister") of two texts whose speakers differ are two subjects (two
// texts that both leave it empty are of one speaker).
struct JudgedText {
  std::string_view text;
  double created_at = 0;
  std::span<const std::string> entities;
  std::string_view speaker;
};

struct PairVerdict {
  PairRelation relation = PairRelation::kDifferent;
  // How the texts differ: "negation: {not}", "value: {16:15} vs {17:30}",
  // "category databases: {postgresql} vs {mysql}", "entities: {bjorn} vs
  // {carol}", "change: {moved from}", "content: {flute} vs {guitar}";
  // empty for kSame.
  std::string label;
  // kChangeOfFact: the newer text, which states the change, is the second.
  bool change_in_b = false;
  // The category whose members decided (kChangedValue), else empty.
  std::string category;
  // kChangedValue: the older statement holds one value at a time, so the
  // newer contradicts it.
  bool one_value = false;
  // The readings of the two texts decided (reading_judgement.h).
  bool by_readings = false;
  // kChangeOfFact by readings: the newer corrects what the older said.
  bool correction = false;
  // By readings, for a verdict that contradicts: the newer text's
  // statements that the older contradicts, each once; else empty (the
  // texts as a whole).
  std::vector<StatementKey> statements;

  // One text cannot hold while the other does: an opposite, a change of
  // fact, or another value of a statement that holds one value.
  bool contradicts() const {
    return relation == PairRelation::kOpposite || relation == PairRelation::kChangeOfFact ||
           (relation == PairRelation::kChangedValue && one_value);
  }

  bool operator==(const PairVerdict&) const = default;
};

// The similarity (reference scale) at which two texts that cannot be
// aligned word by word say the same thing, when nothing in them differs.
inline constexpr double kRestatedSimilarity = 0.69;

struct CategoryMembers;
struct PreparedSide;

// A text read once by a PairJudge, for judging it against many others with
// that judge (the category members it names are that judge's). Holds its
// own copy of what it needs; immutable.
class PreparedText {
 public:
  PreparedText(PreparedText&&) noexcept;
  PreparedText& operator=(PreparedText&&) noexcept;
  ~PreparedText();

 private:
  friend class PairJudge;
  explicit PreparedText(std::unique_ptr<const PreparedSide> side);

  std::unique_ptr<const PreparedSide> side_;
};

class PairJudge {
 public:
  // A substitution category: its name, whether its members exclude each
  // other, and its members (lower case, as stored; a member may hold
  // several words).
  struct Category {
    std::string name;
    bool exclusive = true;
    std::vector<std::string> members;
  };

  // The active members (confidence at least 0.6) of the active categories
  // of the database, read on `conn` (held by the caller). Members stored in
  // keyed form (an encrypted database) match as plain ones do. Never throws
  // for the database: a failed read leaves no category.
  static PairJudge load(VexlorDB& db, Connection& conn);

  // A judge with these categories only (no database).
  explicit PairJudge(const std::vector<Category>& categories);

  PairJudge(PairJudge&&) noexcept;
  PairJudge& operator=(PairJudge&&) noexcept;
  ~PairJudge();

  PreparedText prepare(const JudgedText& text) const;
  // `a` and `b` prepared by this judge. `similarity` is the cosine of the
  // two memories' vectors on the reference scale (similarity_scale); NaN
  // when unknown, which leaves texts that cannot be aligned different.
  PairVerdict judge(const PreparedText& a, const PreparedText& b,
                    double similarity = std::numeric_limits<double>::quiet_NaN()) const;
  PairVerdict judge(const JudgedText& a, const JudgedText& b,
                    double similarity = std::numeric_limits<double>::quiet_NaN()) const;

  // The text states nothing a memory could hold (no content word, name or
  // value beside tags and ids), or is a question.
  static bool states_nothing(const PreparedText& text);
  static bool is_question(const PreparedText& text);
  // The text speaks of its speaker in the first person ("I", "my", "we").
  static bool in_first_person(const PreparedText& text);
  // The statements the reader found in the text (a turn's "Name:" opening
  // left out; offsets are into the whole text).
  static const statements::TextReading& readings(const PreparedText& text);

  // The readings alone say the two texts state one fact (the kSame of
  // judge() by readings), without the layers: cheap enough to ask of pairs
  // no similarity bound admits.
  bool same_fact(const PreparedText& a, const PreparedText& b) const;

 private:
  explicit PairJudge(std::unique_ptr<const CategoryMembers> members);

  std::unique_ptr<const CategoryMembers> members_;
};

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_
