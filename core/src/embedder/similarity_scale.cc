/*
 * Loads, checks and applies a piecewise-linear map between raw and reference cosines. Both
 * directions go through along(), which reads the same knots with the two coordinates swapped and
 * depends on the ordering that parse enforces. similarity_scale_for chooses between two objects
 * that are created on first use and then shared, so callers get references and nothing is parsed
 * again.
 */
#include "embedder/similarity_scale.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/resource.h"
#include "base/strings.h"
#include "embedder/json_text.h"

VEXLORDB_DECLARE_RESOURCE(builtin_similarity_scale_json);

namespace vexlordb {

namespace {

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(str_cat("similarity scale: ", what));
}

double number_in_unit_range(const nlohmann::json& v, std::string_view what) {
  if (!v.is_number()) fail(str_cat(what, " is not a number"));
  const double x = v.get<double>();
  if (!std::isfinite(x) || x < -1.0 || x > 1.0) fail(str_cat(what, " is outside [-1, 1]"));
  return x;
}

// The value at `v` of the line through the knots, read from coordinate
// `from` to coordinate `to`: on the segment ending at the first knot whose
// `from` reaches v (so a flat stretch of `from` gives its start). `from`
// rises from -1 to 1 along the knots, strictly where `to` is read off it.
double along(const std::vector<SimilarityScale::Knot>& knots, double v,
             double SimilarityScale::Knot::*from, double SimilarityScale::Knot::*to) {
  // With knots (-1,-1), (0.5,0.25), (1,1) and a raw v of 0.75, this finds (1,1); t is 0.5 and the
  // result 0.25 + 0.5 * 0.75 = 0.625.
  const auto it = std::lower_bound(
      knots.begin(), knots.end(), v,
      [&](const SimilarityScale::Knot& k, double value) { return k.*from < value; });
  // Also keeps it - 1 below from stepping before the first knot.
  if (it == knots.begin()) return knots.front().*to;
  if (it == knots.end()) return knots.back().*to;
  const SimilarityScale::Knot& lo = *(it - 1);
  const SimilarityScale::Knot& hi = *it;
  // lower_bound guarantees lo < v <= hi in the `from` coordinate, so the divisor is positive even
  // beside a flat stretch.
  const double t = (v - lo.*from) / (hi.*from - lo.*from);
  return lo.*to + t * (hi.*to - lo.*to);
}

}  // namespace

const SimilarityScale& SimilarityScale::identity() {
  static const SimilarityScale scale;
  return scale;
}

const SimilarityScale& SimilarityScale::builtin() {
  // The catch sits inside the initialiser so that the static is always completed. An escaping
  // exception would leave it uninitialised, and the next call would parse again.
  static const SimilarityScale scale = [] {
    try {
      return parse(VEXLORDB_RESOURCE(builtin_similarity_scale_json));
    } catch (const std::exception& e) {
      LOG_WARN("vexlordb::embedder", "the built-in similarity scale does not parse; using raw cosine",
               {{"reason", e.what()}});
      return SimilarityScale();
    }
  }();
  return scale;
}

SimilarityScale SimilarityScale::parse(std::string_view json) {
  const nlohmann::json doc = parse_json(json, "similarity scale");
  if (!doc.is_object()) fail("not a JSON object");
  SimilarityScale out;
  const auto fp = doc.find("fingerprint");
  // An empty fingerprint is refused because it marks a scale tied to no embedder.
  if (fp == doc.end() || !fp->is_string() || fp->get<std::string>().empty()) {
    fail("no fingerprint");
  }
  out.fingerprint_ = fp->get<std::string>();

  const auto knots = doc.find("knots");
  if (knots == doc.end() || !knots->is_array() || knots->size() < 2) fail("fewer than two knots");
  // A new object holds the identity's two knots. Left in place, its last knot (1, 1) would make
  // the file's first raw value, -1, look like a decrease.
  out.knots_.clear();
  for (const nlohmann::json& k : *knots) {
    if (!k.is_array() || k.size() != 2) fail("a knot is not a pair");
    const Knot knot{number_in_unit_range(k[0], "a raw value"),
                    number_in_unit_range(k[1], "a reference value")};
    if (!out.knots_.empty()) {
      // Raw values must strictly rise so that each has one reference value; equal reference values
      // are allowed and form a flat stretch.
      if (knot.first <= out.knots_.back().first) fail("raw values do not increase");
      if (knot.second < out.knots_.back().second) fail("reference values decrease");
    }
    out.knots_.push_back(knot);
  }
  // Exact comparison works since -1 and 1 have exact doubles. Fixed ends mean that a clamped input
  // always lies within the knots.
  if (out.knots_.front() != Knot{-1.0, -1.0} || out.knots_.back() != Knot{1.0, 1.0}) {
    fail("the knots do not run from (-1, -1) to (1, 1)");
  }

  const auto close = doc.find("close_word_cosine");
  if (close != doc.end()) out.close_word_cosine_ = number_in_unit_range(*close, "close_word_cosine");
  return out;
}

// Judged by the knots alone, so a parsed file with just the two end knots counts as well, whatever
// its fingerprint.
bool SimilarityScale::is_identity() const {
  return knots_.size() == 2 && knots_[0] == Knot{-1.0, -1.0} && knots_[1] == Knot{1.0, 1.0};
}

double SimilarityScale::to_reference(double raw) const {
  // NaN compares false with every knot, so along() would stop at the first one and turn it into
  // -1.
  if (std::isnan(raw)) return raw;
  const double x = std::clamp(raw, -1.0, 1.0);
  if (is_identity()) return x;  // exactly, without rounding
  return along(knots_, x, &Knot::first, &Knot::second);
}

// The inverse of to_reference except on a flat stretch, where several raw values share one
// reference value and the lowest is returned.
double SimilarityScale::from_reference(double reference) const {
  if (std::isnan(reference)) return reference;
  const double y = std::clamp(reference, -1.0, 1.0);
  if (is_identity()) return y;
  return along(knots_, y, &Knot::second, &Knot::first);
}

const SimilarityScale& similarity_scale_for(std::optional<std::string_view> digest) {
  const SimilarityScale& builtin = SimilarityScale::builtin();
  // The emptiness test matters when the built-in map fell back to the identity: its fingerprint is
  // then empty, and an empty digest must not count as a match.
  if (digest && !builtin.fingerprint().empty() && *digest == builtin.fingerprint()) return builtin;
  return SimilarityScale::identity();
}

}  // namespace vexlordb
