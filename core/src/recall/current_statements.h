// Serving the current statement of a fact first.
//
// The statement channel runs after the graph channel. A query text read as
// a question about one attribute of one subject (statements::read_question:
// "Where do I live?", "Who's my GP?", "When is the team meeting?") is
// looked up in the statement readings (engine/statement_readings.h): the
// memories that state that attribute's current value for that subject are
// admitted, however few words they share with the question and however far
// their vectors lie from it, and marked (Candidate::kCurrentStatement). The
// current statements, among the active memories the recall's filters admit:
// for an attribute that holds one value at a time (or one the tables do not
// know), the newest reading; for one that holds several, the newest reading
// of each value (a later denial of a value is that value's current
// statement), at most top_k of them. The lookup is one statement down the
// readings' (attribute, subject, created_at) index, bounded to the
// kFactReadings newest readings of the fact (kFirstFactReadings first for a
// fact that holds one value).
//
// The finishing stage then serves them first (order_current_first, right
// after the first sort, before the superseded are dropped, the keyword
// reservation and the diversity pass; keep_current_first after the cut):
//   - of two candidates that are one open conflict's two sides, the newer
//     ranks above the older; of a resolved one, its winner above the other
//     (a conflict resolved keeping both, or dismissed, orders nothing); of
//     a memory and the one it supersedes, the successor above it. The one
//     to rank higher is lifted just above the other (kNewerFirst);
//   - the current statements are lifted above every other candidate, in
//     their own score order.
// The pairs are looked for among the candidates the finishing stage can
// serve: the ranked prefix drop_superseded checks (10 × top_k, at least
// 20), and only when some of them is superseded or the file holds a
// conflict that orders (one probe of the conflicts' status index, whose
// answer the recall state keeps until the next commit on the writer or a
// conflict another engine on the file adds: RecallState::conflicts_present).

#ifndef VEXLORDB_RECALL_CURRENT_STATEMENTS_H_
#define VEXLORDB_RECALL_CURRENT_STATEMENTS_H_

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/statement_readings.h"
#include "recall/pipeline.h"

namespace vexlordb::recall {

// The most readings of one fact a question reads, the newest first; of a
// fact that holds one value, first this many (enough unless the recall's
// filters leave out the newest).
inline constexpr size_t kFactReadings = 64;
inline constexpr size_t kFirstFactReadings = 4;
// How far a lifted candidate is put above the one it must rank above.
inline constexpr double kCurrentLift = 0.001;

// The current statements among the readings of one fact (newest first):
// their positions in `newest_first`, at most `limit` (at least one), each
// memory once.
std::vector<size_t> current_statements(std::span<const readings::StoredReading> newest_first,
                                       bool one_value, size_t limit);

// The statement channel (see above). Throws Database.
void statement_channel(RecallRun& run);

// Two candidates of which `upper` must rank above `lower`.
struct RankedPair {
  std::string upper;
  std::string lower;
};

// On the list in score order: finds the ranked pairs among its first
// candidates, lifts the current statements and the upper candidate of each
// pair as above, and sorts the list by score again. Returns the pairs for
// keep_current_first. Throws Database.
std::vector<RankedPair> order_current_first(RecallRun& run, std::vector<Candidate>& list,
                                            size_t top_k);

// After the diversity pass and the cut: the current statements first, in
// their order, and the upper candidate of each pair before its lower one
// (moved to the lower one's place), unless that lower one is a current
// statement.
void keep_current_first(std::vector<Candidate>& list, std::span<const RankedPair> pairs);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_CURRENT_STATEMENTS_H_
