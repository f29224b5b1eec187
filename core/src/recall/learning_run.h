// The learning run: one attempt to improve the ranking weights. It first
// withdraws a champion that did worse after its promotion than the weights
// it replaced; otherwise it fits a candidate on the older preference
// episodes, judges it on the newest ones and promotes it only when it beats
// the champion there by a margin, on most episodes, and without losing on
// any episode with explicit feedback. Every run ends in a report, returned
// and stored in `meta` ("last_learning_report"); every fit leaves a row in
// `learned_weights_history`. Nothing here enters the operation log:
// learned weights are local to a database.
//
// A run holds no lock of its own; each statement takes the writer for its
// own duration. The promotion is one transaction, so a recall reads either
// the old or the new weights, never a mix.

#ifndef VEXLORDB_RECALL_LEARNING_RUN_H_
#define VEXLORDB_RECALL_LEARNING_RUN_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vexlordb {

class VexlorDB;

namespace recall {

struct LearningReport {
  // "swapped", "rejected", "rolled_back", "insufficient_evidence" or
  // "no_new_evidence".
  std::string outcome;
  std::string detail;
  uint64_t distinct_episodes = 0;
  std::map<std::string, int64_t> label_counts;  // labelled impressions per source
  int64_t generation = 0;                       // of the weights in use after the run
  std::optional<double> train_loss;
  std::optional<double> validation_loss;
  std::optional<double> champion_validation_loss;
  std::optional<double> semantic_anchor_drop_rate;
  int64_t engine_resurface_positive_count = 0;  // labels of an unknown source
  int64_t expired_unlabeled_impressions = 0;

  // Compact JSON, keys in field order; absent or non-finite losses as null.
  std::string to_json() const;
};

// Runs the learning loop once. Throws Database when a step fails (no
// report is stored then).
LearningReport run_learning(VexlorDB& db);

// The stored report of the latest run as JSON text, or none. Throws Database.
std::optional<std::string> last_learning_report(VexlorDB& db);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_LEARNING_RUN_H_
