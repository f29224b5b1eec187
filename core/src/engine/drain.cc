#include "engine/drain.h"

#include "base/log.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/savepoint.h"
#include "engine/subsystems.h"

namespace vexlordb {

namespace {

constexpr const char* kTarget = "vexlordb::ingest::materialize";

// The whole log is looked at again at least this often, so an entry that
// was inserted behind the drain's position (by SQL of the host, say) is
// found, and a failed entry is retried at the latest after this delay.
constexpr std::chrono::seconds kFullRescanEvery(60);
constexpr std::chrono::seconds kFirstRetryDelay(1);

// The pending entries after `after` (hlc, op_id), oldest first. Local
// pending entries are stamped under the writer lock inside the transaction
// that commits them, so clock order is commit order and a new entry always
// sorts after every entry already read.
std::vector<PendingEntry> read_page(VexlorDB& db, const std::optional<PendingEntry>& after,
                                    int64_t limit) {
  std::vector<PendingEntry> page;
  ConnectionGuard c = db.reader();
  Statement st =
      after ? c->prepare(
                  "SELECT op_id, op_type, payload, hlc, target_rid, rowid FROM oplog WHERE applied "
                  "= 0 AND (hlc > ?1 OR (hlc = ?1 AND op_id > ?2)) ORDER BY hlc, op_id LIMIT ?3")
            : c->prepare(
                  "SELECT op_id, op_type, payload, hlc, target_rid, rowid FROM oplog WHERE applied "
                  "= 0 ORDER BY hlc, op_id LIMIT ?3");
  if (after) st.bind(1, std::span<const uint8_t>(after->hlc)).bind(2, after->op_id);
  st.bind(3, limit);
  while (st.step()) page.push_back(pending_entry_at(st));
  return page;
}

// Entries whose change was written together with them (the write path logs
// them applied; one left pending by SQL of the host or by an older file has
// nothing left to do): the drain marks them applied without more work, so
// they leave the pending count.
constexpr std::string_view kWrittenWithTheirChange[] = {"forget", "relate", "correct",
                                                        "consolidate"};

class NothingLeftToDo : public PendingApplication {
 public:
  void write(Connection&) override {}
};

std::unique_ptr<PendingApplication> prepare_nothing_left(VexlorDB&, const PendingEntry& entry) {
  LOG_TRACE(kTarget, "marking pending op as applied without materialising it",
            {{"op_id", entry.op_id}, {"op_type", entry.op_type}});
  return std::make_unique<NothingLeftToDo>();
}

const subsystems::PendingHandlerEntry kNothingLeft{
    .op_type = "",
    .prepare = &prepare_nothing_left,
    .failure_message = "marking a pending op applied failed; leaving it pending for retry",
};

// The handler of `op_type`: the one a subsystem registered, else the
// drain's own for entries written with their change; null for other types.
const subsystems::PendingHandlerEntry* handler_of(std::string_view op_type) {
  if (const subsystems::PendingHandlerEntry* h = subsystems::pending_handler(op_type)) return h;
  for (std::string_view type : kWrittenWithTheirChange) {
    if (type == op_type) return &kNothingLeft;
  }
  return nullptr;
}

// Marks the entry applied inside the caller's transaction; false when it is
// applied already (by another worker or process).
bool claim_in_tx(Connection& conn, const std::string& op_id) {
  CachedStatement st =
      cached_statement(conn, "UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0");
  st->bind(1, op_id);
  return st->run() > 0;
}

}  // namespace

PendingEntry pending_entry_at(const Statement& st) {
  return {st.column_text(0), st.column_text(1), st.column_blob(3), st.column_text(2),
          st.is_null(4) ? std::nullopt : std::optional<std::string>(st.column_text(4)),
          st.column_int64(5)};
}

size_t DrainState::run_pass(VexlorDB& db, int64_t limit) {
  if (limit <= 0) return 0;
  const std::vector<PendingEntry> batch = take(db, limit);
  if (batch.empty()) return 0;
  return apply_and_release(db, batch, batch);
}

size_t DrainState::apply_now(VexlorDB& db, const std::vector<PendingEntry>& entries) {
  if (entries.empty()) return 0;
  std::vector<PendingEntry> claimed_here;
  {
    std::lock_guard lock(mu_);
    for (const PendingEntry& entry : entries) {
      if (claimed_.insert(entry.op_id).second) claimed_here.push_back(entry);
    }
  }
  return apply_and_release(db, entries, claimed_here);
}

size_t DrainState::apply_and_release(VexlorDB& db, const std::vector<PendingEntry>& batch,
                                     const std::vector<PendingEntry>& claimed) {
  size_t applied = 0;
  bool retry_wanted = false;
  try {
    applied = apply_batch(db, batch, retry_wanted);
  } catch (...) {
    finish(claimed, /*retry_wanted=*/true);
    throw;
  }
  finish(claimed, retry_wanted);
  return applied;
}

std::vector<PendingEntry> DrainState::take(VexlorDB& db, int64_t limit) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  // Read before the page: an entry committed after this read raises the
  // epoch again, so the next pass looks for it.
  const uint64_t epoch = db.pending_epoch_.load(std::memory_order_acquire);
  const bool rescan = db.drain_rescan_requested_.exchange(false) || now >= rescan_due_;
  if (rescan) {
    // The retry delay starts over once a whole period passed without a
    // failure.
    if (!failed_since_rescan_) retry_delay_ = kFirstRetryDelay;
    failed_since_rescan_ = false;
    position_.reset();
    more_behind_ = true;
    rescan_due_ = now + kFullRescanEvery;
  } else if (!more_behind_ && epoch == epoch_seen_) {
    return {};  // nothing new since the last page: rest
  }
  epoch_seen_ = epoch;
  std::vector<PendingEntry> page = read_page(db, position_, limit);
  more_behind_ = page.size() == static_cast<size_t>(limit);
  if (!page.empty()) position_ = page.back();
  std::vector<PendingEntry> batch;
  batch.reserve(page.size());
  for (PendingEntry& entry : page) {
    if (claimed_.insert(entry.op_id).second) batch.push_back(std::move(entry));
  }
  return batch;
}

