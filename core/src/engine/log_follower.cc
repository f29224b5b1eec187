/*
 * Brings an engine's in-memory state up to date with rows that other engines committed to the same
 * file. A catch-up reads the table ends, subtracts the runs this engine reported as its own, and
 * passes what remains to the registered steps. Those steps collect memories in a batch, which is
 * then reloaded from the rows into the scoring cache, delta index and graph. Positions and own
 * runs are shared under the book mutex and move past foreign rows only after the steps have run,
 * so a catch-up that throws midway leaves its rows to be followed again.
 */
#include "engine/log_follower.h"

#include <algorithm>
#include <bit>
#include <span>

#include "base/compression.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "engine/subsystems.h"

namespace vexlordb {

namespace {

constexpr const char* kFollowTarget = "vexlordb::engine::follow";

// Foreign op-log rows are read in pages of this many.
constexpr int64_t kEntryPage = 512;

// Rows of any other status get a tombstone in the delta index instead of a vector.
bool is_indexable(const ScoringRow& row) {
  return row.consolidation_status == "active" || row.consolidation_status == "consolidated";
}

void log_step_failure(std::string_view what, std::string_view id, const VexlorDbError& e) {
  LOG_WARN(kFollowTarget, "a change of another engine could not be followed",
           {{"what", std::string(what)}, {"id", std::string(id)}, {"error", e.message()}});
}

// Appends a published vector, folding the delta index first when it is
// full. The caller holds no connection (compaction ranks before it).
void append_vector(VexlorDB& db, const std::string& rid, std::span<const float> vector,
                   uint64_t seq) {
  const std::shared_ptr<DeltaIndex> delta = db.search_state()->delta;
  try {
    delta->append_inner(rid, vector, seq, /*published=*/true);
  } catch (const VexlorDbError& e) {
    // Only a full index is worth a retry. Other errors, and a second failure after compaction, go
    // to the caller, which logs them for that memory.
    if (e.kind() != ErrorKind::Backpressure) throw;
    delta->compact();
    delta->append_inner(rid, vector, seq, /*published=*/true);
  }
}

}  // namespace

// ---- Positions ----------------------------------------------------------------

void LogFollower::start(Connection& conn) {
  // The order matters: the op log is table 0 and registered table k is table k + 1, which is how
  // catch_up() pairs the runs with their steps.
  tables_.clear();
  tables_.push_back(Table{"oplog"});
  for (const subsystems::FollowedTable& t : subsystems::followed_tables()) {
    tables_.push_back(Table{std::string(t.table)});
  }
  ends_sql_ = "SELECT ";
  for (size_t i = 0; i < tables_.size(); ++i) {
    // COALESCE makes an empty table read as 0 instead of NULL, which the integer read of the ends
    // relies on.
    ends_sql_ += str_cat(i > 0 ? ", " : "", "(SELECT COALESCE(MAX(rowid), 0) FROM ",
                         tables_[i].name, ")");
  }
  values_.clear();
  catch_up_sql_ = ends_sql_;
  for (const subsystems::FollowedValue& v : subsystems::followed_values()) {
    values_.push_back(Value{v.changed, {}});
    // Value columns come after the table columns: with three tables, value 0 is column 3.
    catch_up_sql_ += str_cat(", ", v.expression);
  }
  std::vector<Reading> values;
  const std::vector<int64_t> ends = read_ends_and_values(conn, values);
  std::lock_guard<RankedMutex> book(book_mu_);
  for (size_t i = 0; i < tables_.size(); ++i) tables_[i].position = ends[i];
  // The returned steps are dropped on purpose: this first reading is only the baseline for later
  // comparisons.
  note_values(values);
}

// Takes no lock, because the statement and the number of tables stay constant after start().
std::vector<int64_t> LogFollower::read_ends(Connection& conn) const {
  std::vector<int64_t> ends;
  if (tables_.empty()) return ends;
  CachedStatement st = cached_statement(conn, ends_sql_);
  if (!st->step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  ends.reserve(tables_.size());
  for (size_t i = 0; i < tables_.size(); ++i) {
    ends.push_back(st->checked_int64(static_cast<int>(i)));
  }
  return ends;
}

std::vector<int64_t> LogFollower::read_ends_and_values(Connection& conn,
                                                       std::vector<Reading>& values) const {
  // A single statement sees one snapshot of the file, so the ends and the values belong to the
  // same moment.
  CachedStatement st = cached_statement(conn, catch_up_sql_);
  if (!st->step()) throw VexlorDbError::Database(VexlorDbError::kNoRows);
  std::vector<int64_t> ends;
  ends.reserve(tables_.size());
  for (size_t i = 0; i < tables_.size(); ++i) {
    ends.push_back(st->checked_int64(static_cast<int>(i)));
  }
  values.assign(values_.size(), Reading{});
  for (size_t i = 0; i < values_.size(); ++i) {
    const int col = static_cast<int>(tables_.size() + i);
    Reading& r = values[i];
    // The type is part of the comparison: NULL and integer 0 both leave `number` at 0 and differ
    // only here.
    r.type = st->column_type(col);
    if (r.type == SQLITE_INTEGER) {
      r.number = st->column_int64(col);
    } else if (r.type == SQLITE_FLOAT) {
      // Comparing bits keeps the test exact; 0.0 and -0.0, for example, count as different
      // readings.
      r.number = std::bit_cast<int64_t>(st->column_double(col));
    } else if (r.type != SQLITE_NULL) {
      const std::span<const uint8_t> bytes = st->column_blob_view(col);
      // Copied because the view lasts only as long as the statement stays on this row.
      r.bytes.assign(bytes.begin(), bytes.end());
    }
  }
  return ends;
}

std::vector<LogFollower::ValueChanged> LogFollower::note_values(
    const std::vector<Reading>& values) {
  std::vector<ValueChanged> changed;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values[i] == values_[i].last) continue;
    // Stored before the step runs, so a later catch-up with the same reading does not run it
    // again.
    values_[i].last = values[i];
    changed.push_back(values_[i].changed);
  }
  return changed;
}

