#include "recall/bookkeeping.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/savepoint.h"
#include "engine/subsystems.h"
#include "engine/write_scope.h"
#include "recall/demand.h"
#include "recall/ranking_labels.h"
#include "recall/recall_state.h"
#include "recall/reinforce.h"

namespace vexlordb::recall {

namespace {

constexpr const char* kTarget = "vexlordb::engine::recall";

// Runs one part of the bookkeeping in its own savepoint, so a failing part
// leaves nothing half-written and the parts that succeeded stay. Errors are
// logged (never with query or memory text) and dropped.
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

// Brings the cached reinforcement fields of `rids` back to the stored row:
// their queued reinforcement did not commit, so the cache, which took it
// when it was queued, must not keep it.
void resync_cache(VexlorDB& db, Connection& conn, const std::vector<std::string>& rids) {
  for (const std::string& rid : rids) {
    try {
      Statement st = conn.prepare(
          "SELECT half_life, last_access, access_count FROM memories WHERE rid = ?1");
      st.bind(1, rid);
      if (!st.step()) continue;
      const double half_life = st.checked_double(0);
      const double last_access = st.checked_double(1);
      const int64_t access_count = st.checked_int64(2);
      db.scoring_cache().with_write([&](ScoringWriter& rows) {
        rows.update(rid, [&](ScoringRow& row) {
          row.half_life = half_life;
          row.last_access = last_access;
          row.access_count = access_count;
        });
      });
    } catch (const std::exception&) {
      // The cache keeps the queued values; the next load corrects them.
    }
  }
}

// Whether the queue has room for one more entry; when it has not, counts
// the entry left out (stats() reports the count) and logs the first of a
// run of them at debug level: a full queue is the designed answer to
// recalls that outrun the writer, nothing the caller did wrong or can mend.
bool room_in_queue(BookkeepingQueue& queue) {
  if (queue.has_room()) return true;
  if (queue.note_dropped()) {
    LOG_DEBUG(kTarget, "recall bookkeeping dropped: the queue is full until the writer commits it",
             {{"bound", std::to_string(BookkeepingQueue::kMaxBacklog)},
              {"dropped_since_open", std::to_string(queue.dropped())}});
  }
  return false;
}

// One recall's reinforcements; returns how many rows were written.
size_t write_reinforcements(VexlorDB& db, Connection& conn, const QueuedBookkeeping& q) {
  size_t written = 0;
  for (const QueuedBookkeeping::Reinforced& r : q.reinforced) {
    if (write_reinforcement(db, conn, r.rid, r.half_life, q.reinforced_at)) ++written;
  }
  return written;
}

void write_demand(VexlorDB& db, Connection& conn, const QueuedBookkeeping& q) {
  if (!q.query_text) return;
  record_recall_demand(db, conn, q.namespace_, *q.query_text, q.best_similarity,
                       q.result_count, q.asked_at);
}

// Writes every entry of `queued` in the caller's transaction, each part
// through `run` (run(conn, name, fn) runs fn and says whether the part
// stood); returns the number of reinforced rows and adds the rids of every
// reinforcement whose part failed to `not_reinforced`.
template <typename RunPart>
size_t write_queued(VexlorDB& db, Connection& conn, const std::vector<QueuedWrite>& queued,
                    RunPart&& run, std::vector<std::string>& not_reinforced) {
  size_t reinforced = 0;
  for (const QueuedWrite& item : queued) {
    if (const auto* label = std::get_if<QueuedLabel>(&item)) {
      run(conn, "caller_used_label",
          [&] { store_caller_used_in_tx(conn, label->rid, label->noted_at); });
      if (!conn.in_transaction()) break;
      continue;
    }
    const QueuedBookkeeping& q = std::get<QueuedBookkeeping>(item);
    run(conn, "recall_impressions", [&] { write_episode(conn, q.episode); });
    // A statement error that SQLite answers by rolling back the whole
    // transaction (a full disk, say) leaves nothing to add to.
    if (!conn.in_transaction()) break;
    size_t written = 0;
    if (run(conn, "recall_reinforce", [&] { written = write_reinforcements(db, conn, q); })) {
      reinforced += written;
    } else {
      for (const QueuedBookkeeping::Reinforced& r : q.reinforced) not_reinforced.push_back(r.rid);
    }
    if (!conn.in_transaction()) break;
    run(conn, "recall_demand", [&] { write_demand(db, conn, q); });
    if (!conn.in_transaction()) break;
  }
  return reinforced;
}

// Writes the whole queue with its parts unguarded: true when all of it was
// written (`reinforced` counts the rows), false when a part failed, which
// leaves the transaction to be rolled back (nothing is logged: the entries
// go again part by part).
bool write_whole(VexlorDB& db, Connection& conn, const std::vector<QueuedWrite>& queued,
                 size_t& reinforced) {
  const auto unguarded = [](Connection&, std::string_view, auto&& fn) {
    fn();
    return true;
  };
  std::vector<std::string> none;  // an unguarded part that fails throws
  try {
    reinforced = write_queued(db, conn, queued, unguarded, none);
    return true;
  } catch (const std::exception&) {
    reinforced = 0;
    return false;
  }
}

// Writes each part of each entry in a savepoint of its own (run_part).
size_t write_part_by_part(VexlorDB& db, Connection& conn, const std::vector<QueuedWrite>& queued,
                          std::vector<std::string>& not_reinforced) {
  const auto guarded = [](Connection& c, std::string_view name, auto&& fn) {
    return run_part(c, name, fn);
  };
  return write_queued(db, conn, queued, guarded, not_reinforced);
}

const subsystems::RegisterCallerUsedHook kCallerUsed(&queue_caller_used);

}  // namespace

size_t BookkeepingQueue::push(QueuedWrite entry) {
  std::vector<QueuedWrite> spent;
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    if (queued_.empty()) oldest_ = std::chrono::steady_clock::now();
    queued_.push_back(std::move(entry));
    queued = queued_.size();
    count_.store(queued, std::memory_order_release);
    spent.swap(spent_);
  }
  dropping_.store(false, std::memory_order_relaxed);
  return queued;  // `spent` is destroyed here, outside the lock
}