// The entries are prepared one by one without a lock, then written in one
// transaction, each in a savepoint of its own with the mark that claims it,
// so one failing entry rolls back alone; the in-memory effects of the
// entries applied follow the commit.
size_t DrainState::apply_batch(VexlorDB& db, const std::vector<PendingEntry>& batch,
                               bool& retry_wanted) {
  struct Prepared {
    const PendingEntry* entry;
    const subsystems::PendingHandlerEntry* handler;
    std::unique_ptr<PendingApplication> application;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(batch.size());
  for (const PendingEntry& entry : batch) {
    const subsystems::PendingHandlerEntry* handler = handler_of(entry.op_type);
    if (handler == nullptr) {
      // Marking it applied would claim work that was never done: it stays
      // pending, and the position moves past it.
      LOG_WARN(kTarget, "unknown op_type in pending oplog \u2014 skipping",
               {{"op_id", entry.op_id}, {"op_type", entry.op_type}});
      continue;
    }
    try {
      std::unique_ptr<PendingApplication> application = handler->prepare(db, entry);
      if (application) {
        prepared.push_back({&entry, handler, std::move(application)});
      } else {
        retry_wanted = true;  // deferred
      }
    } catch (const VexlorDbError& e) {
      log_failure(*handler, entry, e);
      retry_wanted = true;
    }
  }
  if (prepared.empty()) return 0;

  std::vector<Prepared*> written;
  written.reserve(prepared.size());
  std::vector<FollowedEntry> applied_elsewhere;
  try {
    WriteScope scope = db.begin_write();
    for (Prepared& p : prepared) {
      try {
        SavepointGuard unit(scope.conn(), "drain_entry");
        if (!claim_in_tx(scope.conn(), p.entry->op_id)) {
          const PendingEntry& e = *p.entry;
          applied_elsewhere.push_back({e.rowid, e.op_id, e.op_type, e.target_rid});
          continue;
        }
        p.application->write(scope.conn());
        unit.release();
        written.push_back(&p);
      } catch (const VexlorDbError& e) {
        log_failure(*p.handler, *p.entry, e);
        retry_wanted = true;
      }
    }
    scope.commit();
    // The in-memory effects follow the commit while the writer is still
    // held, so they are in commit order with every other write (a forget
    // committed next cannot be overtaken by them). A committed entry's
    // publication never fails the pass, nor keeps the others from theirs.
    db.pending_ops_.fetch_sub(static_cast<int64_t>(written.size()));
    for (Prepared* p : written) publish_applied(*p->entry, *p->application);
  } catch (const VexlorDbError& e) {
    // The transaction itself failed: nothing of the batch is applied.
    for (Prepared& p : prepared) log_failure(*p.handler, *p.entry, e);
    retry_wanted = true;
    return 0;
  }
  // Entries another engine applied first: this engine's memory follows
  // their rows, after the writer is released (the follow mutex ranks
  // before it).
  follower_.follow_entries(db, applied_elsewhere);
  return written.size();
}

void DrainState::publish_applied(const PendingEntry& entry,
                                 PendingApplication& application) noexcept {
  try {
    application.publish();
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "publication of an applied entry failed",
             {{"op_id", entry.op_id}, {"op_type", entry.op_type}, {"error", e.what()}});
  }
}

void DrainState::log_failure(const subsystems::PendingHandlerEntry& handler,
                             const PendingEntry& entry, const VexlorDbError& error) {
  LOG_WARN(kTarget, handler.failure_message,
           {{"op_id", entry.op_id}, {"op_type", entry.op_type}, {"error", error.message()}});
}

void DrainState::finish(const std::vector<PendingEntry>& batch, bool retry_wanted) {
  std::lock_guard lock(mu_);
  for (const PendingEntry& entry : batch) claimed_.erase(entry.op_id);
  if (retry_wanted) {
    // Entries that failed or were deferred are looked at again after a
    // delay that doubles while retries keep failing, up to the full
    // rescan period.
    rescan_due_ = std::min(rescan_due_, Clock::now() + retry_delay_);
    retry_delay_ = std::min<Clock::duration>(retry_delay_ * 2, kFullRescanEvery);
    failed_since_rescan_ = true;
  }
}

// ---- The engine's side ------------------------------------------------------

size_t VexlorDB::apply_pending_ops_once(int64_t limit) { return drain_->run_pass(*this, limit); }

size_t VexlorDB::apply_pending_ops_now(const std::vector<PendingEntry>& entries) {
  return drain_->apply_now(*this, entries);
}

void VexlorDB::note_pending_committed(uint64_t count, bool may_sort_earlier) {
  if (count == 0) return;
  pending_ops_.fetch_add(static_cast<int64_t>(count));
  if (may_sort_earlier) drain_rescan_requested_.store(true, std::memory_order_release);
  pending_epoch_.fetch_add(1, std::memory_order_release);
}

void VexlorDB::note_pending_cancelled(uint64_t count) {
  pending_ops_.fetch_sub(static_cast<int64_t>(count));
}

void VexlorDB::request_drain_rescan() {
  drain_rescan_requested_.store(true, std::memory_order_release);
}

}  // namespace vexlordb
