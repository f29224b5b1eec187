#include "conflicts/claim_scan.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/statement_cache.h"
#include "base/strings.h"
#include "conflicts/relation_policy.h"
#include "conflicts/scan_queries.h"
#include "conflicts/subject_evidence.h"
#include "engine/engine.h"

namespace vexlordb::conflicts {

namespace {

struct ClaimPair {
  std::string src, rel_type, dst1, dst2;
  std::optional<double> from1, to1, from2, to2;
  std::string namespace_;

  bool dated() const { return from1 && from2; }
};

// The canonical name of `name` in the namespace, else in "default", else
// the name itself. A failed lookup falls through to the next step.
std::string resolve_alias(Connection& conn, const std::string& name, const std::string& ns) {
  for (const std::string& where : {ns, std::string("default")}) {
    try {
      CachedStatement st = cached_statement(conn,
          "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND namespace = ?2");
      st->bind_all(name, where);
      if (st->step() && !st->is_null(0)) return st->column_text(0);
    } catch (const std::exception&) {
    }
  }
  return name;
}

std::string claim_memory(Connection& conn, const std::string& src, const std::string& rel,
                         const std::string& dst) {
  try {
    CachedStatement st = cached_statement(conn,
        "SELECT source_memory_rid FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
        "tombstoned = 0");
    st->bind_all(src, rel, dst);
    if (st->step() && !st->is_null(0)) return st->column_text(0);
  } catch (const std::exception&) {
  }
  return str_cat("claim:", src, ":", rel, ":", dst);
}

std::optional<Conflict> record(VexlorDB& db, Connection& conn, NewConflict c,
                               std::string priority) {
  if (!conflict_is_new(conn, c.memory_a, c.memory_b)) return std::nullopt;
  c.priority = std::move(priority);
  return create_conflict(db, conn, c);
}

// One value of a subject's relation: its first claim's object and
// validity window.
struct ClaimValue {
  std::string dst;
  std::optional<double> from, to;
};

// The live, positive, asserted or reported values of src's rel_type in
// the namespace, in the order they were recorded: by the creation time of
// each value's first claim, ties by text.
std::vector<ClaimValue> claim_values(Connection& conn, const std::string& src,
                                     const std::string& rel_type, const std::string& ns) {
  // The bare columns take the values of the row holding the minimum.
  CachedStatement st = cached_statement(
      conn,
      "SELECT dst, MIN(created_at) AS recorded, valid_from, valid_to FROM edges WHERE src = ?1 "
      "AND rel_type = ?2 AND namespace = ?3 AND tombstoned = 0 AND polarity = 1 AND modality "
      "IN ('asserted', 'reported') GROUP BY dst ORDER BY recorded, dst");
  st->bind_all(src, rel_type, ns);
  std::vector<ClaimValue> values;
  while (st->step()) {
    values.push_back({st->checked_text(0), st->checked_opt_double(2), st->checked_opt_double(3)});
  }
  return values;
}

}  // namespace

std::vector<Conflict> scan_claim_conflicts(VexlorDB& db, uint64_t limit) {
  std::vector<Conflict> found;
  if (limit == 0) return found;

  // The pairs worth a write: what the reader rules out (a subject that is
  // a value, a relation of several values, a pair recorded already) costs
  // no write transaction; the writer checks what may have changed again.
  std::vector<std::pair<ClaimPair, std::optional<RelationPolicy>>> pairs;
  {
    ConnectionGuard conn = db.reader();
    // The subjects with two values or more of a relation in a namespace,
    // the one with the newest claim first.
    Statement st = conn->prepare(
        "SELECT src, rel_type, namespace FROM edges WHERE tombstoned = 0 AND polarity = 1 AND "
        "modality IN ('asserted', 'reported') GROUP BY src, rel_type, namespace HAVING "
        "COUNT(DISTINCT dst) > 1 ORDER BY MAX(created_at) DESC");
    std::vector<std::tuple<std::string, std::string, std::string>> groups;
    while (st.step()) {
      groups.emplace_back(st.checked_text(0), st.checked_text(1), st.checked_text(2));
    }
    st.reset();
    const uint64_t budget = std::min<uint64_t>(limit, uint64_t{1} << 40) * 5;
    uint64_t read = 0;
    for (const auto& [src, rel_type, ns] : groups) {
      if (read >= budget) break;
      // A value for a subject is none: extraction hangs relations on a
      // date or an amount that two memories merely mention. (A subject
      // many memories name is one: the person a store is about.)
      if (src.empty() || is_value_like_entity(src)) continue;
      std::optional<RelationPolicy> policy = relation_policy(*conn, rel_type, ns);
      if (!holds_one_value(policy, rel_type)) continue;
      // Each value against the one recorded just before it, newest first;
      // the pair's values in text order.
      const std::vector<ClaimValue> values = claim_values(*conn, src, rel_type, ns);
      for (size_t n = values.size(); n >= 2 && read < budget; --n, ++read) {
        const auto [v1, v2] = std::minmax(values[n - 2], values[n - 1],
                                          [](const ClaimValue& a, const ClaimValue& b) {
                                            return a.dst < b.dst;
                                          });
        ClaimPair p{src, rel_type, v1.dst, v2.dst, v1.from, v1.to, v2.from, v2.to, ns};
        if (!p.dated() && value_pair_conflict_exists(*conn, p.src, p.rel_type, p.dst1, p.dst2)) {
          continue;
        }
        pairs.emplace_back(std::move(p), policy);
      }
    }
  }

  for (const auto& [p, policy] : pairs) {
    if (found.size() >= limit) return found;
    std::optional<Conflict> made = db.write([&](Connection& conn) -> std::optional<Conflict> {
      const std::string subject = resolve_alias(conn, p.src, p.namespace_);
      const std::string d1 = resolve_alias(conn, p.dst1, p.namespace_);
      const std::string d2 = resolve_alias(conn, p.dst2, p.namespace_);
      if (d1 == d2) return std::nullopt;
      std::string reasons = "same_subject_same_relation_distinct_object";
      std::string severity = "medium";
      if (!p.from1 || !p.from2) {
        reasons += ", missing_temporal_qualifier";
        if (policy && policy->temporal_required) severity = policy->missing_time_severity;
      } else {
        constexpr double kOpen = std::numeric_limits<double>::max();
        const double to1 = p.to1.value_or(kOpen);
        const double to2 = p.to2.value_or(kOpen);
        if (to2 <= *p.from1 || to1 <= *p.from2) {
          // A succession: close the earlier claim (on equal starts, the
          // second object's) at the later one's start.
          const bool first_earlier = *p.from1 < *p.from2;
          const std::string& earlier_dst = first_earlier ? p.dst1 : p.dst2;
          const double later_from = first_earlier ? *p.from2 : *p.from1;
          try {
            conn.execute(
                "UPDATE claims SET valid_to = ?1 WHERE src = ?2 AND rel_type = ?3 AND dst = ?4 "
                "AND valid_to IS NULL AND tombstoned = 0",
                later_from, p.src, p.rel_type, earlier_dst);
          } catch (const std::exception&) {
          }
          return std::nullopt;
        }
        reasons += ", overlapping_validity_windows";
        severity = "high";
      }
      // One pair of values, one conflict, whichever detector named its
      // sides first.
      if (value_pair_conflict_exists(conn, p.src, p.rel_type, p.dst1, p.dst2)) {
        return std::nullopt;
      }
      const std::string reason = str_cat("Claim conflict: ", subject, " has different ",
                                         p.rel_type, " values: '", d1, "' vs '", d2,
                                         "'. Reasons: [", reasons, "]");
      return record(db, conn,
                    {ConflictType::kIdentityFact, claim_memory(conn, p.src, p.rel_type, p.dst1),
                     claim_memory(conn, p.src, p.rel_type, p.dst2), subject, p.rel_type, reason},
                    severity);
    });
    if (made) found.push_back(std::move(*made));
  }
  if (found.size() >= limit) return found;

  struct PolarityRow {
    std::string src, rel_type, dst;
    std::optional<std::string> positive, negative;
  };
  std::vector<PolarityRow> rows;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT e1.src, e1.rel_type, e1.dst, e1.namespace, e1.source_memory_rid, "
        "e2.source_memory_rid FROM edges e1 JOIN edges e2 ON e1.src = e2.src AND e1.rel_type = "
        "e2.rel_type AND e1.dst = e2.dst AND e1.namespace = e2.namespace WHERE e1.polarity = 1 "
        "AND e2.polarity = -1 AND e1.tombstoned = 0 AND e2.tombstoned = 0 LIMIT ?1");
    st.bind(1, static_cast<int64_t>(std::min<uint64_t>(limit - found.size(), uint64_t{1} << 40)));
    while (st.step()) {
      rows.push_back({st.checked_text(0), st.checked_text(1), st.checked_text(2),
                      st.checked_opt_text(4), st.checked_opt_text(5)});
    }
  }
  for (const PolarityRow& r : rows) {
    if (!r.positive || !r.negative) continue;
    std::optional<Conflict> made = db.write([&](Connection& conn) {
      return record(db, conn,
                    {ConflictType::kIdentityFact, *r.positive, *r.negative, r.src, r.rel_type,
                     str_cat("Polarity contradiction: '", r.src,
                             "' has both positive and negative claims for ", r.rel_type,
                             " \xE2\x86\x92 ", r.dst, ". Reasons: [polarity_contradiction]")},
                    "high");
    });
    if (made) found.push_back(std::move(*made));
  }
  return found;
}

}  // namespace vexlordb::conflicts
