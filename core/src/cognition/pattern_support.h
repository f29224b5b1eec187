// Helpers shared by the pattern miners: number rendering for descriptions
// and contexts, and the confidence order of their results.

#ifndef VEXLORDB_COGNITION_PATTERN_SUPPORT_H_
#define VEXLORDB_COGNITION_PATTERN_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cognition/patterns.h"

namespace vexlordb::cognition {

// `value` with exactly `decimals` places ("NaN", "inf" and "-inf" for the
// non-finite values).
inline std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A JSON number, or null for a value that is not finite.
inline nlohmann::json json_number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Highest confidence first (IEEE total order); equal confidences keep their
// order.
inline void sort_by_confidence(std::vector<RawPattern>& patterns) {
  std::stable_sort(patterns.begin(), patterns.end(), [](const RawPattern& a, const RawPattern& b) {
    return std::strong_order(a.confidence, b.confidence) > 0;
  });
}

}  // namespace vexlordb::cognition

#endif  // VEXLORDB_COGNITION_PATTERN_SUPPORT_H_
