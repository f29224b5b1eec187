// What a consolidation's summary serves once memories it was made of are
// forgotten.
//
// A summary is made of its leaves: the sources its "consolidate" entry
// names (`consolidation_members`), a source that is itself a summary
// standing for its own leaves (followed down, each memory once). Its text is
// the entry's text: the leaves' texts joined with " | ". What it serves
// follows from that entry and the state of its leaves alone, so every
// database holding the same entries and states serves the same, whatever
// order they arrived in, and nothing is logged for it:
//
//   - The entry's text is read as its segments, each naming the leaves
//     whose text it is (a leaf's earlier texts, before its corrections,
//     count as its texts); a segment no known leaf has written names none.
//   - A segment only forgotten leaves name is left out; the summary serves
//     the others, in the entry's order, and the mean of the vectors of the
//     live leaves they name. While nothing is left out it serves the
//     entry's text and vector.
//   - With no segment left, or every leaf forgotten, the summary leaves
//     recall: it is forgotten with the tombstone reason "sources_forgotten",
//     holding the entry's text, and comes back (active, or consolidated when
//     a consolidation holds it) when a leaf does (a received resolution
//     brings a forgotten memory back; a leaf that had not arrived arrives).
//     A forget of the summary itself makes its tombstone final.
//   - A summary forgotten for any other reason holds the entry's text and
//     vector, as a forgotten memory holds what it was recorded with.
//   - A summary whose text a user corrected keeps its text and vector (the
//     correction is the user's own statement, which the entry's segments no
//     longer describe), whatever becomes of its leaves, and serves them
//     while that text holds no text (current or earlier) of a forgotten
//     leaf that no live leaf has had. While it holds one, serving it would
//     serve a forgotten memory's words again: it leaves recall as above
//     ("sources_forgotten", holding the user's text) until that leaf comes
//     back. The text is the one the latest correction (by clock) gave it,
//     as every database takes it, and a correction of the summary settles
//     it again.
//   - A leaf that has not arrived here names no segment: its text stays
//     until it arrives, and its arrival settles the summaries above it.
//   - When its vector is first replaced, the entries that wrote the summary
//     keep the vector it had in their log rows: export sends it with them,
//     and the summary takes it back with the entry's text. A summary
//     without a vector (waiting for an embedder) gets none from its leaves.
//
// Nothing here touches `consolidated_into` or importance: which
// consolidation holds a memory (replication/holders.h) is decided apart.

#ifndef VEXLORDB_MEMORIES_SUMMARY_SERVING_H_
#define VEXLORDB_MEMORIES_SUMMARY_SERVING_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.h"
#include "engine/scoring_cache.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// The tombstone reason of a summary none of whose leaves is left.
inline constexpr std::string_view kSourcesForgottenReason = "sources_forgotten";

// What the rows a settle changed ask of the in-memory state, after the
// commit.
struct SummaryEffects {
  struct Vector {
    std::string rid;
    std::string namespace_;
    std::vector<float> values;
  };
  struct Removal {
    std::string rid;
    std::string namespace_;
  };
  struct Return {
    std::string rid;
    std::optional<ScoringRow> row;
    std::vector<std::string> entities;
  };
  std::vector<Vector> vectors;    // a served summary's new vector, to index
  std::vector<Removal> removals;  // summaries that left recall
  std::vector<Return> returns;    // summaries back in recall
  std::vector<std::pair<std::string, std::string>> unlinked;  // (rid, entity)
  std::vector<std::pair<std::string, std::string>> linked;    // (rid, entity)

  bool empty() const {
    return vectors.empty() && removals.empty() && returns.empty() && unlinked.empty() &&
           linked.empty();
  }
};

// Inside the caller's write transaction on `conn`: brings `rid`, when it is
// a summary (unless `above_only`), and every summary above it (naming it as
// a source, directly or through other summaries) in line with the rule
// above. A memory that is no summary's source costs one indexed read. The
// rows change here; `effects` collects what the in-memory state must
// follow. Throws Database.
void settle_summaries_from(VexlorDB& db, Connection& conn, std::string_view rid,
                           SummaryEffects& effects, bool above_only = false);

// Brings the in-memory state in line with `effects`: run after the commit,
// while the writer is still held. Vectors are appended to the delta index
// with new write sequences, unless `index_vector` takes them (replication
// queues them in order with the vectors of its own entries); a vector the
// index refuses hides the summary's older one. Never throws.
void publish_summary_effects(
    VexlorDB& db, SummaryEffects& effects,
    const std::function<void(SummaryEffects::Vector&&)>& index_vector = {});

// The text a correction's revision shows as a summary's before it, while no
// correction this log holds gave it a text: its "consolidate" entry's text.
// What it serves meanwhile follows its leaves, whose forgets may arrive
// before or after the correction; its history shows what it was written
// with, the same on every database. None for a memory that is no summary
// or that a correction gave a text (its row holds that text, which no
// settle changes). Throws Database.
std::optional<std::string> summary_written_text(VexlorDB& db, Connection& conn,
                                                std::string_view rid);

// The summaries above `rid` (see settle_summaries_from), `rid` included when
// it is one unless `above_only`. Throws Database.
std::vector<std::string> summaries_from(Connection& conn, std::string_view rid,
                                        bool above_only = false);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SUMMARY_SERVING_H_
