/*
 * Lowers high importance requests in namespaces whose running average is already high, and
 * maintains that average. Reading and folding are separate calls: a write calibrates against the
 * statistics of earlier writes, then folds in its raw value within its own transaction. Both go
 * through `effective_namespace`, so they address the same row.
 */
#include "memories/importance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "base/statement_cache.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kSelectStats =
    "SELECT ewma, count FROM namespace_importance_stats WHERE namespace = ?1";

constexpr std::string_view kUpsertStats =
    "INSERT INTO namespace_importance_stats (namespace, ewma, count, updated_at) VALUES (?1, ?2, "
    "1, ?3) ON CONFLICT(namespace) DO UPDATE SET ewma = CASE WHEN "
    "namespace_importance_stats.count = 0 THEN ?2 ELSE (1.0 - ?4) * "
    "namespace_importance_stats.ewma + ?4 * ?2 END, count = namespace_importance_stats.count + "
    "1, updated_at = ?3";

// The rule, given the namespace's row (none: no history).
double calibrate_with(const std::string& ns, double requested, std::optional<double> ewma,
                      int64_t count) {
  if (!ewma || requested <= kImportanceFloor || count < kImportanceMinHistory ||
      *ewma <= kImportanceSaturation) {
    return requested;
  }
  // Raw values are not bounded here, so the average can exceed 1.0 and needs the clamp. An average
  // of 0.9 gives saturation 0.5 and a ceiling of 0.875.
  const double saturation =
      std::clamp((*ewma - kImportanceSaturation) / (1.0 - kImportanceSaturation), 0.0, 1.0);
  const double ceiling = 1.0 - kImportanceDeflationDepth * saturation;
  // With a ceiling of 0.75, a request of 0.85 maps to 0.725. Requests above 1.0 extend past the
  // ceiling, and the clamp stops them at 1.0.
  const double result = std::clamp(
      kImportanceFloor +
          (ceiling - kImportanceFloor) * (requested - kImportanceFloor) / (1.0 - kImportanceFloor),
      0.0, 1.0);
  if (std::abs(result - requested) > std::numeric_limits<double>::epsilon()) {
    LOG_DEBUG("vexlordb::audit::importance", "deflated saturated importance",
              {{"namespace", ns},
               {"raw", format_f64(requested)},
               {"calibrated", format_f64(result)},
               {"ewma", format_f64(*ewma)},
               {"count", std::to_string(count)}});
  }
  return result;
}

}  // namespace

std::string effective_namespace(std::string_view namespace_) {
  // Trimming only decides blankness; " a" and "a" stay distinct namespaces.
  if (trim_unicode_space(namespace_).empty()) return "default";
  return std::string(namespace_);
}

double calibrated_importance_on(Connection& conn, std::string_view namespace_, double requested) {
  const std::string ns = effective_namespace(namespace_);
  CachedStatement st = cached_statement(conn, kSelectStats);
  st->bind(1, ns);
  if (!st->step()) return calibrate_with(ns, requested, std::nullopt, 0);
  return calibrate_with(ns, requested, st->column_double(0), st->column_int64(1));
}

double calibrated_importance(VexlorDB& db, std::string_view namespace_, double requested) {
  ConnectionGuard c = db.reader();
  return calibrated_importance_on(*c, namespace_, requested);
}

void advance_importance_stats_in_tx(Connection& conn, std::string_view namespace_, double raw) {
  CachedStatement st = cached_statement(conn, kUpsertStats);
  st->bind_all(effective_namespace(namespace_), raw, now_secs(), kImportanceEwmaAlpha);
  st->run();
}

}  // namespace vexlordb::memories
