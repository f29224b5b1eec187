// The pair judgement: whether two similar texts say the same thing, its
// opposite, a changed value, a change of fact, or something else. Every
// detector of the upkeep that pairs memories (the conflict scan, the
// redundancy detector, consolidation) asks it, so they agree; each keeps its
// own similarity bound and reads the verdict.
//
// Words: the text is split into words (Unicode letters and digits; an
// apostrophe inside a word and "." "," ":" between digits are kept),
// lower-cased; "n't" becomes "not", "cannot" "can not"; other contraction
// endings ("'s", "'re", ...) are dropped. Content words are the words that
// are not function words, negations, values or cues; they are compared by
// their Snowball English stem.
//
// Signals, general rules only:
//   1. Negation: one text has a negation word (not, no, never, nobody,
//      nothing, none, nowhere, neither, nor, without, no one, no longer),
//      the other none.
//   2. Changed value: a value only one text states and another only the
//      other states. Values are normalised first, so "twelve" = "12",
//      "6 am" = "6:00" = "six in the morning", "$20" = "20 USD": numbers
//      (digits or number words, ordinals), amounts (a number with a unit or
//      currency), times of day, months, weekdays, relative days (today,
//      tomorrow, yesterday, tonight), parts of the day, quarters.
//   3. Category: each text names a member of one substitution category that
//      the other does not; an exclusive category (conflict mode
//      "exclusive") is a changed value, any other keeps the pair apart.
//   4. Entities: each text names a linked entity the other does not (names
//      made only of values excepted): two things, kept apart.
//   5. Change of fact: the newer text states a change ("now", "no longer",
//      "not ... anymore", "moved from/to", "changed to/from",
//      "switched to/from", "instead of") the older lacks, with an old value
//      (a value, entity or category member of the older text) that the
//      newer drops or names after "from", "not", "no longer" or
//      "instead of", and a new value only the newer states ("no longer"
//      and "not ... anymore" need neither); "also", "too" and "as well"
//      mark an addition, not a change.
//   6. Same content: the content words left after setting aside the values,
//      negations, cue words, entities and category members of 1-5. Same
//      when one text has none left that the other lacks (one adds to the
//      other; a text that states nothing at all adds to nothing), or
//      when every content word either text alone has has a counterpart among
//      the other's content words: a word of the same stem or a close word
//      vector (the built-in model's own rows, whatever embedder the database
//      uses; close = the cosine only 1 % of random pairs of common words
//      reach). An addition marker ("also", ...) with words on both sides
//      left over is no same content.
// Verdict, in this order: 5 with 6 -> kChangeOfFact; 4, or 3 with a
// category that is not exclusive -> kKeptApart; 1 with 6 -> kOpposite;
// 2 or 3 (exclusive), with 6 -> kChangedValue; none of 1-5, with 6 ->
// kSame; otherwise kDifferent.
//
// A detector that judges one text against many prepares each text once
// (prepare(): about 10 us for a sentence) and judges the prepared texts
// (about 5 us a pair).
//
// Thread safety: a loaded PairJudge and a PreparedText are immutable;
// prepare() and judge() may run on any number of threads at once.

#ifndef VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_
#define VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace conflicts {

enum class PairRelation : uint8_t {
  kSame,          // says the same thing: may be merged
  kOpposite,      // one denies what the other states
  kChangedValue,  // the same statement with another value
  kChangeOfFact,  // the newer states a change of what the older says
  kKeptApart,     // about two different things (entities, category members)
  kDifferent,     // says something else
};

// "same", "opposite", "changed_value", "change_of_fact", "kept_apart",
// "different".
std::string_view pair_relation_name(PairRelation relation);

// One side of a pair. `entities` are the names linked to the memory
// (memory_entities), in any case; a name counts only where the text names
// it. `created_at` (seconds) decides which text is the newer; on a tie the
// second text is.
struct JudgedText {
  std::string_view text;
  double created_at = 0;
  std::span<const std::string> entities;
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
  // The category whose members decided (kChangedValue, kKeptApart), else
  // empty.
  std::string category;

  bool operator==(const PairVerdict&) const = default;
};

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
  // `a` and `b` prepared by this judge.
  PairVerdict judge(const PreparedText& a, const PreparedText& b) const;
  PairVerdict judge(const JudgedText& a, const JudgedText& b) const;

 private:
  explicit PairJudge(std::unique_ptr<const CategoryMembers> members);

  std::unique_ptr<const CategoryMembers> members_;
};

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_PAIR_JUDGEMENT_H_
