#include "conflicts/claim_scan.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "base/statement_cache.h"
#include "base/strings.h"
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

struct Policy {
  bool overlap_allowed = false;
  bool temporal_required = false;
  std::string missing_time_severity;
};

std::optional<Policy> read_policy(Connection& conn, const ClaimPair& p) {
  try {
    CachedStatement st = cached_statement(conn,
        "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies "
        "WHERE relation_type = ?1 AND (namespace = ?2 OR namespace = '*') ORDER BY CASE WHEN "
        "namespace = ?2 THEN 0 ELSE 1 END LIMIT 1");
    st->bind_all(p.rel_type, p.namespace_);
    if (!st->step()) return std::nullopt;
    return Policy{st->column_int64(0) != 0, st->column_int64(1) != 0,
                  st->is_null(2) ? "medium" : st->column_text(2)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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

// Whether an open conflict is about the subject's values of the relation.
bool in_dispute(Connection& conn, const std::string& subject, const std::string& rel_type) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT EXISTS (SELECT 1 FROM conflicts WHERE entity = ?1 AND rel_type = ?2 AND status = "
      "'open')");
  st->bind_all(subject, rel_type);
  return st->step() && st->column_int64(0) != 0;
}

// Whether the pair's relation holds one value at a time: its policy says
// so (overlap_allowed 0), or, with no policy, it is an identity fact or a
// preference.
bool one_valued(const std::optional<Policy>& policy, const std::string& rel_type) {
  if (policy) return !policy->overlap_allowed;
  return classify_conflict(rel_type) != ConflictType::kMinor;
}

}  // namespace

std::vector<Conflict> scan_claim_conflicts(VexlorDB& db, uint64_t limit) {
  std::vector<Conflict> found;
  if (limit == 0) return found;

  // The pairs worth a write: what the reader rules out (a subject that is
  // none, a relation of several values, a pair recorded or a subject in
  // dispute already) costs no write transaction; the writer checks what
  // may have changed again.
  std::vector<std::pair<ClaimPair, std::optional<Policy>>> pairs;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, e2.valid_from, "
        "e2.valid_to, e1.namespace FROM edges e1 JOIN edges e2 ON e1.src = e2.src AND "
        "e1.rel_type = e2.rel_type AND e1.dst < e2.dst AND e1.namespace = e2.namespace WHERE "
        "e1.tombstoned = 0 AND e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = 1 AND "
        "e1.modality IN ('asserted', 'reported') AND e2.modality IN ('asserted', 'reported') "
        "ORDER BY e1.created_at DESC LIMIT ?1");
    st.bind(1, static_cast<int64_t>(std::min<uint64_t>(limit, uint64_t{1} << 40) * 5));
    std::vector<ClaimPair> read;
    while (st.step()) {
      read.push_back({st.checked_text(0), st.checked_text(1), st.checked_text(2),
                      st.checked_text(3), st.checked_opt_double(4), st.checked_opt_double(5),
                      st.checked_opt_double(6), st.checked_opt_double(7), st.checked_text(8)});
    }
    st.reset();
    std::optional<SubjectEvidence> evidence;
    if (!read.empty()) evidence.emplace(SubjectEvidence::load(db, *conn));
    for (ClaimPair& p : read) {
      // A value-like or hub subject is no subject: extraction hangs
      // relations on a city or an amount that two memories merely mention.
      if (!evidence->is_evidence(p.src)) continue;
      std::optional<Policy> policy = read_policy(*conn, p);
      if (!one_valued(policy, p.rel_type)) continue;
      if (!p.dated() &&
          (value_pair_conflict_exists(*conn, p.src, p.rel_type, p.dst1, p.dst2) ||
           in_dispute(*conn, resolve_alias(*conn, p.src, p.namespace_), p.rel_type))) {
        continue;
      }
      pairs.emplace_back(std::move(p), std::move(policy));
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
      // Every further pair of this subject's values says again what the
      // open conflict says: its one value is in dispute. The next pair is
      // filed once that one is settled.
      if (in_dispute(conn, subject, p.rel_type)) return std::nullopt;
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
