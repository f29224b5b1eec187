// The finishing stage of the recall pipeline: from the admitted candidates
// to the answer.
//
//   1. rank by score
//   2. drop superseded memories (read policy "exclude_superseded")
//   3. reserve up to three places for strong keyword hits the cut would lose
//   4. diversify long lists (maximal marginal relevance)
//   5. cut to top_k and apply the requested order
//   6. hydrate texts and metadata
//   7. consistency check: a correction that landed meanwhile discards the
//      run (nothing has been written yet)
//   8. bookkeeping (impressions, reinforcement, demand; never fails)
//   9. conflict and trust stamps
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

// Drops the superseded results from a list in score order. Only the part
// of the list that later steps can serve is checked: the ranked prefix
// until it keeps enough results for the diversity step (which then cuts
// the list), and every keyword hit below it (which the keyword reservation
// may lift); the rest is dropped unchecked. The served list is the one a
// check of every result would give.
void drop_superseded(VexlorDB& db, std::vector<RecallResult>& results, size_t top_k);

// Lifts at most three hits that carry "keyword_match" and a similarity of at
// least 0.25 but rank below position min(top_k, n) − 1 to just above the
// score there, then sorts again. Expects `results` in score order.
void reserve_keyword_places(std::vector<RecallResult>& results, size_t top_k);

// True when the diversity pass runs for a list of `n` results.
bool diversity_applies(size_t n, size_t top_k);

// The maximal-marginal-relevance selection over `results` (in score order)
// with their vectors (`vectors[i]` empty when result i has none): up to
// top_k positions, each the best 0.7 × score − 0.3 × (largest cosine to a
// selected one), skipping near duplicates (cosine above 0.98) of a selected
// one. Returns the selected positions in selection order.
std::vector<size_t> select_diverse(const std::vector<RecallResult>& results,
                                   const std::vector<std::vector<float>>& vectors, size_t top_k);

// Runs the finishing stage on the run's results. None when the publication
// sequence moved during the run. Throws Database or Encryption.
std::optional<std::vector<RecallResult>> finish_recall(RecallRun& run);

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_FINISHING_H_
