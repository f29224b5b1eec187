#include "recall/reinforce.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/statement_cache.h"
#include "engine/engine.h"

namespace vexlordb::recall {

double reinforced_half_life(double half_life) {
  // NaN, non-positive and at-or-above-ceiling half-lives stay as they are:
  // growing them would shorten them or do nothing useful.
  if (!(half_life > 0) || half_life >= kHalfLifeCeilingSecs) return half_life;
  return std::min(half_life * kReinforceGrowth, kHalfLifeCeilingSecs);
}

namespace {

// Writes the row and the entry; none when no row has the rid.
std::optional<Reinforcement> write_row_and_entry(VexlorDB& db, Connection& conn,
                                                 std::string_view rid, double half_life,
                                                 double now) {
  // MAX keeps a stored half-life that is longer than the cached one; the
  // access count stops at the largest integer instead of overflowing into
  // a REAL. RETURNING hands back exactly what was stored, for the cache.
  Reinforcement done;
  {
    CachedStatement st = cached_statement(
        conn,
        "UPDATE memories SET last_access = ?1, half_life = MAX(half_life, ?2), access_count = "
        "CASE WHEN access_count < 9223372036854775807 THEN access_count + 1 ELSE access_count "
        "END WHERE rid = ?3 RETURNING half_life, access_count");
    st->bind_all(now, half_life, rid);
    if (!st->step()) return std::nullopt;
    done = Reinforcement{std::string(rid), st->checked_double(0), now, st->checked_int64(1)};
    while (st->step()) {
    }
  }

  const nlohmann::json payload = {{"half_life", done.half_life},
                                  {"last_access", done.last_access},
                                  {"local_only", true},
                                  {"rid", done.rid}};
  db.log_op_in_tx(conn, "reinforce", done.rid, payload, std::nullopt, std::nullopt,
                  db.applied_generation());
  return done;
}

}  // namespace

std::optional<Reinforcement> reinforce(VexlorDB& db, Connection& conn, std::string_view rid,
                                       double now) {
  const std::string key(rid);
  const std::optional<double> cached = db.scoring_cache().with_read(
      [&](const ScoringMap& rows) -> std::optional<double> {
        auto it = rows.find(key);
        if (it == rows.end()) return std::nullopt;
        return it->second.half_life;
      });
  if (!cached) return std::nullopt;
  return write_row_and_entry(db, conn, rid, reinforced_half_life(*cached), now);
}

std::vector<std::optional<double>> reinforce_cached(VexlorDB& db,
                                                    std::span<const std::string* const> rids,
                                                    double now) {
  std::vector<std::optional<double>> grown(rids.size());
  if (rids.empty()) return grown;
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    for (size_t i = 0; i < rids.size(); ++i) {
      rows.update(*rids[i], [&](ScoringRow& row) {
        grown[i] = reinforced_half_life(row.half_life);
        row.half_life = *grown[i];
        row.last_access = now;
        if (row.access_count < std::numeric_limits<int64_t>::max()) ++row.access_count;
      });
    }
  });
  return grown;
}

bool write_reinforcement(VexlorDB& db, Connection& conn, std::string_view rid, double half_life,
                         double now) {
  return write_row_and_entry(db, conn, rid, half_life, now).has_value();
}

void publish_reinforcement(VexlorDB& db, std::span<const Reinforcement> done) {
  if (done.empty()) return;
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    for (const Reinforcement& r : done) {
      rows.update(r.rid, [&](ScoringRow& row) {
        row.half_life = r.half_life;
        row.last_access = r.last_access;
        row.access_count = r.access_count;
      });
    }
  });
}

}  // namespace vexlordb::recall