void LogFollower::note_own_rows(const std::vector<int64_t>& before,
                                const std::vector<int64_t>& after) {
  std::lock_guard<RankedMutex> book(book_mu_);
  for (size_t i = 0; i < tables_.size(); ++i) {
    // This transaction added nothing to the table. Otherwise, before 10 and after 13 record the
    // run (10, 13].
    if (after[i] <= before[i]) continue;
    std::vector<Range>& own = tables_[i].own;
    // Writes are serialised by the writer, so a new run starts at or after
    // the end of the last one; adjacent runs merge.
    if (!own.empty() && own.back().last == before[i]) {
      own.back().last = after[i];
    } else {
      own.push_back({before[i], after[i]});
    }
  }
}

void LogFollower::forget_own_rows(const std::vector<int64_t>& before,
                                  const std::vector<int64_t>& after) {
  std::lock_guard<RankedMutex> book(book_mu_);
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (after[i] <= before[i]) continue;
    std::vector<Range>& own = tables_[i].own;
    // The failed rows can only be at the end of the last run; if it ends elsewhere there is
    // nothing to take back.
    if (own.empty() || own.back().last != after[i]) continue;
    if (own.back().after >= before[i]) {
      own.pop_back();
    } else {
      // The run had been merged with earlier, committed rows, which must stay: (10, 15] with
      // `before` at 13 becomes (10, 13].
      own.back().last = before[i];
    }
  }
}

bool LogFollower::skip_own_rows(const std::vector<int64_t>& ends) {
  bool behind = false;
  for (size_t i = 0; i < tables_.size(); ++i) {
    Table& t = tables_[i];
    // Own rows up to the end the reader saw are committed (the run of a
    // transaction still committing lies beyond it), so the position passes
    // over them; the rest of a run waits for a later catch-up.
    while (!t.own.empty() && t.own.front().after <= t.position) {
      // With the position at 10 and an own run (10, 15], an end of 15 moves the position to 15 and
      // drops the run. An end of 13 moves it to 13 and leaves (13, 15]. A run (12, 15] is not
      // reached at all, since rows 11 and 12 are foreign.
      Range& run = t.own.front();
      if (run.last <= ends[i]) {
        t.position = std::max(t.position, run.last);
        t.own.erase(t.own.begin());
      } else {
        // `ends` was read before the lock was taken and may be older than the position, which must
        // not move back.
        t.position = std::max(t.position, ends[i]);
        run.after = std::max(run.after, t.position);
        break;
      }
    }
    if (ends[i] > t.position) behind = true;
  }
  return behind;
}

