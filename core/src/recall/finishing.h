// The finishing stage of the recall pipeline: from the admitted candidates
// to the answer.
//
//   1. rank by score
//   2. serve the current statement first: the newer of two contradicting
//      hits above the older, the current value of the fact a question asks
//      about above everything (current_statements.h)
//   3. drop superseded memories (read policy "exclude_superseded")
//   4. reserve the last place for a strong keyword hit the cut would lose
//   5. diversify long lists (maximal marginal relevance, calibrated to the
//      list's own similarities and score gaps)
//   6. cut to top_k, keep the order of step 2 and apply the requested order
//   7. hydrate texts and metadata
//   8. consistency check: a correction that landed meanwhile discards the
//      run (nothing has been written yet)
//   9. bookkeeping (impressions, reinforcement, demand; never fails)
//  10. conflict and trust stamps
//
// Steps 1-6 work on the run's flat candidates (recall/result.h); the
// ranked hits (RecallResult) are made for the cut list only, just before
// hydration, reading each row through its handle (a candidate whose row
// has left the cache is dropped there).
//
// Every sort is stable under the IEEE 754 total order of its key, highest
// first (certainty and recency orders likewise).

#ifndef VEXLORDB_RECALL_FINISHING_H_
#define VEXLORDB_RECALL_FINISHING_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "recall/pipeline.h"
#include "recall/recall_types.h"

namespace vexlordb::recall {

// Stable sort by score, highest first.
void sort_by_score(std::vector<RecallResult>& results);
void sort_by_score(std::vector<Candidate>& candidates);

// Drops the superseded results from a list in score order. Only the part
// of the list that later steps can serve is checked: the ranked prefix
// until it keeps enough results for the diversity step (which then cuts
// the list), and every keyword hit below it (which the keyword reservation
// may lift); the rest is dropped unchecked. The served list is the one a
// check of every result would give.
void drop_superseded(VexlorDB& db, std::vector<RecallResult>& results, size_t top_k);
void drop_superseded(VexlorDB& db, std::vector<Candidate>& candidates, size_t top_k);

// Gives the last of the top_k places to the keyword hit ("keyword_match",
// similarity at least 0.25) of highest similarity that ranks below it: the
// hit moves there, scored just above the result it displaces (which moves
// out of the top_k) and never above the result before it, and carries
// "keyword_reserved". Never takes a higher place, so with top_k 1 the best
// result stays first; when a keyword hit holds one of the top_k places
// already, nothing moves. Expects `results` in score order and keeps it so.
void reserve_keyword_place(std::vector<RecallResult>& results, size_t top_k);
void reserve_keyword_place(std::vector<Candidate>& candidates, size_t top_k);

// True when the diversity pass runs for a list of `n` results.
bool diversity_applies(size_t n, size_t top_k);

// The maximal-marginal-relevance selection over `results` (in score order)
// with their vectors (`vectors[i]` empty when result i has none): up to
// top_k positions, first the best result, then each time the best score −
// gap × redundancy, skipping near duplicates (cosine above 0.98) of a
// selected one. The redundancy is 0 up to the list's typical cosine to the
// best result and rises to 1 for an identical vector; the gap is the mean
// score difference between neighbouring places of the top_k. Returns the
// selected positions in selection order.
std::vector<size_t> select_diverse(const std::vector<RecallResult>& results,
                                   const std::vector<std::vector<float>>& vectors, size_t top_k);
// The same over scores and vectors (an empty span: no vector).
std::vector<size_t> select_diverse(std::span<const double> scores,
                                   std::span<const std::span<const float>> vectors, size_t top_k);

// Runs the finishing stage on the run's results. None when the publication
// sequence moved during the run. Throws Database or Encryption.
std::optional<std::vector<RecallResult>> finish_recall(RecallRun& run);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_FINISHING_H_
