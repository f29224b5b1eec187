// Ranking labels: what callers do with recalled memories, tied to the
// recall impression that showed them, as training signals for the ranking.

#ifndef VEXLORDB_RECALL_RANKING_LABELS_H_
#define VEXLORDB_RECALL_RANKING_LABELS_H_

#include <cstdint>
#include <string_view>

namespace vexlordb {

class VexlorDB;

namespace recall {

// Stores one label of `source` for the rid's newest recall impression of
// the last seven days; true when a row was stored, false when there is no
// such impression or the table ignored the row (a label of that source for
// that impression and rid exists already, or source or polarity are not
// ones the table allows). Throws Database.
bool record_ranking_label(VexlorDB& db, std::string_view rid, std::string_view source,
                          double weight, int32_t polarity);

// The caller acted on the memory: a "caller_used" label (weight 0.3,
// polarity +1). Never fails; every error is dropped.
void note_caller_used(VexlorDB& db, std::string_view rid);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RANKING_LABELS_H_