// Collects the gaps between own runs. With the position at 10, an own run (12, 15] and an end of
// 20, the result is (10, 12] and (15, 20]. An own run reaching past the end leaves no final gap.
std::vector<std::vector<LogFollower::Range>> LogFollower::foreign_runs(
    const std::vector<int64_t>& ends) {
  std::vector<std::vector<Range>> runs(tables_.size());
  for (size_t i = 0; i < tables_.size(); ++i) {
    int64_t from = tables_[i].position;
    for (const Range& own : tables_[i].own) {
      if (own.after >= ends[i]) break;
      if (own.after > from) runs[i].push_back({from, own.after});
      from = std::max(from, own.last);
    }
    if (ends[i] > from) runs[i].push_back({from, ends[i]});
  }
  return runs;
}

// Marks everything up to `ends` as followed; call it only after the steps for those rows have run.
// With an end of 20, an own run (12, 15] is dropped and (18, 22] is cut to (20, 22].
void LogFollower::settle(const std::vector<int64_t>& ends) {
  for (size_t i = 0; i < tables_.size(); ++i) {
    Table& t = tables_[i];
    t.position = std::max(t.position, ends[i]);
    // Own runs wholly inside the followed part are done with; one that
    // reaches beyond it keeps its tail.
    while (!t.own.empty() && t.own.front().after < t.position) {
      if (t.own.front().last <= t.position) {
        t.own.erase(t.own.begin());
      } else {
        t.own.front().after = t.position;
        break;
      }
    }
  }
}

// ---- Catching up ----------------------------------------------------------------

void LogFollower::catch_up(VexlorDB& db) {
  if (!started()) return;
  std::vector<int64_t> ends;
  std::vector<Reading> values;
  {
    ConnectionGuard c = db.reader();
    ends = read_ends_and_values(*c, values);
  }
  bool behind = false;
  std::vector<ValueChanged> changed;
  {
    std::lock_guard<RankedMutex> book(book_mu_);
    changed = note_values(values);
    behind = skip_own_rows(ends);
  }
  // Run without the book mutex, which is innermost, and even when no foreign rows are waiting. The
  // steps are noexcept, so nothing is caught here.
  for (ValueChanged step : changed) step(db);
  if (!behind) return;
  std::lock_guard<RankedMutex> follow(follow_mu_);
  std::vector<std::vector<Range>> runs;
  {
    std::lock_guard<RankedMutex> book(book_mu_);
    // Checked again under the follow mutex with the same `ends`; rows committed since that reading
    // are left to the next catch-up.
    if (!skip_own_rows(ends)) return;  // another catch-up got here first
    runs = foreign_runs(ends);
  }
  const std::vector<subsystems::FollowedTable> tables = subsystems::followed_tables();
  FollowBatch batch;
  {
    ConnectionGuard c = db.reader();
    for (const Range& run : runs[0]) {
      for (int64_t after = run.after; after < run.last;) {
        std::vector<FollowedEntry> page;
        CachedStatement st = cached_statement(
            *c,
            "SELECT rowid, op_id, op_type, target_rid FROM oplog WHERE rowid > ?1 AND rowid <= ?2 "
            "ORDER BY rowid LIMIT ?3");
        st->bind_all(after, run.last, kEntryPage);
        while (st->step()) {
          page.push_back({st->checked_int64(0), st->checked_text(1), st->checked_text(2),
                          st->checked_opt_text(3)});
        }
        // The page is complete in memory, so the steps can use the connection without this
        // statement still open on it.
        st->reset();
        // Rowids may have gaps, so `after` need not reach the end of the run; an empty page ends
        // it instead.
        if (page.empty()) break;
        after = page.back().rowid;
        for (const FollowedEntry& entry : page) run_entry_steps(db, *c, entry, batch);
      }
    }
    for (size_t i = 1; i < runs.size(); ++i) {
      for (const Range& run : runs[i]) {
        try {
          tables[i - 1].follow(db, *c, run.after, run.last);
        } catch (const VexlorDbError& e) {
          log_step_failure(tables[i - 1].table, str_cat(run.after, "..", run.last), e);
        }
      }
    }
  }
  // The reader is released by now, as compaction of a full delta index requires.
  refresh_memories(db, batch);
  std::lock_guard<RankedMutex> book(book_mu_);
  settle(ends);
}

// Moves no position and takes no follow mutex, so a catch-up whose range covers these entries
// follows them again.
void LogFollower::follow_entries(VexlorDB& db, const std::vector<FollowedEntry>& entries) {
  if (entries.empty()) return;
  FollowBatch batch;
  {
    ConnectionGuard c = db.reader();
    for (const FollowedEntry& entry : entries) run_entry_steps(db, *c, entry, batch);
  }
  refresh_memories(db, batch);
}

