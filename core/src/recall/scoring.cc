#include "recall/scoring.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "embedder/similarity_scale.h"

namespace vexlordb::scoring {

namespace {

// The importance factor of a graph-confirmed score: the largest double
// below 0.75, not 0.75 itself.
constexpr double kGraphImportanceFactor = 0.7499999999999999;
static_assert(kGraphImportanceFactor < 0.75);

// The sentiment word lists, scanned in this order.
constexpr std::array<std::string_view, 21> kNegativeWords = {
    "sad",     "frustrated", "angry",    "bad",     "worst",     "low",     "lows",
    "difficult", "hard",     "struggle", "pain",    "stress",    "anxious", "upset",
    "failed",  "failure",    "problem",  "negative", "stressing", "worried", "tough"};
constexpr std::array<std::string_view, 14> kPositiveWords = {
    "happy",   "joy",     "great",       "best",     "high",        "good", "wonderful",
    "excited", "proud",   "success",     "achievement", "positive", "celebration", "love"};

// The similarity gate: a logistic step of slope 12 centred on gate_tau.
double gate(const LearnedWeights& w, double similarity) {
  return 1.0 / (1.0 + std::exp(-12.0 * (similarity - w.gate_tau)));
}

// min(importance, 1) with a NaN importance counting as 1; a negative one
// stays negative.
double capped_importance(double importance) { return std::fmin(importance, 1.0); }

struct GraphShares {
  double sim;
  double decay;
  double recency;
};

// The three signal shares of a graph score; they add up to 0.7.
GraphShares graph_shares(const LearnedWeights& w) {
  const double total = w.w_sim + w.w_decay + w.w_recency;
  if (total > 0) {
    return {0.7 * w.w_sim / total, 0.7 * w.w_decay / total, 0.7 * w.w_recency / total};
  }
  return {0.35, 0.15, 0.2};
}

// Alphabetic, or general category Nd, Nl or No. Negative values (bytes
// that are not well-formed UTF-8) are separators.
bool is_word_code_point(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_isUAlphabetic(c)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The root-locale case map (default mappings, no language tailoring), or
// null when ICU cannot open it. ucasemap_utf8ToLower only reads it, so one
// instance serves every thread.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_FAILURE(status) ? nullptr : m;
  }();
  return map;
}

// Full Unicode default lower-casing; the text unchanged (ASCII-lowered) if
// ICU cannot map it, since sentiment never fails.
std::string lower_case(std::string_view s) {
  std::string ascii(s);
  bool all_ascii = true;
  for (char& ch : ascii) {
    if (static_cast<unsigned char>(ch) >= 0x80) all_ascii = false;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
  if (all_ascii || s.size() > static_cast<size_t>(INT32_MAX) / 2) return ascii;
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return ascii;
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                           s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return ascii;
}

// Calls fn(word) for every maximal run of word characters of `s`.
template <typename Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int64_t>(s.size());
  int64_t pos = 0;
  int64_t start = -1;
  while (pos < length) {
    const int64_t here = pos;
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    if (is_word_code_point(c)) {
      if (start < 0) start = here;
    } else if (start >= 0) {
      fn(s.substr(static_cast<size_t>(start), static_cast<size_t>(here - start)));
      start = -1;
    }
  }
  if (start >= 0) fn(s.substr(static_cast<size_t>(start)));
}

// Whether `entry` matches the word `w` with the stem `s` (the four rules of
// the sentiment lists).
bool sentiment_entry_matches(std::string_view w, std::string_view s, std::string_view entry) {
  return w == entry || s == entry || (w.size() >= 4 && w.starts_with(entry)) ||
         (s.size() >= 4 && entry.starts_with(s));
}

template <size_t N>
bool matches_any(std::string_view w, std::string_view s,
                 const std::array<std::string_view, N>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](std::string_view e) {
    return sentiment_entry_matches(w, s, e);
  });
}

bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return word.ends_with(suffix); });
}

}  // namespace

std::string_view sentiment_stem(std::string_view word) {
  const size_t n = word.size();
  if (n >= 7 && ends_with_any(word, {"iest", "ness", "ment"})) return word.substr(0, n - 4);
  if (n >= 6 && ends_with_any(word, {"ful", "est", "ing", "ous", "ive", "ity"})) {
    return word.substr(0, n - 3);
  }
  if (n >= 5 && ends_with_any(word, {"ed", "er", "ly", "al", "es"})) return word.substr(0, n - 2);
  if (n >= 4 && word.ends_with('s')) return word.substr(0, n - 1);
  return word;
}

double detect_query_sentiment(std::string_view query) {
  const std::string lowered = lower_case(query);
  int64_t negative = 0;
  int64_t positive = 0;
  for_each_word(lowered, [&](std::string_view w) {
    const std::string_view s = sentiment_stem(w);
    if (matches_any(w, s, kNegativeWords)) ++negative;
    if (matches_any(w, s, kPositiveWords)) ++positive;
  });
  if (positive > negative) return 1.0;
  if (negative > positive) return -1.0;
  return 0.0;
}

