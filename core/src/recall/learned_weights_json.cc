// The JSON form of LearnedWeights: written in a fixed key order with the
// shortest numbers that read back bit for bit; read strictly.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "recall/learned_weights.h"

namespace vexlordb {

namespace {

constexpr size_t kWeightCount = 6;
constexpr size_t kFieldCount = 7;  // the six weights, then generation
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "w_sim", "w_decay", "w_recency", "gate_tau", "alpha_imp", "keyword_boost", "generation"};

// Pointers to the six weights in field order (const for a const record).
template <typename Weights>
auto weight_fields(Weights& w) {
  using Ptr = decltype(&w.w_sim);
  return std::array<Ptr, kWeightCount>{&w.w_sim,    &w.w_decay,   &w.w_recency,
                                       &w.gate_tau, &w.alpha_imp, &w.keyword_boost};
}

// Shortest decimal that reads back to `value`, in plain notation for
// magnitudes in [1e-5, 1e16) and in exponent notation beyond; a text without
// a fraction or exponent gets ".0" so it stays a JSON float.
void append_json_double(std::string& out, double value) {
  char buf[64];
  double magnitude = std::fabs(value);
  auto format = (value == 0 || (magnitude >= 1e-5 && magnitude < 1e16))
                    ? std::chars_format::fixed
                    : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string_view text(buf, res.ptr - buf);
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

using Json = nlohmann::json;

// What a fault says was expected, in the words of the JSON a host writes.
constexpr std::string_view kWeights = "the learned weights (an object)";
constexpr std::string_view kInteger = "an integer of 64 bits";

// Reads LearnedWeights from SAX events. The top-level value must be an object
// or an array; deeper values are only visited to skip unknown members.
// Duplicate keys are refused here, since the DOM parser would keep the last.
class WeightsReader : public nlohmann::json_sax<Json> {
 public:
  // The weights read, or the message of the first fault.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const LearnedWeights& weights() const { return weights_; }

  bool null() override { return scalar("null", std::nullopt, std::nullopt); }
  bool boolean(bool v) override {
    return scalar(str_cat("boolean `", v ? "true" : "false", "`"), std::nullopt, std::nullopt);
  }
  bool number_integer(number_integer_t v) override {
    return scalar(str_cat("integer `", v, "`"), static_cast<double>(v), v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    std::optional<int64_t> as_i64;
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) as_i64 = static_cast<int64_t>(v);
    return scalar(str_cat("integer `", v, "`"), static_cast<double>(v), as_i64,
                  /*integer_out_of_range=*/!as_i64);
  }
  bool number_float(number_float_t v, const string_t& token) override {
    if (!std::isfinite(v)) return fail(str_cat("number out of range: ", token));
    return scalar(str_cat("floating point `", token, "`"), v, std::nullopt);
  }
  bool string(string_t& v) override {
    return scalar(str_cat("string \"", v, "\""), std::nullopt, std::nullopt);
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(Container::Object, "map"); }
  bool start_array(std::size_t) override { return open(Container::Array, "sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = field_index(name);
    if (field_ < kFieldCount && seen_[field_]) {
      return fail(str_cat("duplicate field `", kFieldNames[field_], "`"));
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  enum class Container { Object, Array };
  static constexpr size_t kUnknown = kFieldCount;

  static size_t field_index(std::string_view name) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == name) return i;
    }
    return kUnknown;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // The field the next depth-1 value belongs to; kUnknown to skip it.
  bool take_slot(size_t& slot) {
    if (top_ == Container::Object) {
      slot = field_;
      return true;
    }
    slot = elements_++;
    if (slot >= kFieldCount) {
      return fail(
          str_cat("invalid length ", elements_, ", expected 7 values for the learned weights"));
    }
    return true;
  }

  bool type_error(const std::string& found, size_t slot) {
    return fail(str_cat("invalid type: ", found, ", expected ",
                        slot < kWeightCount ? std::string_view("a number") : kInteger,
                        " for field `", kFieldNames[slot],
                        "`"));
  }

  bool scalar(const std::string& found, std::optional<double> as_double,
              std::optional<int64_t> as_i64, bool integer_out_of_range = false) {
    if (depth_ == 0) {
      return fail(str_cat("invalid type: ", found, ", expected ", kWeights));
    }
    if (depth_ > 1) return true;
    size_t slot;
    if (!take_slot(slot)) return false;
    if (slot == kUnknown) return true;
    if (slot < kWeightCount) {
      if (!as_double) return type_error(found, slot);
      *weight_fields(weights_)[slot] = *as_double;
    } else {
      if (integer_out_of_range) {
        return fail(str_cat("invalid value: ", found, ", expected ", kInteger,
                            " for field `generation`"));
      }
      if (!as_i64) return type_error(found, slot);
      weights_.generation = *as_i64;
    }
    seen_[slot] = true;
    return true;
  }

  bool open(Container container, std::string_view found) {
    if (depth_ == 0) {
      top_ = container;
    } else if (depth_ == 1) {
      size_t slot;
      if (!take_slot(slot)) return false;
      if (slot != kUnknown) return type_error(std::string(found), slot);
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ != 0) return true;
    if (top_ == Container::Array && elements_ != kFieldCount) {
      return fail(
          str_cat("invalid length ", elements_, ", expected 7 values for the learned weights"));
    }
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (!seen_[i]) return fail(str_cat("missing field `", kFieldNames[i], "`"));
    }
    return true;
  }

  LearnedWeights weights_;
  std::array<bool, kFieldCount> seen_{};
  std::string error_;
  int depth_ = 0;
  Container top_ = Container::Object;
  size_t field_ = kUnknown;  // field of the current depth-1 key
  size_t elements_ = 0;      // depth-1 values of a top-level array
};

}  // namespace

std::string LearnedWeights::to_json() const {
  auto values = weight_fields(*this);
  std::string out = "{";
  for (size_t i = 0; i < kWeightCount; ++i) {
    double v = *values[i];
    if (!std::isfinite(v)) {
      throw VexlorDbError::Serialization(
          str_cat("learned weight `", kFieldNames[i], "` is not finite (", format_f64(v), ")"));
    }
    out.append(str_cat("\"", kFieldNames[i], "\":"));
    append_json_double(out, v);
    out.push_back(',');
  }
  out.append(str_cat("\"generation\":", generation, "}"));
  return out;
}

LearnedWeights LearnedWeights::from_json(std::string_view text) {
  WeightsReader reader;
  bool parsed = Json::sax_parse(text.begin(), text.end(), &reader,
                                Json::input_format_t::json, /*strict=*/true);
  if (!parsed || !reader.ok()) {
    throw VexlorDbError::Serialization(reader.ok() ? "malformed learned weights JSON"
                                                   : reader.error());
  }
  return reader.weights();
}

}  // namespace vexlordb