void LogFollower::run_entry_steps(VexlorDB& db, Connection& conn, const FollowedEntry& entry,
                                  FollowBatch& batch) {
  for (const subsystems::FollowStep& step : subsystems::follow_steps(entry.op_type)) {
    // Caught per step, so one failure does not keep the entry's other steps from running.
    try {
      step.follow(db, conn, entry, batch);
    } catch (const VexlorDbError& e) {
      log_step_failure(entry.op_type, entry.op_id, e);
    }
  }
}

// The rows are read first, the caches and indexes changed after the
// connection is released. A vector's sequence number is taken before its
// row is read, so a change this engine makes to the row afterwards carries
// a later one and wins in the delta index.
void LogFollower::refresh_memories(VexlorDB& db, const FollowBatch& batch) {
  if (batch.empty()) return;
  // `row` stays empty when the memory has no row, and `hot` is looked up only when the vector is
  // to be refreshed.
  struct Refresh {
    std::string rid;
    bool vector;
    uint64_t seq = 0;
    std::optional<ScoringRow> row;
    bool hot = false;
  };
  std::vector<Refresh> refreshes;
  std::vector<std::string> vector_rids;
  {
    ConnectionGuard c = db.reader();
    CachedStatement tier =
        cached_statement(*c, "SELECT storage_tier = 'hot' FROM memories WHERE rid = ?1");
    for (const auto& [rid, vector] : batch.memories_) {
      Refresh r{rid, vector};
      if (vector) r.seq = db.next_delta_seq();
      try {
        r.row = load_scoring_row(*c, db.encryption(), rid);
        if (vector && r.row) {
          tier->bind(1, rid);
          r.hot = tier->step() && tier->column_int64(0) != 0;
          tier->reset();
        }
      } catch (const VexlorDbError& e) {
        // The statement is shared by the whole loop and must be reset before the next rid can be
        // bound.
        tier->reset();
        log_step_failure("memory", rid, e);
        continue;
      }
      // Memories left out here find no embedding below and so end up as tombstones in the delta
      // index.
      if (vector && r.row && is_indexable(*r.row) && r.hot) vector_rids.push_back(rid);
      refreshes.push_back(std::move(r));
    }
  }
  std::unordered_map<std::string, EmbeddingWithGeneration> embeddings =
      db.read_embeddings_for_rids(vector_rids);
  const size_t dim = db.search_state()->delta->dim();
  std::vector<std::string> unlinked;
  for (Refresh& r : refreshes) {
    // Broader than indexable: a row that is not hot keeps its cached scores while its vector is
    // tombstoned.
    const bool live = r.row && r.row->consolidation_status != "tombstoned";
    if (!r.vector) {
      if (live) {
        db.cache_insert(r.rid, std::move(*r.row));
      } else {
        db.cache_remove(r.rid);
      }
      continue;
    }
    std::vector<float> vector;
    if (auto it = embeddings.find(r.rid); it != embeddings.end()) {
      vector = deserialize_f32(it->second.bytes);
    }
    try {
      // A missing embedding leaves `vector` empty, so this one test also covers rows that are not
      // hot, not indexable or of another dimension.
      if (vector.size() == dim) {
        append_vector(db, r.rid, vector, r.seq);
      } else {
        db.search_state()->delta->tombstone(r.rid, r.seq);
      }
    } catch (const VexlorDbError& e) {
      // Logged without leaving the loop, so the scoring cache is still updated for this memory.
      log_step_failure("memory vector", r.rid, e);
    }
    if (live) {
      db.cache_insert(r.rid, std::move(*r.row));
    } else {
      db.cache_remove(r.rid);
      unlinked.push_back(r.rid);
    }
  }
  // Gathered first so that a single graph write covers all the removed memories.
  if (!unlinked.empty()) {
    db.with_graph_write([&](GraphIndex& g) {
      for (const std::string& rid : unlinked) g.unlink_memory(rid);
    });
  }
}

// ---- The engine's side ------------------------------------------------------

void VexlorDB::follow_other_engines() { drain_->follower().catch_up(*this); }

// The scope receives the follower with the writer because own rows must be reported while the
// writer is still held.
WriteScope VexlorDB::begin_write() { return WriteScope(writer(), &drain_->follower()); }

}  // namespace vexlordb