bool BookkeepingQueue::due(std::chrono::steady_clock::time_point now) const {
  if (!pending()) return false;
  std::lock_guard lock(mu_);
  return queued_.size() >= kCommitBatch ||
         (!queued_.empty() && now - oldest_ >= kCommitDelay);
}

std::vector<QueuedWrite> BookkeepingQueue::take() {
  std::lock_guard lock(mu_);
  std::vector<QueuedWrite> out = std::move(queued_);
  queued_.clear();
  // In flight before the count drops, so pending() never reads neither.
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  count_.store(0, std::memory_order_release);
  return out;
}

void BookkeepingQueue::finish(std::vector<QueuedWrite> spent) {
  {
    std::lock_guard lock(mu_);
    spent_.swap(spent);
  }
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  // `spent` now holds what no push took since the last commit, destroyed
  // here, outside the lock.
}

bool BookkeepingQueue::note_dropped() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return !dropping_.exchange(true, std::memory_order_relaxed);
}

void record_recall_bookkeeping(VexlorDB& db, const std::vector<RecallResult>& served,
                               const RecallQuery& query, int64_t weight_generation) noexcept {
  if (query.skip_reinforce) return;
  try {
    BookkeepingQueue& queue = recall_state(db).bookkeeping;
    // Checked before the cache takes the reinforcements, which only a
    // queued entry may carry.
    if (!room_in_queue(queue)) return;
    QueuedBookkeeping entry;
    entry.episode = make_episode(served, query.query_embedding, query.namespace_,
                                 weight_generation);
    entry.reinforced_at = now_secs();
    std::vector<const std::string*> rids;  // each served memory once, in served order
    rids.reserve(served.size());
    for (const RecallResult& hit : served) {
      if (std::none_of(rids.begin(), rids.end(),
                       [&](const std::string* rid) { return *rid == hit.rid; })) {
        rids.push_back(&hit.rid);
      }
    }
    const std::vector<std::optional<double>> half_lives =
        reinforce_cached(db, rids, entry.reinforced_at);
    entry.reinforced.reserve(rids.size());
    for (size_t i = 0; i < rids.size(); ++i) {
      if (half_lives[i]) entry.reinforced.push_back({*rids[i], *half_lives[i]});
    }
    entry.namespace_ = query.namespace_;
    if (query.query_text) {
      entry.query_text = query.query_text;
      entry.best_similarity = best_served_similarity(served);
      entry.result_count = served.size();
      entry.asked_at = entry.reinforced_at;
    }
    queue.push(std::move(entry));
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", e.what()}});
  } catch (...) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", "unknown"}});
  }
}

