// Record types shared by several modules: typed-link types and trigger
// types.

#ifndef VEXLORDB_BASE_TYPES_H_
#define VEXLORDB_BASE_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb {

// The type of a typed link between two records. Text form: snake_case, and
// "custom:<name>" for a custom type.
class LinkType {
 public:
  enum Kind : uint8_t {
    Advances,
    Supersedes,
    Contradicts,
    Supports,
    Questions,
    DerivedFrom,
    Custom,
  };

  LinkType(Kind kind) : kind_(kind) {}  // implicit, like an enum; Custom has an empty name
  static LinkType custom(std::string name);

  // Never fails, never trims or folds case: the six exact texts give their
  // kinds; any other text is Custom, named by what follows a leading
  // "custom:" or else by the whole text.
  static LinkType from_str_lenient(std::string_view text);

  Kind kind() const { return kind_; }
  // The name of a Custom type; empty otherwise.
  const std::string& custom_name() const { return name_; }
  std::string as_str() const;
  friend bool operator==(const LinkType&, const LinkType&) = default;

 private:
  Kind kind_;
  std::string name_;
};

// The kind of a cognition trigger. The value is the index used by the
// trigger code; the order is fixed.
class TriggerType {
 public:
  enum Value : uint8_t {
    DecayReview = 0,
    ConsolidationReady,
    ConflictEscalation,
    TemporalDrift,
    Redundancy,
    RelationshipInsight,
    ValenceTrend,
    EntityAnomaly,
    PatternDiscovered,
  };
  static constexpr size_t kCount = 9;

  constexpr TriggerType(Value value) : value_(value) {}  // implicit, like an enum

  // Exact, case-sensitive match of the nine texts; anything else gives
  // DecayReview.
  static TriggerType from_str(std::string_view text);

  constexpr Value value() const { return value_; }
  constexpr size_t index() const { return value_; }
  std::string_view as_str() const;
  friend constexpr bool operator==(TriggerType a, TriggerType b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_TYPES_H_
