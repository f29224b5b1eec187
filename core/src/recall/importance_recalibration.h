// Importance recalibration: active memories above 0.5 importance that have
// gone unaccessed for long and were rarely accessed lose importance, down to
// a ceiling between 1.0 and 0.7 (use it or lose it). Importance is never
// raised and never lowered below 0.7. The change stays local: no
// operation-log entry.

#ifndef VEXLORDB_RECALL_IMPORTANCE_RECALIBRATION_H_
#define VEXLORDB_RECALL_IMPORTANCE_RECALIBRATION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace recall {

struct ImportanceRecalibrationReport {
  std::vector<std::string> sample_rids;  // the first 50 adjusted, in the order examined
  uint64_t scanned = 0;
  uint64_t adjusted = 0;  // importance drops (or would drop) by more than 1e-6
  double total_drift = 0;
  bool dry_run = true;

  // Compact JSON: dry_run, scanned, adjusted, total_drift, sample_rids.
  std::string to_json() const;
};

// The new importance of one memory: min(importance, ceiling), where the
// ceiling is 0.5 + 0.5 * (1 - drift) and the drift grows with staleness
// (days since the last access, up to 90) and shrinks with use (access
// count). Importance at or below 0.5 is kept.
double recalibrated_importance(double importance, int64_t access_count, double last_access,
                               double now);

// Computes the drops; unless `dry_run`, writes them in one transaction and
// then updates the scoring cache. A dry run reports exactly what a real run
// at the same moment would change and writes nothing. Throws Database (a
// NULL access column included); nothing is changed then.
ImportanceRecalibrationReport recalibrate_unused_importance(VexlorDB& db, bool dry_run);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_IMPORTANCE_RECALIBRATION_H_
