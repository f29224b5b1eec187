#include "base/types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/error.h"
#include "base/recall_types.h"

namespace vexlordb {
namespace {

TEST(LinkTypeTest, LenientParsingAndTextForm) {
  struct Case {
    const char* text;
    LinkType type;
    const char* written;
  };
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
    EXPECT_EQ(parsed, c.type) << c.text;
    EXPECT_EQ(parsed.as_str(), c.written) << c.text;
    // The written form always reads back to the same value.
    EXPECT_EQ(LinkType::from_str_lenient(parsed.as_str()), parsed) << c.text;
  }
}

TEST(TriggerTypeTest, ExactTextsAndFallback) {
  const char* texts[] = {"decay_review",         "consolidation_ready", "conflict_escalation",
                         "temporal_drift",       "redundancy",          "relationship_insight",
                         "valence_trend",        "entity_anomaly",      "pattern_discovered"};
  static_assert(std::size(texts) == TriggerType::kCount);
  for (size_t i = 0; i < TriggerType::kCount; ++i) {
    TriggerType t = TriggerType::from_str(texts[i]);
    EXPECT_EQ(t.index(), i);
    EXPECT_EQ(t.as_str(), texts[i]);
  }
  EXPECT_EQ(TriggerType::from_str("redundancy"), TriggerType::Redundancy);
  for (const char* other : {"Redundancy", " redundancy", "", "pattern"}) {
    EXPECT_EQ(TriggerType::from_str(other), TriggerType::DecayReview) << other;
  }
}

TEST(RecallQueryTest, NewQueryAndSetters) {
  RecallQuery fresh({0.5f, 0.25f}, 7);
  EXPECT_EQ(fresh.top_k, 7u);
  EXPECT_EQ(fresh.query_embedding, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_FALSE(fresh.time_window || fresh.certainty_min || fresh.memory_type ||
               fresh.query_text || fresh.namespace_ || fresh.domain || fresh.source || fresh.order);
  EXPECT_FALSE(fresh.include_consolidated || fresh.expand_entities || fresh.skip_reinforce ||
               fresh.include_superseded);

  RecallQuery q = RecallQuery({1.0f}, 3)
                      .with_namespace("first")
                      .with_namespace("second")
                      .with_memory_type("episodic")
                      .with_domain("work")
                      .with_source("user")
                      .with_expand_entities("who is Ada?");
  EXPECT_EQ(q.namespace_, "second");
  EXPECT_EQ(q.memory_type, "episodic");
  EXPECT_EQ(q.domain, "work");
  EXPECT_EQ(q.source, "user");
  EXPECT_TRUE(q.expand_entities);
  EXPECT_EQ(q.query_text, "who is Ada?");
}

std::string weights_json(double w, int64_t generation) {
  LearnedWeights lw{w, w, w, w, w, w, generation};
  return lw.to_json();
}

TEST(LearnedWeightsTest, WritesKeysInOrderWithShortestNumbers) {
  EXPECT_EQ(LearnedWeights{}.to_json(),
            R"({"w_sim":0.5,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,)"
            R"("keyword_boost":0.31,"generation":0})");
  EXPECT_EQ(weights_json(0.5, 3),
            R"({"w_sim":0.5,"w_decay":0.5,"w_recency":0.5,"gate_tau":0.5,"alpha_imp":0.5,)"
            R"("keyword_boost":0.5,"generation":3})");
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},         {2.0, "2.0"},        {0.0, "0.0"},
      {-0.0, "-0.0"},       {123456.0, "123456.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},      {1e20, "1e+20"},     {-2.5, "-2.5"},
      {0.00001, "0.00001"}, {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    LearnedWeights lw;
    lw.w_sim = c.value;
    std::string text = lw.to_json();
    EXPECT_EQ(text.substr(0, text.find(',')), std::string(R"({"w_sim":)") + c.text);
  }
}

TEST(LearnedWeightsTest, RoundTripsBitForBit) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    LearnedWeights lw;
    for (double* w : {&lw.w_sim, &lw.w_decay, &lw.w_recency, &lw.gate_tau, &lw.alpha_imp,
                      &lw.keyword_boost}) {
      do {
        *w = std::bit_cast<double>(rng());
      } while (!std::isfinite(*w));
    }
    lw.generation = static_cast<int64_t>(rng());
    LearnedWeights back = LearnedWeights::from_json(lw.to_json());
    EXPECT_EQ(std::bit_cast<uint64_t>(back.w_sim), std::bit_cast<uint64_t>(lw.w_sim));
    EXPECT_EQ(std::bit_cast<uint64_t>(back.keyword_boost),
              std::bit_cast<uint64_t>(lw.keyword_boost));
    ASSERT_EQ(back, lw) << lw.to_json();
  }
  LearnedWeights extremes{-0.0, 1e300, -1e-300, 0, 1, 2, std::numeric_limits<int64_t>::min()};
  LearnedWeights back = LearnedWeights::from_json(extremes.to_json());
  EXPECT_TRUE(std::signbit(back.w_sim));
  EXPECT_EQ(back, extremes);
}

