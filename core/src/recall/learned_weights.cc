#include "recall/learned_weights.h"

#include <array>

#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "recall/recall_state.h"

namespace vexlordb::recall {

namespace {

constexpr std::string_view kLoadSql =
    "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation "
    "FROM learned_weights WHERE id = 1";

constexpr std::string_view kSaveSql =
    "UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, gate_tau = ?4, "
    "alpha_imp = ?5, keyword_boost = ?6, updated_at = ?7, generation = ?8 WHERE id = 1";

// The six weights of `w` in field order.
std::array<double*, 6> weight_fields(LearnedWeights& w) {
  return {&w.w_sim, &w.w_decay, &w.w_recency, &w.gate_tau, &w.alpha_imp, &w.keyword_boost};
}
std::array<double, 6> weight_values(const LearnedWeights& w) {
  return {w.w_sim, w.w_decay, w.w_recency, w.gate_tau, w.alpha_imp, w.keyword_boost};
}

}  // namespace

LearnedWeights load_learned_weights(Connection& conn) {
  CachedStatement st = cached_statement(conn, kLoadSql);
  if (!st->step()) return {};  // row missing: the defaults
  // A damaged row (a value of the wrong storage class) is logged and read
  // as missing; the next learning run writes it whole again.
  std::optional<LearnedWeights> stored =
      unless_damaged(SealedRow{"learned weights row", "1"}, [&] {
        LearnedWeights w;
        int col = 0;
        for (double* field : weight_fields(w)) *field = st->checked_double(col++);
        w.generation = st->checked_int64(col);
        return w;
      });
  return stored.value_or(LearnedWeights{});
}

LearnedWeights load_learned_weights(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  return load_learned_weights(*conn);
}

LearnedWeights current_learned_weights(VexlorDB& db) {
  RecallState& state = recall_state(db);
  // The counts are read before the row, so a change that lands meanwhile
  // makes the next call read again.
  const uint64_t commits = db.writes_committed();
  const uint64_t changed_elsewhere = state.weights_changed_elsewhere();
  if (std::optional<RecallState::CachedWeights> cached = state.cached_weights()) {
    if (cached->commits == commits && cached->changed_elsewhere == changed_elsewhere) {
      return cached->weights;
    }
  }
  const LearnedWeights weights = load_learned_weights(db);
  state.cache_weights({weights, commits, changed_elsewhere});
  return weights;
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

namespace {

void weights_changed(VexlorDB& db) noexcept {
  if (const SubsystemState<RecallState>& state = db.recall_state()) {
    state->note_weights_changed_elsewhere();
  }
}

// A learning run or a rollback of another engine on the same file rewrites
// the live row in place, with no op-log entry; every save stamps the row's
// update time, so a new time is a new row. (The generation alone would not
// do: a rollback keeps the withdrawn generation's number.)
const subsystems::RegisterFollowedValue kLiveWeights(
    {.name = "learned weights",
     .expression = "(SELECT updated_at FROM learned_weights WHERE id = 1)",
     .changed = &weights_changed});

}  // namespace

}  // namespace vexlordb::recall
