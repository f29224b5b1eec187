#include "recall/learned_weights.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kLoadSql =
    "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation "
    "FROM learned_weights WHERE id = 1";

constexpr std::string_view kSaveSql =
    "UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, gate_tau = ?4, "
    "alpha_imp = ?5, keyword_boost = ?6, updated_at = ?7, generation = ?8 WHERE id = 1";

// The JSON keys, in field order.
constexpr std::array<std::string_view, 7> kKeys = {
    "w_sim", "w_decay", "w_recency", "gate_tau", "alpha_imp", "keyword_boost", "generation"};

// The six weights of `w` in field order, for reading and writing alike.
std::array<double*, 6> weight_fields(LearnedWeights& w) {
  return {&w.w_sim, &w.w_decay, &w.w_recency, &w.gate_tau, &w.alpha_imp, &w.keyword_boost};
}
std::array<double, 6> weight_values(const LearnedWeights& w) {
  return {w.w_sim, w.w_decay, w.w_recency, w.gate_tau, w.alpha_imp, w.keyword_boost};
}

// The shortest decimal text that reads back to `v`, always with a point or
// an exponent so it reads as a floating-point number; null when `v` is not
// finite (JSON has no such number).
std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  std::array<char, 32> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string text(buf.data(), result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

double weight_from_json(const nlohmann::json& value, std::string_view key) {
  if (!value.is_number()) {
    throw VexlorDbError::Serialization(
        str_cat("learned weights: `", key, "` must be a number, found ", value.type_name()));
  }
  return value.get<double>();
}

int64_t generation_from_json(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  throw VexlorDbError::Serialization(str_cat(
      "learned weights: `generation` must be a 64-bit integer, found ", value.dump()));
}

// Parses `text`, refusing a top-level object that names a key twice (the
// JSON library would keep the last value silently).
nlohmann::json parse_without_duplicate_keys(std::string_view text) {
  std::set<std::string> top_level_keys;
  std::optional<std::string> duplicate;
  // Keys of the top-level object arrive at depth 1; a top-level array's
  // nested objects have theirs at depth 2.
  nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!top_level_keys.insert(parsed.get<std::string>()).second && !duplicate) {
        duplicate = parsed.get<std::string>();
      }
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::Serialization(e.what());
  }
  if (duplicate) {
    throw VexlorDbError::Serialization(
        str_cat("learned weights: duplicate field `", *duplicate, "`"));
  }
  return value;
}

}  // namespace

LearnedWeights load_learned_weights(Connection& conn) {
  Statement st = conn.prepare(kLoadSql);
  LearnedWeights w;
  if (!st.step()) return w;  // row missing: the defaults
  int col = 0;
  for (double* field : weight_fields(w)) *field = st.checked_double(col++);
  w.generation = st.checked_int64(col);
  return w;
}

LearnedWeights load_learned_weights(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  return load_learned_weights(*conn);
}

void save_learned_weights(Connection& conn, const LearnedWeights& weights) {
  Statement st = conn.prepare(kSaveSql);
  int idx = 0;
  for (double value : weight_values(weights)) st.bind(++idx, value);
  st.bind(7, now_secs());
  st.bind(8, weights.generation);
  st.run();  // a missing row changes nothing, which is not an error
}

void save_learned_weights(VexlorDB& db, const LearnedWeights& weights) {
  db.write([&](Connection& conn) { save_learned_weights(conn, weights); });
}

std::string learned_weights_to_json(const LearnedWeights& weights) {
  std::string out = "{";
  size_t i = 0;
  for (double value : weight_values(weights)) {
    out += str_cat("\"", kKeys[i++], "\":", json_number(value), ",");
  }
  out += str_cat("\"", kKeys[6], "\":", weights.generation, "}");
  return out;
}

LearnedWeights learned_weights_from_json(std::string_view text) {
  const nlohmann::json value = parse_without_duplicate_keys(text);
  LearnedWeights w;
  const std::array<double*, 6> fields = weight_fields(w);
  if (value.is_object()) {
    for (std::string_view key : kKeys) {
      if (!value.contains(key)) {
        throw VexlorDbError::Serialization(str_cat("learned weights: missing field `", key, "`"));
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      *fields[i] = weight_from_json(value.at(kKeys[i]), kKeys[i]);
    }
    w.generation = generation_from_json(value.at(kKeys[6]));
    return w;
  }
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      throw VexlorDbError::Serialization(
          str_cat("learned weights: expected an array of 7 values, found ", value.size()));
    }
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = weight_from_json(value[i], kKeys[i]);
    w.generation = generation_from_json(value[6]);
    return w;
  }
  throw VexlorDbError::Serialization(
      str_cat("learned weights: expected an object or an array, found ", value.type_name()));
}

}  // namespace vexlordb::recall
