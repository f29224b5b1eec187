// A recall with how far it can be relied on (confidence, summary, coverage,
// hints, label requests), and its refinement by a second vector.

#ifndef VEXLORDB_RECALL_RESPONSE_H_
#define VEXLORDB_RECALL_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// Runs recall(db, query) (certainty_min, order and include_superseded are
// not used) and wraps its hits. Errors as recall.
RecallResponse recall_with_response(VexlorDB& db, const RecallQuery& query);

// Blends the refinement vector into the original, recalls with the blend
// and leaves out the rids the caller has already seen.
RecallResponse recall_refine(VexlorDB& db, std::span<const float> original_query_embedding,
                             std::span<const float> refinement_embedding,
                             const std::vector<std::string>& original_rids, size_t top_k,
                             const std::optional<std::string>& namespace_,
                             const std::optional<std::string>& domain,
                             const std::optional<std::string>& source);

// ---- The parts of a response computed from given hits (no storage).

// The retrieval channels a recall with these options takes part in, in the
// order "hnsw", "fts5", "graph", "valence".
std::vector<std::string> sources_used(const RecallQuery& query, bool encrypted);

// The scoring-cache entries that pass the query's status, type, namespace,
// domain and source filters (not its time window). Holds the cache's read
// lock while it counts.
uint64_t count_candidates(VexlorDB& db, const RecallQuery& query);

// What the leading hits of a recall (the first, and the second or third)
// say against each other.
struct LeadingDispute {
  enum class Kind : uint8_t {
    kNone,
    kOpen,      // they are an open conflict's two sides
    kSettled,   // they are the two sides of a conflict resolved for one
    kReadings,  // nothing is filed, but they state one fact of one subject
                // differently (statements::read_statements): another value of
                // an attribute that holds one, an opposite, or a denial
  };
  Kind kind = Kind::kNone;
  std::string newer_rid;      // the later-created one (the first hit on a tie)
  std::string older_rid;
  std::string conflict_type;  // kOpen, kSettled
  std::string priority;       // kOpen
  std::string holds_rid;      // kSettled: the winner
  std::string attribute;      // kReadings
  bool changes = false;       // kReadings: the attribute changes over time
};

// The dispute of the leading hits: an open conflict between the first hit
// and the second or third (the one detected last), else a conflict between
// them resolved for one, else their readings (dispute_in_readings). Reads
// the conflicts on a reader. Throws Database.
LeadingDispute find_leading_dispute(VexlorDB& db, const std::vector<RecallResult>& hits);
// What the texts of the first hit and the second or third state against
// each other (kReadings or kNone); no storage.
LeadingDispute dispute_in_readings(const std::vector<RecallResult>& hits);

// Confidence, certainty reasons and summary of `hits` for a recall of
// `top_k` with the given channels and candidate count, at clock `now`. A
// `dispute` of the leading hits takes the place of the top-gap reason
// ("Clear winner" or "Ambiguous"), and an unsettled one (open, or found in
// the readings) leaves the top gap out of the confidence: a gap between the
// two sides of a dispute says nothing of how far the answer holds.
struct ResponseAssessment {
  double confidence = 0;
  std::vector<std::string> certainty_reasons;
  RetrievalSummary summary;
};
ResponseAssessment assess_hits(const std::vector<RecallResult>& hits, size_t top_k,
                               std::vector<std::string> sources, uint64_t candidate_count,
                               double now, const LeadingDispute& dispute = {});

// "no_matching_record", "below_threshold" or "matched".
std::string coverage_outcome(uint64_t candidate_count, size_t hit_count, double top_similarity,
                             double threshold_tau);

// 0.6 × refinement + 0.4 × original over the shorter length, in 32-bit
// floats, normalised to unit length unless its length is 1e-9 or less.
std::vector<float> blend_refinement(std::span<const float> original_query_embedding,
                                    std::span<const float> refinement_embedding);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RESPONSE_H_
