// SimilarityScale: reads an embedder's cosine similarity on the scale the
// upkeep's bounds are written on.
//
// The bounds of the conflict scan, consolidation and the redundancy
// detector (0.5, 0.6, 0.65, 0.85, ...) are cosines of a sentence
// transformer (all-MiniLM-L6-v2). The built-in static model, distilled from
// it, places texts closer together (unrelated sentences have a median
// cosine near 0.5), so its raw cosine goes through a monotone
// piecewise-linear map first. The map ships beside the model
// (core/data/builtin_model/similarity_scale.json, compiled in) and was
// fitted by tools/fit_similarity_scale.py: knots at the same quantiles of
// both models' cosines over a pool of sentence pairs. Any other embedder
// keeps its cosine as it is (the identity).
//
// A scale is immutable; any number of threads may read it.

#ifndef VEXLORDB_EMBEDDER_SIMILARITY_SCALE_H_
#define VEXLORDB_EMBEDDER_SIMILARITY_SCALE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb {

class SimilarityScale {
 public:
  // (raw cosine, reference cosine)
  using Knot = std::pair<double, double>;

  static const SimilarityScale& identity();
  // The built-in model's map, parsed once from the compiled file. A file
  // that does not parse (a build fault, caught by the tests) gives the
  // identity, logged once.
  static const SimilarityScale& builtin();

  // Parses the JSON form {"fingerprint": "...", "knots": [[raw, ref], ...],
  // "close_word_cosine": c, ...}. The knots run from (-1, -1) to (1, 1)
  // with strictly increasing raw values and non-decreasing reference
  // values, all within [-1, 1]. Throws std::runtime_error naming the fault.
  static SimilarityScale parse(std::string_view json);

  // The reference-scale value of a raw cosine: linear between the knots,
  // the input clamped to [-1, 1] first. NaN stays NaN. Non-decreasing.
  double to_reference(double raw) const;
  // The smallest raw cosine whose reference value reaches `reference`
  // (clamped to [-1, 1]); for reading a bound on the raw scale. NaN stays
  // NaN.
  double from_reference(double reference) const;

  bool is_identity() const;
  const std::vector<Knot>& knots() const { return knots_; }
  // The fingerprint of the embedder the map was fitted for; empty for the
  // identity.
  const std::string& fingerprint() const { return fingerprint_; }
  // The cosine between two single words' vectors of the built-in model at
  // which they count as close (the 99th percentile of random pairs of
  // common words); none for the identity.
  std::optional<double> close_word_cosine() const { return close_word_cosine_; }

 private:
  SimilarityScale() = default;

  std::vector<Knot> knots_{{-1.0, -1.0}, {1.0, 1.0}};
  std::string fingerprint_;
  std::optional<double> close_word_cosine_;
};

// The scale of the vectors an embedder with fingerprint `digest` makes:
// the built-in map when `digest` is the fingerprint it was fitted for, the
// identity otherwise (a host embedder keeps its cosine) and when there is
// none.
const SimilarityScale& similarity_scale_for(std::optional<std::string_view> digest);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_SIMILARITY_SCALE_H_
