/*
 * Converts link types and trigger types to and from text by scanning constant tables. Both parsers
 * accept any input, but differ on a miss: a link keeps the unknown text as a custom name, while a
 * trigger falls back to a fixed kind and the text is lost.
 */
#include "base/types.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb {

// ---- LinkType ----

namespace {

constexpr std::string_view kCustomPrefix = "custom:";

// Read in both directions, by from_str_lenient and as_str. Custom has no entry, so it falls
// through to the prefix code.
constexpr std::array<std::pair<std::string_view, LinkType::Kind>, 6> kLinkTexts = {{
    {"advances", LinkType::Advances},
    {"supersedes", LinkType::Supersedes},
    {"contradicts", LinkType::Contradicts},
    {"supports", LinkType::Supports},
    {"questions", LinkType::Questions},
    {"derived_from", LinkType::DerivedFrom},
}};

}  // namespace

LinkType LinkType::custom(std::string name) {
  LinkType type(Custom);
  type.name_ = std::move(name);
  return type;
}

LinkType LinkType::from_str_lenient(std::string_view text) {
  for (const auto& [word, kind] : kLinkTexts) {
    if (text == word) return kind;
  }
  // Strips one prefix only, so "custom:custom:x" is named "custom:x" and as_str restores the same
  // text.
  if (text.starts_with(kCustomPrefix)) text.remove_prefix(kCustomPrefix.size());
  return custom(std::string(text));
}

std::string LinkType::as_str() const {
  for (const auto& [word, kind] : kLinkTexts) {
    if (kind == kind_) return std::string(word);
  }
  return str_cat(kCustomPrefix, name_);
}

// ---- TriggerType ----

namespace {

// Entries must follow the enum order, because from_str casts the position to a Value and as_str
// indexes by it.
constexpr std::array<std::string_view, TriggerType::kCount> kTriggerTexts = {
    "decay_review",   "consolidation_ready",  "conflict_escalation",
    "temporal_drift", "redundancy",           "relationship_insight",
    "valence_trend",  "entity_anomaly",       "pattern_discovered",
};

}  // namespace

TriggerType TriggerType::from_str(std::string_view text) {
  for (size_t i = 0; i < kTriggerTexts.size(); ++i) {
    if (text == kTriggerTexts[i]) return static_cast<Value>(i);
  }
  return DecayReview;
}

std::string_view TriggerType::as_str() const { return kTriggerTexts[value_]; }

}  // namespace vexlordb
