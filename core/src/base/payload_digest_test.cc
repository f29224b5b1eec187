#include "base/payload_digest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace vexlordb {
namespace {

using nlohmann::json;

PayloadDigestInput base_input() {
  PayloadDigestInput in;
  in.namespace_ = "default";
  in.text = "the sky is blue";
  in.memory_type = "episodic";
  in.domain = "general";
  in.source = "user";
  in.metadata = json::parse(R"({"b": [1, {"y": 2, "x": 1}], "a": "s"})");
  in.importance = 0.5;
  in.valence = 0.0;
  in.half_life = 86400.0;
  in.certainty = 0.9;
  in.embedding = std::vector<float>{1.0f, -2.5f};
  return in;
}

TEST(PayloadDigestTest, KeyOrderDoesNotMatterAtAnyDepth) {
  PayloadDigestInput a = base_input();
  PayloadDigestInput b = base_input();
  b.metadata = json::parse(R"({"a": "s", "b": [1, {"x": 1, "y": 2}]})");
  EXPECT_EQ(payload_digest(a), payload_digest(b));
}

TEST(PayloadDigestTest, EveryFieldChangesTheDigest) {
  const PayloadDigest base = payload_digest(base_input());
  const std::vector<std::pair<const char*, std::function<void(PayloadDigestInput&)>>> changes = {
      {"namespace", [](auto& in) { in.namespace_ = "other"; }},
      {"text", [](auto& in) { in.text += "!"; }},
      {"memory_type", [](auto& in) { in.memory_type = "semantic"; }},
      {"domain", [](auto& in) { in.domain = "work"; }},
      {"source", [](auto& in) { in.source = "inference"; }},
      {"metadata", [](auto& in) { in.metadata["a"] = "t"; }},
      {"importance", [](auto& in) { in.importance = 0.6; }},
      {"importance NaN", [](auto& in) { in.importance = std::nan(""); }},
      {"valence", [](auto& in) { in.valence = 0.1; }},
      {"half_life", [](auto& in) { in.half_life = 1.0; }},
      {"certainty", [](auto& in) { in.certainty = 1.0; }},
      {"emotional_state empty", [](auto& in) { in.emotional_state = ""; }},
      {"embedding", [](auto& in) { (*in.embedding)[1] = 2.5f; }},
      {"embedding absent", [](auto& in) { in.embedding.reset(); }},
      {"api", [](auto& in) { in.api = PayloadApi::RecordText; }},
      {"int vs float", [](auto& in) { in.metadata["a"] = 1.0; }},
  };
  for (const auto& [name, change] : changes) {
    PayloadDigestInput in = base_input();
    change(in);
    EXPECT_NE(payload_digest(in), base) << name;
  }
}

TEST(PayloadDigestTest, ValueEncodingCases) {
  auto digest_of = [](const json& metadata) {
    PayloadDigestInput in = base_input();
    in.metadata = metadata;
    return payload_digest(in);
  };
  // 1 and 1.0 differ; an integer that fits i64 is the same whether the JSON
  // reader kept it signed or unsigned.
  EXPECT_NE(digest_of(json{{"a", 1}}), digest_of(json{{"a", 1.0}}));
  EXPECT_EQ(digest_of(json{{"a", int64_t{5}}}), digest_of(json{{"a", uint64_t{5}}}));
  EXPECT_NE(digest_of(json{{"a", uint64_t{1} << 63}}), digest_of(json{{"a", INT64_MIN}}));
  EXPECT_EQ(digest_of(json{{"a", -0.0}}), digest_of(json{{"a", 0.0}}));
  EXPECT_NE(digest_of(json{{"a", nullptr}}), digest_of(json::object()));
  EXPECT_NE(digest_of(json{{"a", ""}}), digest_of(json{{"a", nullptr}}));
  EXPECT_NE(digest_of(json::array({json::array()})), digest_of(json::array()));

  PayloadDigestInput neg = base_input();
  neg.importance = -0.0;
  PayloadDigestInput pos = base_input();
  pos.importance = 0.0;
  EXPECT_EQ(payload_digest(neg), payload_digest(pos));
}

}  // namespace
}  // namespace vexlordb
