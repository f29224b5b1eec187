/*
 * Checks payload_digest from two sides. The first tests compare digests with each other, starting
 * from one shared baseline input, to show which differences in the input must change the digest
 * and which must not. The last test writes the expected byte stream by hand with a small builder,
 * hashes it with Blake3Hasher and requires the same result, which fixes tags, field order and
 * widths.
 */
#include "base/payload_digest.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <initializer_list>

namespace vexlordb {
namespace {

using nlohmann::json;

// The tests that edit this baseline rely on its shape: metadata must be an object with key "a",
// and embedding must hold at least two floats, since one edit dereferences it and writes element
// 1. emotional_state and api keep their defaults.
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
  // Both the outer and the nested keys are swapped here, while the array elements keep their
  // order.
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
    // A fresh input for each change keeps edits from piling up, so a failure points to the one
    // field named in the message.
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
  // Both values have the 64-bit pattern 0x8000000000000000, so only the type tag can tell them
  // apart.
  EXPECT_NE(digest_of(json{{"a", uint64_t{1} << 63}}), digest_of(json{{"a", INT64_MIN}}));
  EXPECT_EQ(digest_of(json{{"a", -0.0}}), digest_of(json{{"a", 0.0}}));
  // A key holding null must not hash like a missing key.
  EXPECT_NE(digest_of(json{{"a", nullptr}}), digest_of(json::object()));
  EXPECT_NE(digest_of(json{{"a", ""}}), digest_of(json{{"a", nullptr}}));
  EXPECT_NE(digest_of(json::array({json::array()})), digest_of(json::array()));

  PayloadDigestInput neg = base_input();
  neg.importance = -0.0;
  PayloadDigestInput pos = base_input();
  pos.importance = 0.0;
  EXPECT_EQ(payload_digest(neg), payload_digest(pos));
}

// A byte stream written out field by field: integers little-endian, texts
// with a 64-bit length, floats tagged.
struct Stream {
  std::string data;

  Stream& raw(std::string_view s) {
    data.append(s);
    return *this;
  }
  Stream& bytes(std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) data.push_back(static_cast<char>(v));
    return *this;
  }
  // Appends the low `width` bytes of v, lowest first: le(1, 4) gives 01 00 00 00. The width must
  // not exceed 8, or the shift would reach the size of the type.
  Stream& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // The length prefix keeps neighbouring texts apart: "ab","c" and "a","bc" would otherwise give
  // the same bytes.
  Stream& text(std::string_view s) { return le(s.size(), 8).raw(s); }
  Stream& f64(double v) { return bytes({0x0A}).le(std::bit_cast<uint64_t>(v), 8); }
};

// Stored idempotency claims compare against digests of this exact stream, so
// any change to the encoding must fail here.
TEST(PayloadDigestTest, HashesTheCanonicalByteStream) {
  PayloadDigestInput in;
  in.namespace_ = "ns";
  in.text = "t";
  in.memory_type = "m";
  in.domain = "d";
  in.source = "s";
  in.metadata = json::parse(
      R"({"b":[true,-1,18446744073709551615],"a":{"\u00e9":0,"z":null,"y":1.5,"x":"q"}})");
  in.importance = 0.5;
  in.valence = -0.0;
  in.half_life = std::nan("");
  in.certainty = 1.0;
  in.emotional_state.emplace(1, 'e');
  in.embedding = std::vector<float>{1.0f, -2.0f};

  Stream s;
  s.raw("vexlordb.idem.first").le(1, 4).bytes({0x01});
  s.text("ns").text("t").text("m");
  // Importance, valence, half_life, certainty. The input's -0.0 is expected as plain 0.0, and NaN
  // as the lone tag 0x0B with no bits after it.
  s.f64(0.5).f64(0.0).bytes({0x0B}).f64(1.0);
  s.text("d").text("s");
  // An optional field starts with a presence byte, 0x01 here and 0x00 when absent.
  s.bytes({0x01}).text("e");
  s.bytes({0x1C}).le(2, 8);
  s.text("a").bytes({0x1C}).le(4, 8);
  s.text("x").bytes({0x1A}).text("q");
  // A float inside metadata carries two tags: 0x18 for the JSON type, then the 0x0A that f64
  // writes.
  s.text("y").bytes({0x18}).f64(1.5);
  s.text("z").bytes({0x14});
  s.text("\xc3\xa9").bytes({0x16}).le(0, 8);  // bytes above 0x7F sort last
  s.text("b").bytes({0x1B}).le(3, 8);
  s.bytes({0x15, 0x01});
  // -1 and the 18446744073709551615 after it both encode as eight FF bytes; tags 0x16 and 0x17
  // separate them.
  s.bytes({0x16}).le(static_cast<uint64_t>(int64_t{-1}), 8);
  s.bytes({0x17}).le(~uint64_t{0}, 8);
  // The embedding's length counts bytes, not elements: two 4-byte floats give 8. 1.0f is
  // 0x3F800000, stored as 00 00 80 3F.
  s.bytes({0x01}).le(8, 8).bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0});

  Blake3Hasher h;
  h.update(s.data);
  EXPECT_EQ(payload_digest(in), h.finalize());

  in.api = PayloadApi::RecordText;
  in.embedding.reset();
  in.emotional_state.reset();
  in.metadata = nullptr;
  Stream t;
  t.raw("vexlordb.idem.first").le(1, 4).bytes({0x02});
  t.text("ns").text("t").text("m");
  t.f64(0.5).f64(0.0).bytes({0x0B}).f64(1.0);
  t.text("d").text("s");
  // Absent emotional_state, null metadata and absent embedding take one byte each.
  t.bytes({0x00}).bytes({0x14}).bytes({0x00});
  Blake3Hasher h2;
  h2.update(t.data);
  EXPECT_EQ(payload_digest(in), h2.finalize());
}

}  // namespace
}  // namespace vexlordb
