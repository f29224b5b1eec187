// What a recall response suggests beyond its hits: refinement hints for a
// low-confidence answer, and the borderline hits it asks the caller to judge
// (label requests, remembered per query hash in `label_requests`).

#ifndef VEXLORDB_RECALL_HINTS_H_
#define VEXLORDB_RECALL_HINTS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// How a query text reads structurally: a question recall's ranked top-k
// cannot answer exactly.
enum class StructuralReading { kNone, kCount, kEnumeration, kRecency };

// The reading of an already lower-cased query text. A count cue wins over
// everything; a recency cue wins over an enumeration cue.
StructuralReading structural_reading(std::string_view lowered_query);

// The number of non-empty pieces of `text` split at runs of white space.
size_t word_count(std::string_view text);

// The query text lower-cased with Unicode rules.
std::string unicode_lower(std::string_view text);

// The refinement hints for `hits`, each kind at most once, in the fixed
// order structural, specificity, entity, time_range, keyword, domain,
// memory_type. Reads the graph index (its read lock held only around the
// graph lookups) and the scoring cache (its read lock held only while
// collecting); takes no connection. Never fails.
std::vector<RefinementHint> generate_hints(VexlorDB& db,
                                           const std::optional<std::string>& query_text,
                                           const std::vector<RecallResult>& hits,
                                           double top_similarity);

// The hits' rids ordered by |similarity − threshold_tau| ascending (total
// order of doubles), ties by rid; stable otherwise.
std::vector<std::string> label_request_order(const std::vector<RecallResult>& hits,
                                             double threshold_tau);

// Asks the caller to judge at most two hits, the ones closest to the gate
// that were neither asked about nor labelled for this query hash before.
// The checks and inserts run in one write transaction. Bookkeeping: any
// failure yields the empty list and leaves no row behind.
std::vector<std::string> propose_label_requests(VexlorDB& db,
                                                std::span<const float> query_embedding,
                                                const std::vector<RecallResult>& hits,
                                                double threshold_tau) noexcept;

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_HINTS_H_
