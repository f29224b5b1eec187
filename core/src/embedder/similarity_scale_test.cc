/*
 * Tests the compiled-in map against the bundled model, the identity given to other embedders, and
 * the checks in parse. The built-in cases depend on the shipped data, so a new model or a refit
 * can require new expected numbers; the parse cases use small inline documents and do not.
 */
#include "embedder/similarity_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "embedder/builtin_model.h"

namespace vexlordb {
namespace {

TEST(SimilarityScaleTest, BuiltinMapBelongsToTheBuiltinModel) {
  const SimilarityScale& s = SimilarityScale::builtin();
  // A refit forgotten after the model changed shows here.
  EXPECT_EQ(s.fingerprint(), bundled_embedder_fingerprint());
  // A built-in file that failed to parse would silently become the identity, which this catches.
  EXPECT_FALSE(s.is_identity());
  // Compares addresses: the lookup must hand out the shared object, not an equal copy.
  EXPECT_EQ(&similarity_scale_for(bundled_embedder_fingerprint()), &s);
  ASSERT_TRUE(s.close_word_cosine().has_value());
  EXPECT_GT(*s.close_word_cosine(), 0.0);
  EXPECT_LT(*s.close_word_cosine(), 1.0);
}

TEST(SimilarityScaleTest, BuiltinMapIsMonotoneAndKeepsTheEnds) {
  const SimilarityScale& s = SimilarityScale::builtin();
  // Below any possible output, so the first comparison passes.
  double last = -2;
  // Counting in integers avoids the drift of adding 0.001 repeatedly and reaches both ends
  // exactly.
  for (int i = -1000; i <= 1000; ++i) {
    const double y = s.to_reference(i / 1000.0);
    EXPECT_GE(y, last) << i;
    last = y;
  }
  EXPECT_EQ(s.to_reference(-1.0), -1.0);
  EXPECT_EQ(s.to_reference(1.0), 1.0);
  EXPECT_EQ(s.to_reference(1.5), 1.0);  // clamped
  EXPECT_EQ(s.to_reference(-7.0), -1.0);
  EXPECT_TRUE(std::isnan(s.to_reference(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(s.from_reference(std::numeric_limits<double>::quiet_NaN())));
  // The model is compressed upward: a raw cosine reads lower.
  EXPECT_LT(s.to_reference(0.5), 0.5);
}

TEST(SimilarityScaleTest, BoundsLandWhereTheFitPutThem) {
  const SimilarityScale& s = SimilarityScale::builtin();
  // The raw cosines at which the upkeep's bounds fall (tools/
  // fit_similarity_scale.py prints them; PROVENANCE.md records them).
  const struct {
    double reference, raw;
  } bounds[] = {{0.5, 0.623}, {0.6, 0.714}, {0.65, 0.759}, {0.85, 0.909}, {0.98, 0.991}};
  for (const auto& b : bounds) {
    // The expected raw values are rounded to three decimals, hence the wide tolerance; the round
    // trip below it allows only for floating-point error.
    EXPECT_NEAR(s.from_reference(b.reference), b.raw, 1e-3) << b.reference;
    EXPECT_NEAR(s.to_reference(s.from_reference(b.reference)), b.reference, 1e-9) << b.reference;
  }
  // This round trip holds only where the map strictly rises. A flat stretch would return its
  // lowest raw value instead of x, so the loop also shows that the fit has none that matters
  // between -0.99 and 0.99.
  for (int i = -99; i <= 99; ++i) {
    const double x = i / 100.0;
    EXPECT_NEAR(s.from_reference(s.to_reference(x)), x, 1e-9) << x;
  }
}

// Covers a missing digest, one that matches no map, and an empty one. Results are compared exactly
// because the identity must skip interpolation and its rounding.
TEST(SimilarityScaleTest, HostEmbeddersKeepTheirCosine) {
  for (const auto& digest : {std::optional<std::string_view>(),
                             std::optional<std::string_view>("blake3:0123"),
                             std::optional<std::string_view>("")}) {
    const SimilarityScale& s = similarity_scale_for(digest);
    EXPECT_TRUE(s.is_identity());
    EXPECT_EQ(&s, &SimilarityScale::identity());
    for (double x : {-1.0, -0.3, 0.0, 0.5, 0.6, 0.98, 1.0}) {
      EXPECT_EQ(s.to_reference(x), x);
      EXPECT_EQ(s.from_reference(x), x);
    }
  }
}

TEST(SimilarityScaleTest, ParseChecksTheKnots) {
  const SimilarityScale s = SimilarityScale::parse(
      R"({"fingerprint": "fp", "knots": [[-1, -1], [0.5, 0.25], [1, 1]]})");
  EXPECT_EQ(s.fingerprint(), "fp");
  EXPECT_FALSE(s.close_word_cosine().has_value());
  // 0.75 lies halfway between raw 0.5 and 1, so the result is halfway between 0.25 and 1; the next
  // line reads the same point backwards.
  EXPECT_DOUBLE_EQ(s.to_reference(0.75), 0.625);
  EXPECT_DOUBLE_EQ(s.from_reference(0.625), 0.75);

  // Each document is meant to reach one particular check. Knots starting at -0.9, for instance,
  // are valid pairs in rising order and fail only the final test of the ends. The lone brace fails
  // in the JSON parser, so only the context prefix is expected.
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {"[1, 2]", "not a JSON object"},
      {R"({"knots": [[-1, -1], [1, 1]]})", "no fingerprint"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1]]})", "fewer than two knots"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1], [0.5], [1, 1]]})", "not a pair"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1], [0.5, 0.2], [0.5, 0.3], [1, 1]]})",
       "raw values do not increase"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1], [0.2, 0.5], [0.5, 0.3], [1, 1]]})",
       "reference values decrease"},
      {R"({"fingerprint": "fp", "knots": [[-0.9, -1], [1, 1]]})", "do not run from"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1], [0.5, 1.5], [1, 1]]})", "outside [-1, 1]"},
      {R"({"fingerprint": "fp", "knots": [[-1, -1], [1, 1]], "close_word_cosine": "x"})",
       "not a number"},
      {"{", "similarity scale"},
  };
  for (const auto& b : bad) {
    try {
      SimilarityScale::parse(b.json);
      // Reached only if parse accepted the document; the failure is recorded and the loop goes on
      // to the remaining rows.
      ADD_FAILURE() << b.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vexlordb
