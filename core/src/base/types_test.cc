/*
 * Checks the text forms of link types and trigger types in both directions. Link cases compare the
 * parsed value, its written text and a second parse of that text; trigger cases compare position
 * and text, then the fallback for unknown words.
 */
#include "base/types.h"

#include <gtest/gtest.h>


#include "base/error.h"

namespace vexlordb {
namespace {

TEST(LinkTypeTest, LenientParsingAndTextForm) {
  struct Case {
    const char* text;
    LinkType type;
    const char* written;
  };
  // The written text differs from the input where an unprefixed word becomes custom: "Supports"
  // comes back as "custom:Supports". "custom:supports" must stay distinct from the built-in
  // "supports".
  const Case cases[] = {
      {"advances", LinkType::Advances, "advances"},
      {"supersedes", LinkType::Supersedes, "supersedes"},
      {"contradicts", LinkType::Contradicts, "contradicts"},
      {"supports", LinkType::Supports, "supports"},
      {"questions", LinkType::Questions, "questions"},
      {"derived_from", LinkType::DerivedFrom, "derived_from"},
      {"Supports", LinkType::custom("Supports"), "custom:Supports"},
      {" supports", LinkType::custom(" supports"), "custom: supports"},
      {"custom:supports", LinkType::custom("supports"), "custom:supports"},
      {"custom:cites", LinkType::custom("cites"), "custom:cites"},
      {"custom:", LinkType::custom(""), "custom:"},
      {"", LinkType::custom(""), "custom:"},
      {"custom:custom:x", LinkType::custom("custom:x"), "custom:custom:x"},
  };
  for (const Case& c : cases) {
    LinkType parsed = LinkType::from_str_lenient(c.text);
    // Equality covers kind and name, so trimming " supports" would fail here.
    EXPECT_EQ(parsed, c.type) << c.text;
    EXPECT_EQ(parsed.as_str(), c.written) << c.text;
    // The written form always reads back to the same value.
    EXPECT_EQ(LinkType::from_str_lenient(parsed.as_str()), parsed) << c.text;
  }
}

TEST(TriggerTypeTest, ExactTextsAndFallback) {
  // Listed in enum order, since the loop expects each text's position to be its index:
  // "redundancy" is 4.
  const char* texts[] = {"decay_review",         "consolidation_ready", "conflict_escalation",
                         "temporal_drift",       "redundancy",          "relationship_insight",
                         "valence_trend",        "entity_anomaly",      "pattern_discovered"};
  static_assert(std::size(texts) == TriggerType::kCount);
  for (size_t i = 0; i < TriggerType::kCount; ++i) {
    TriggerType t = TriggerType::from_str(texts[i]);
    EXPECT_EQ(t.index(), i);
    EXPECT_EQ(t.as_str(), texts[i]);
  }
  // The loop checks positions only; this ties a text to a named enumerator.
  EXPECT_EQ(TriggerType::from_str("redundancy"), TriggerType::Redundancy);
  // Near misses: wrong case, a leading space, nothing, and the start of a valid text.
  for (const char* other : {"Redundancy", " redundancy", "", "pattern"}) {
    EXPECT_EQ(TriggerType::from_str(other), TriggerType::DecayReview) << other;
  }
}

}  // namespace
}  // namespace vexlordb
