// Recall: the ranked memories nearest a query, by vector, text and graph,
// coherent with concurrent corrections.

#ifndef VEXLORDB_RECALL_RECALL_H_
#define VEXLORDB_RECALL_RECALL_H_

#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace scoring {
struct EvidenceScale;
}

namespace recall {

// First brings the engine's index and caches up to date with what other
// engines committed to the same file (VexlorDB::follow_other_engines). Then
// runs the pipeline, waiting out a half-published correction and starting
// again when one landed during the run (at most 8 runs; then
// RecallContended). Throws InvalidInput for a bad order text,
// InvalidEmbedding for a query vector of the wrong dimension or with a
// non-finite element, Database for a storage failure. The bookkeeping after
// the hits (impressions, reinforcement, demand) never fails the recall.
std::vector<RecallResult> recall(VexlorDB& db, const RecallQuery& query);

// As recall(db, query), and sets `*similarity_scale` to the query's
// similarity scale that the run which served the hits measured over its
// candidates (not measured when it had none): a caller that scores a hit
// the pipeline did not score (one a link led to) weighs its similarity as
// the pipeline would have.
std::vector<RecallResult> recall(VexlorDB& db, const RecallQuery& query,
                                 scoring::EvidenceScale* similarity_scale);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RECALL_H_