TEST(LearnedWeightsTest, ReadsAnyOrderExtraMembersAndArrays) {
  const LearnedWeights expected{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 3};
  const char* texts[] = {
      R"({"generation":3,"keyword_boost":0.5,"alpha_imp":0.5,"gate_tau":0.5,"w_recency":0.5,)"
      R"("w_decay":0.5,"w_sim":0.5,"extra":1})",
      R"( { "w_sim" : 0.5 , "note":{"w_sim":[1,{"generation":"x"}]}, "w_decay":0.5,
         "w_recency":0.5,"gate_tau":5e-1,"alpha_imp":0.5,"keyword_boost":0.5,"generation":3,
         "note":null } )"
      "\n\t",
      R"([0.5,0.5,0.5,0.5,0.5,0.5,3])",
  };
  for (const char* text : texts) EXPECT_EQ(LearnedWeights::from_json(text), expected) << text;
  // Integers are accepted for weights.
  EXPECT_EQ(LearnedWeights::from_json(
                R"({"w_sim":1,"w_decay":0,"w_recency":-2,"gate_tau":0.5,"alpha_imp":0.5,)"
                R"("keyword_boost":0.5,"generation":-4})")
                .w_recency,
            -2.0);
}

TEST(LearnedWeightsTest, RefusesMalformedText) {
  const std::string good_tail =
      R"("w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,"keyword_boost":0.31)";
  struct Case {
    std::string text;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + "}", "missing field `generation`"},
      {R"({"w_sim":0.5,"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "duplicate field `w_sim`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0,"x":1,"generation":1})",
       "duplicate field `generation`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0} x)", "parse error"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0}{})", "parse error"},
      {R"({"w_sim":null,"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "invalid type: null, expected f64 for field `w_sim`"},
      {R"({"w_sim":"0.5","w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "expected f64 for field `w_sim`"},
      {R"({"w_sim":[0.5],"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "invalid type: sequence, expected f64"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":3.0})",
       "invalid type: floating point `3.0`, expected i64 for field `generation`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":9223372036854775808})",
       "expected i64 for field `generation`"},
      {R"({"w_sim":1e400,"w_decay":0.2,)" + good_tail + R"(,"generation":0})", "1e400"},
      {R"({"w_sim":NaN,"w_decay":0.2,)" + good_tail + R"(,"generation":0})", "parse error"},
      {"5", "invalid type: integer `5`, expected struct LearnedWeights"},
      {R"("weights")", "expected struct LearnedWeights"},
      {"null", "expected struct LearnedWeights"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5]", "invalid length 6"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5,1,2]", "invalid length 8"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5,0.5]", "expected i64"},
      {"", "parse error"},
      {"{", "parse error"},
  };
  for (const Case& c : cases) {
    try {
      LearnedWeights::from_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << c.text;
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

TEST(LearnedWeightsTest, RefusesToWriteNonFiniteWeights) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    LearnedWeights lw;
    lw.gate_tau = bad;
    try {
      lw.to_json();
      ADD_FAILURE() << "wrote " << bad;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization);
      EXPECT_NE(std::string(e.what()).find("gate_tau"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vexlordb
