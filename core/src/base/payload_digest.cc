#include "base/payload_digest.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>

#include "base/compression.h"

namespace vexlordb {

namespace {

// Names this digest and its format generation. Never change it: stored
// idempotency claims compare against digests made with it.
constexpr std::string_view kDomainTag = "vexlordb.idem.first";
static_assert(kDomainTag.size() == 19);
constexpr uint32_t kFormatVersion = 1;

enum Tag : uint8_t {
  kFloat = 0x0A,
  kNaN = 0x0B,
  kJsonNull = 0x14,
  kJsonBool = 0x15,
  kJsonInt = 0x16,
  kJsonUint = 0x17,
  kJsonFloat = 0x18,
  kJsonString = 0x1A,
  kJsonArray = 0x1B,
  kJsonObject = 0x1C,
};

// Objects keep their members in a std::map ordered by std::less on the key,
// and std::string compares its characters as unsigned bytes, so iterating an
// object visits its members in ascending byte order of their keys.
static_assert(std::is_same_v<nlohmann::json::object_t,
                             std::map<std::string, nlohmann::json, std::less<>>>);

void feed_byte(Blake3Hasher& h, uint8_t b) { h.update(&b, 1); }

void feed_u64(Blake3Hasher& h, uint64_t v) {
  uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(buf, sizeof buf);
}

void feed_u32(Blake3Hasher& h, uint32_t v) {
  uint8_t buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(buf, sizeof buf);
}

void feed_text(Blake3Hasher& h, std::string_view s) {
  feed_u64(h, s.size());
  h.update(s);
}

void feed_float(Blake3Hasher& h, double v) {
  if (std::isnan(v)) {
    feed_byte(h, kNaN);
    return;
  }
  feed_byte(h, kFloat);
  if (v == 0) v = 0;  // negative zero hashes as positive zero
  feed_u64(h, std::bit_cast<uint64_t>(v));
}

}  // namespace

void feed_json(Blake3Hasher& h, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      feed_byte(h, kJsonNull);
      return;
    case Type::boolean:
      feed_byte(h, kJsonBool);
      feed_byte(h, value.get<bool>() ? 1 : 0);
      return;
    case Type::number_integer:
      feed_byte(h, kJsonInt);
      feed_u64(h, static_cast<uint64_t>(value.get<int64_t>()));
      return;
    case Type::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        feed_byte(h, kJsonInt);
      } else {
        feed_byte(h, kJsonUint);
      }
      feed_u64(h, u);
      return;
    }
    case Type::number_float:
      feed_byte(h, kJsonFloat);
      feed_float(h, value.get<double>());
      return;
    case Type::string:
      feed_byte(h, kJsonString);
      feed_text(h, value.get_ref<const std::string&>());
      return;
    case Type::array:
      feed_byte(h, kJsonArray);
      feed_u64(h, value.size());
      for (const auto& item : value) feed_json(h, item);
      return;
    case Type::object: {
      feed_byte(h, kJsonObject);
      feed_u64(h, value.size());
      // In ascending byte order of the keys: the object's own order.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        feed_text(h, key);
        feed_json(h, member);
      }
      return;
    }
    case Type::binary:
      // Not produced by the JSON reader; hash the bytes as an array of ints.
      feed_byte(h, kJsonArray);
      feed_u64(h, value.get_binary().size());
      for (uint8_t b : value.get_binary()) {
        feed_byte(h, kJsonInt);
        feed_u64(h, b);
      }
      return;
  }
}

PayloadDigest payload_digest(const PayloadDigestInput& in) {
  Blake3Hasher h;
  h.update(kDomainTag);
  feed_u32(h, kFormatVersion);
  feed_byte(h, static_cast<uint8_t>(static_cast<uint8_t>(in.api) + 1));
  feed_text(h, in.namespace_);
  feed_text(h, in.text);
  feed_text(h, in.memory_type);
  feed_float(h, in.importance);
  feed_float(h, in.valence);
  feed_float(h, in.half_life);
  feed_float(h, in.certainty);
  feed_text(h, in.domain);
  feed_text(h, in.source);
  if (in.emotional_state) {
    feed_byte(h, 0x01);
    feed_text(h, *in.emotional_state);
  } else {
    feed_byte(h, 0x00);
  }
  feed_json(h, in.metadata);
  if (in.embedding) {
    std::vector<uint8_t> bytes = serialize_f32(*in.embedding);
    feed_byte(h, 0x01);
    feed_u64(h, bytes.size());
    h.update(bytes.data(), bytes.size());
  } else {
    feed_byte(h, 0x00);
  }
  return h.finalize();
}

}  // namespace vexlordb
