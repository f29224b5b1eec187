// Ranking labels: what callers do with recalled memories, tied to the
// recall impression that showed them, as training signals for the ranking.
//
// When a caller acts on a memory (get, a correction, a new link), the write
// path reports it to the hub (engine/subsystems.h, note_caller_used); the
// hook recall registers queues a "caller_used" label (weight 0.3, polarity
// +1) with the recall bookkeeping (bookkeeping.h), which stores it with
// store_caller_used_in_tx() when the queue commits.

#ifndef VEXLORDB_RECALL_RANKING_LABELS_H_
#define VEXLORDB_RECALL_RANKING_LABELS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// Stores one label of `source` for the rid's newest recall impression made
// in the seven days up to `at` (float seconds), on `conn` inside the
// caller's write transaction; true when a row was stored, false when there
// is no such impression or the table ignored the row (a label of that
// source for that impression and rid exists already, or source or polarity
// are not ones the table allows). Throws Database.
bool store_ranking_label_in_tx(Connection& conn, std::string_view rid, std::string_view source,
                               double weight, int32_t polarity, double at);

// The "caller_used" label of a caller's act on `rid` at `at`.
bool store_caller_used_in_tx(Connection& conn, std::string_view rid, double at);

// store_ranking_label_in_tx() at the current time, in a write transaction
// of its own, after the queued bookkeeping (so the latest recall's episode
// is found). Throws Database.
bool record_ranking_label(VexlorDB& db, std::string_view rid, std::string_view source,
                          double weight, int32_t polarity);

// The host's verdict on one recalled memory.
struct FeedbackInput {
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::string rid;
  std::string feedback;  // "irrelevant" (exactly) is negative; any other text positive
  std::optional<double> score_at_retrieval;
  std::optional<int32_t> rank_at_retrieval;
};

// Keeps the verdict in `recall_feedback` (the query text and vector and the
// feedback text sealed when encryption at rest is on, like memory texts),
// counts it in the live
// weights row, then stores an "explicit" label (weight 1.0) on the rid's
// newest impression; the label step never fails the call. The row and the
// count commit together. Throws Database.
void recall_feedback(VexlorDB& db, const FeedbackInput& in);

// A "rejected_refine" label (weight 0.5, polarity -1) for each rid, in
// order; returns how many were stored. Stops at the first failure and
// throws it; labels stored before stay.
uint64_t reject_recalled(VexlorDB& db, std::span<const std::string> rids);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RANKING_LABELS_H_
