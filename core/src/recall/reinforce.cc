#include "recall/reinforce.h"

#include <algorithm>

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
    st->bind_all(now, reinforced_half_life(*cached), rid);
    if (!st->step()) return std::nullopt;
    done = Reinforcement{key, st->checked_double(0), now, st->checked_int64(1)};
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