void queue_caller_used(VexlorDB& db, std::string_view rid) noexcept {
  try {
    BookkeepingQueue& queue = recall_state(db).bookkeeping;
    if (room_in_queue(queue)) queue.push(QueuedLabel{std::string(rid), now_secs()});
  } catch (const std::exception& e) {
    // A label is a hint for learning; the caller's operation stands.
    LOG_WARN(kTarget, "caller_used label dropped", {{"error", e.what()}});
  }
}

void commit_queued_bookkeeping(VexlorDB& db, Connection& conn, LogFollower* follower) noexcept {
  try {
    BookkeepingQueue& bookkeeping = recall_state(db).bookkeeping;
    std::vector<QueuedWrite> queued = bookkeeping.take();
    // Finished when this ends, committed or not, still under the writer.
    struct Finish {
      BookkeepingQueue& taken_from;
      std::vector<QueuedWrite>& entries;
      ~Finish() { taken_from.finish(std::move(entries)); }
    } finish{bookkeeping, queued};
    if (queued.empty()) return;
    const uint64_t commits_before = db.writes_committed();
    std::vector<std::string> not_reinforced;
    size_t reinforced = 0;
    bool committed = false;
    try {
      // The whole queue in one transaction, parts unguarded; only when some
      // part fails is that transaction rolled back and the queue written
      // again part by part, so that just the failing part is dropped.
      // (Savepoints held across a long batch make every statement in them
      // slower, so the parts get theirs only on the second pass.)
      {
        WriteTransaction tx(conn, follower);
        if (write_whole(db, conn, queued, reinforced)) {
          tx.commit();
          committed = true;
        }
      }
      if (!committed) {
        WriteTransaction tx(conn, follower);
        reinforced = write_part_by_part(db, conn, queued, not_reinforced);
        if (conn.in_transaction()) {
          tx.commit();
          committed = true;
        }
      }
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", e.what()}});
    }
    if (!committed) {
      not_reinforced.clear();
      for (const QueuedWrite& item : queued) {
        if (const auto* q = std::get_if<QueuedBookkeeping>(&item)) {
          for (const QueuedBookkeeping::Reinforced& r : q->reinforced) {
            not_reinforced.push_back(r.rid);
          }
        }
      }
    }
    resync_cache(db, conn, not_reinforced);
    if (!committed) return;
    recall_state(db).keep_weights_over_bookkeeping(commits_before, db.writes_committed());
    recall_state(db).reinforced_since_retention.fetch_add(reinforced, std::memory_order_relaxed);
    LOG_DEBUG(kTarget, "recall bookkeeping committed",
              {{"recalls", std::to_string(queued.size())},
               {"reinforced", std::to_string(reinforced)}});
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", e.what()}});
  } catch (...) {
    LOG_WARN(kTarget, "recall bookkeeping failed", {{"error", "unknown"}});
  }
}

}  // namespace vexlordb::recall
