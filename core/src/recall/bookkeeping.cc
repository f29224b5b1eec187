#include "recall/bookkeeping.h"

#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/savepoint.h"
#include "recall/demand.h"
#include "recall/impressions.h"
#include "recall/reinforce.h"

namespace vexlordb::recall {

namespace {

constexpr const char* kTarget = "vexlordb::engine::recall";

// Runs one part of the bookkeeping in its own savepoint, so a failing part
// leaves nothing half-written and the parts that succeeded stay. True when
// the part was kept. Errors are logged (never with query or memory text)
// and dropped.
template <typename Fn>
bool run_part(Connection& conn, std::string_view name, Fn&& fn) {
  try {
    SavepointGuard savepoint(conn, name);
    fn();
    savepoint.release();
    return true;
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "recall bookkeeping part dropped",
             {{"part", std::string(name)}, {"error", e.what()}});
    return false;
  }
}

}  // namespace

void record_recall_bookkeeping(VexlorDB& db, const std::vector<RecallResult>& served,
                               const RecallQuery& query, int64_t weight_generation) noexcept {
  if (query.skip_reinforce) return;
  try {
    std::vector<Reinforcement> reinforced;
    WriteScope scope = db.begin_write();
    Connection& conn = scope.conn();

    run_part(conn, "recall_impressions", [&] {
      log_recall_impressions(db, conn, served, query.query_embedding, query.namespace_,
                             weight_generation);
    });

    // A statement error that SQLite answers by rolling back the whole
    // transaction (a full disk, say) leaves nothing to add to.
    if (!conn.in_transaction()) return;
    const bool kept = run_part(conn, "recall_reinforce", [&] {
      const double now = now_secs();
      std::unordered_set<std::string_view> seen;
      for (const RecallResult& hit : served) {
        if (!seen.insert(hit.rid).second) continue;  // one reinforcement per memory
        if (auto done = reinforce(db, conn, hit.rid, now)) reinforced.push_back(std::move(*done));
      }
    });
    if (!kept) reinforced.clear();

    if (!conn.in_transaction()) return;
    if (query.query_text) {
      run_part(conn, "recall_demand", [&] {
        record_recall_demand(db, conn, query.namespace_, *query.query_text,
                             served.empty() ? 0.0 : served.front().score, served.size());
      });
    }

    if (!conn.in_transaction()) return;
    scope.commit();
    // After the commit and before the writer is released: no other write
    // runs in between, and the cache is never ahead of the database.
    publish_reinforcement(db, reinforced);
    LOG_DEBUG(kTarget, "recall bookkeeping",
              {{"hits", std::to_string(served.size())},
               {"reinforced", std::to_string(reinforced.size())}});
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", e.what()}});
  } catch (...) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", "unknown"}});
  }
}

}  // namespace vexlordb::recall
