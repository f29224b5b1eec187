/*
 * Looks up how a relation treats several values at once and turns that into a yes or no on whether
 * it holds one. relation_policy asks the database first and the table in code second;
 * holds_one_value negates the policy's overlap flag, and turns to a list of names only when no
 * policy came back.
 */
#include "conflicts/relation_policy.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/statement_cache.h"

namespace vexlordb::conflicts {

namespace {

struct BuiltinPolicy {
  std::string_view relation_type;
  bool overlap_allowed, temporal_required;
  std::string_view missing_time_severity;
};

// The rows a relation without a row of its own in the database takes.
constexpr std::array<BuiltinPolicy, 12> kBuiltinPolicies = {{
    {"ceo_of", false, true, "medium"},
    {"cto_of", false, true, "medium"},
    {"cfo_of", false, true, "medium"},
    {"founded", true, false, "low"},
    {"leads", false, true, "medium"},
    {"works_at", true, false, "low"},
    {"born_in", false, false, "high"},
    {"headquartered_in", false, false, "high"},
    {"married_to", false, true, "medium"},
    {"acquired", false, false, "high"},
    {"subsidiary_of", false, false, "high"},
    {"speaks", true, false, "low"},
}};

// The relations that hold one value with no row of either kind.
constexpr std::array<std::string_view, 10> kOneValuedWithoutPolicy = {
    "age",      "email",    "phone",     "spouse",   "birthday",
    "lives_in", "hometown", "full_name", "favorite", "prefers"};

}  // namespace

std::optional<RelationPolicy> relation_policy(Connection& conn, std::string_view rel_type,
                                              std::string_view namespace_) {
  // Getting the statement lies inside the try as well, so an exception from there or from reading
  // the row leads on to the built-in rows instead of reaching the caller.
  try {
    // The namespace's own row ranks 0 and '*' ranks 1, so LIMIT 1 takes '*' only when the
    // namespace has none.
    CachedStatement st = cached_statement(
        conn,
        "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies "
        "WHERE relation_type = ?1 AND (namespace = ?2 OR namespace = '*') ORDER BY CASE WHEN "
        "namespace = ?2 THEN 0 ELSE 1 END LIMIT 1");
    st->bind_all(rel_type, namespace_);
    if (st->step()) {
      return RelationPolicy{st->column_int64(0) != 0, st->column_int64(1) != 0,
                            st->is_null(2) ? "medium" : st->column_text(2)};
    }
  } catch (const std::exception&) {
  }
  for (const BuiltinPolicy& row : kBuiltinPolicies) {
    if (row.relation_type == rel_type) {
      return RelationPolicy{row.overlap_allowed, row.temporal_required,
                            std::string(row.missing_time_severity)};
    }
  }
  return std::nullopt;
}

bool holds_one_value(Connection& conn, std::string_view rel_type, std::string_view namespace_) {
  return holds_one_value(relation_policy(conn, rel_type, namespace_), rel_type);
}

bool holds_one_value(const std::optional<RelationPolicy>& policy, std::string_view rel_type) {
  // A policy settles the matter even for a listed name: spouse with a row that allows overlap
  // gives false.
  if (policy) return !policy->overlap_allowed;
  // The match is exact, so "Lives_in" is not found and counts as holding several.
  return std::find(kOneValuedWithoutPolicy.begin(), kOneValuedWithoutPolicy.end(), rel_type) !=
         kOneValuedWithoutPolicy.end();
}

}  // namespace vexlordb::conflicts
