// Namespace-calibrated importance.
//
// Each namespace keeps an exponentially weighted moving average of the raw
// importance its writers request (table namespace_importance_stats). When
// writers mark almost everything as important (the average is high after
// enough writes), a further high mark is deflated: the band above 0.7 is
// compressed towards a ceiling below 1.0, so the scale keeps headroom. The
// average follows the raw values, never the calibrated ones.
//
// Calibration only reads; the statistics move inside the transaction of the
// write they describe, with that write's raw importance.

#ifndef VEXLORDB_MEMORIES_IMPORTANCE_H_
#define VEXLORDB_MEMORIES_IMPORTANCE_H_

#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

inline constexpr double kImportanceEwmaAlpha = 0.15;
inline constexpr double kImportanceFloor = 0.7;
inline constexpr int64_t kImportanceMinHistory = 8;
inline constexpr double kImportanceSaturation = 0.8;
inline constexpr double kImportanceDeflationDepth = 0.25;

// "default" for an empty or white-space-only namespace; any other name as
// given (surrounding white space is kept).
std::string effective_namespace(std::string_view namespace_);

// The importance to store for a write that requested `requested` in the
// namespace, from the statistics on `conn` (the caller holds it). Throws
// Database.
double calibrated_importance_on(Connection& conn, std::string_view namespace_, double requested);

// The same on a reader connection, taken for the read.
double calibrated_importance(VexlorDB& db, std::string_view namespace_, double requested);

// Folds one write's raw importance into the namespace's statistics, inside
// the caller's transaction on `conn`. Throws Database.
void advance_importance_stats_in_tx(Connection& conn, std::string_view namespace_, double raw);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_IMPORTANCE_H_