double valence_multiplier(double valence, double query_sentiment) {
  double v = 1.0 + 0.3 * std::fabs(valence);
  // A NaN sentiment counts as non-zero; a NaN valence fails the magnitude
  // test and leaves the factor at 1.
  if (query_sentiment != 0.0 && std::fabs(valence) >= 1e-10) {
    const double sign = valence > 0 ? 1.0 : -1.0;
    v *= 1.0 + 0.2 * query_sentiment * sign;
  }
  return v;
}

EvidenceReference unrelated_cosine(const SimilarityScale& scale) {
  const EvidenceReference& r = kUnrelatedReferenceCosine;
  const double low = scale.from_reference(r.mean - r.spread);
  const double high = scale.from_reference(r.mean + r.spread);
  return {scale.from_reference(r.mean), 0.5 * (high - low)};
}

EvidenceScale evidence_scale(std::span<const double> values, const EvidenceReference& reference) {
  double sum = 0.0;
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  size_t n = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    sum += v;
    low = std::min(low, v);
    high = std::max(high, v);
    ++n;
  }
  if (n == 0) return {};
  // The values the reference stands in for.
  const size_t made_up = n < kEvidenceCandidates ? kEvidenceCandidates - n : 0;
  const double total = static_cast<double>(n + made_up);
  const double mean =
      made_up == 0 ? sum / total : (sum + static_cast<double>(made_up) * reference.mean) / total;
  // Values that are all equal have no spread (their mean may differ from
  // them in the last bit).
  if (made_up == 0 && !(high > low)) return {mean, 0.0, true};
  double squares = 0.0;
  for (double v : values) {
    if (!std::isnan(v)) squares += (v - mean) * (v - mean);
  }
  if (made_up > 0) {
    const double off = reference.mean - mean;
    squares += static_cast<double>(made_up) * (reference.spread * reference.spread + off * off);
  }
  return {mean, std::sqrt(squares / total), true};
}

double evidence(const EvidenceScale& scale, double value) {
  if (std::isnan(value)) return value;
  if (!scale.measured || !(scale.spread > 0.0)) return 0.0;
  return std::max(value - scale.mean, 0.0) / (scale.spread * kEvidenceSpreads);
}

CompositeScore adaptive_composite_score(const LearnedWeights& w, const ScoreSignals& x,
                                        double query_sentiment) {
  double sim_weight = w.w_sim;
  double decay_weight = w.w_decay;
  double recency_weight = w.w_recency;
  double graph_term = 0;
  double alpha = w.alpha_imp;
  if (x.graph_proximity > 0) {
    const GraphShares shares = graph_shares(w);
    sim_weight = shares.sim;
    decay_weight = shares.decay;
    recency_weight = shares.recency;
    graph_term = 0.3 * x.graph_proximity;
    alpha = w.alpha_imp * kGraphImportanceFactor;
  }
  CompositeScore out;
  ScoreContributions& c = out.contributions;
  c.similarity = sim_weight * x.similarity_evidence;
  c.keyword = kKeywordEvidenceScale * w.keyword_boost * x.keyword_evidence;
  c.decay = decay_weight * x.decay;
  c.recency = recency_weight * x.recency;
  c.graph_proximity = graph_term;
  const double base = c.similarity + c.keyword + c.decay + c.recency + c.graph_proximity;
  const double factor = 1.0 + capped_importance(x.importance) * alpha * gate(w, x.similarity);
  const double v = valence_multiplier(x.valence, query_sentiment);
  out.score = factor * base * v;
  c.importance = (factor - 1.0) * base;
  c.valence = (v - 1.0) * factor * base;
  return out;
}

std::vector<std::string> build_why(double similarity, double recency, double decay,
                                   double valence) {
  std::vector<std::string> why;
  if (similarity > 0.5) why.push_back("semantically similar (" + fixed(similarity, 2) + ")");
  if (recency > 0.5) why.emplace_back("recent");
  if (decay > 0.3) why.push_back("important (decay=" + fixed(decay, 2) + ")");
  if (std::fabs(valence) > 0.5) why.push_back("emotionally weighted (" + fixed(valence, 2) + ")");
  if (why.empty()) why.emplace_back("matched query");
  return why;
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  decimals = std::clamp(decimals, 0, 17);
  // The largest finite double has 309 integer digits.
  std::array<char, 400> buf{};
  // to_chars rounds the exact binary value to nearest, ties to even.
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                    std::chars_format::fixed, decimals);
  return std::string(buf.data(), result.ptr);
}

}  // namespace vexlordb::scoring
