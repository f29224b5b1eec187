/*
 * Lowers the stored importance of active memories that have gone unread, in two phases. A scan of
 * the candidate rows runs each through the pure ceiling formula and collects the drops together
 * with the report; only then, unless it is a dry run, are the collected values written to the
 * table and copied into the scoring cache.
 */
#include "recall/importance_recalibration.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scoring_cache.h"
#include "engine/sealed_records.h"

namespace vexlordb::recall {

namespace {

constexpr double kStaleAfterSecs = 7776000.0;  // 90 days
constexpr size_t kSampleSize = 50;

}  // namespace

std::string ImportanceRecalibrationReport::to_json() const {
  // The ordered type keeps keys in insertion order; plain nlohmann::json would sort them.
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["scanned"] = scanned;
  j["adjusted"] = adjusted;
  j["total_drift"] = total_drift;
  j["sample_rids"] = sample_rids;
  return j.dump();
}

double recalibrated_importance(double importance, int64_t access_count, double last_access,
                               double now) {
  // Negated so that a NaN importance is also returned unchanged.
  if (!(importance > 0.5)) return importance;
  const double staleness = std::min(std::max(now - last_access, 0.0) / kStaleAfterSecs, 1.0);
  const double use = std::log(1.0 + static_cast<double>(std::max<int64_t>(access_count, 0)));
  // With no accesses and 90 days idle, drift is 0.6 and the ceiling 0.7, so 0.9 becomes 0.7; one
  // access gives 0.6 / 1.693 = 0.354 and a ceiling of about 0.823. The ceiling ignores the current
  // importance, so repeated runs don't compound.
  const double drift = std::min(std::max(staleness * 0.6 / (use + 1.0), 0.0), 0.6);
  const double ceiling = 0.5 + 0.5 * (1.0 - drift);
  const double lowered = std::min(importance, ceiling);
  return std::isnan(lowered) ? importance : lowered;
}

ImportanceRecalibrationReport recalibrate_unused_importance(VexlorDB& db, bool dry_run) {
  const double now = now_secs();
  ImportanceRecalibrationReport report;
  report.dry_run = dry_run;
  std::vector<std::pair<std::string, double>> updates;
  {
    ConnectionGuard conn = db.writer();
    Statement st = conn->prepare(
        "SELECT rid, importance, access_count, last_access FROM memories WHERE "
        "consolidation_status = 'active' AND importance > ?1");
    st.bind(1, 0.5);
    while (st.step()) {
      // Counted before the values are read, so damaged rows are included.
      ++report.scanned;
      std::string rid = st.checked_text(0);
      // A damaged memory is logged and left as it is.
      const std::optional<std::pair<double, double>> values = unless_damaged(rid, [&] {
        const double old_value = st.checked_double(1);
        return std::pair(old_value, recalibrated_importance(old_value, st.checked_int64(2),
                                                            st.checked_double(3), now));
      });
      if (!values) continue;
      const auto [old_value, new_value] = *values;
      const double drop = old_value - new_value;
      if (!(drop > 1e-6)) continue;
      ++report.adjusted;
      report.total_drift += drop;
      // Must precede the move of rid below.
      if (report.sample_rids.size() < kSampleSize) report.sample_rids.push_back(rid);
      updates.emplace_back(std::move(rid), new_value);
    }
  }
  if (dry_run || updates.empty()) return report;
  db.write([&](Connection& conn) {
    Statement st = conn.prepare("UPDATE memories SET importance = ?1 WHERE rid = ?2");
    for (const auto& [rid, value] : updates) {
      st.reset();
      st.bind_all(value, rid);
      st.run();
    }
  });
  // Runs after the table write, so a write that throws leaves the cache untouched.
  db.scoring_cache().with_write([&](ScoringWriter& cache) {
    for (const auto& [rid, value] : updates) {
      cache.update(rid, [&](ScoringRow& row) { row.importance = value; });
    }
  });
  LOG_INFO("vexlordb::recall::importance", "unused-importance recalibration complete",
           {{"scanned", std::to_string(report.scanned)},
            {"adjusted", std::to_string(report.adjusted)},
            {"total_drift", format_f64(report.total_drift)}});
  return report;
}

}  // namespace vexlordb::recall
