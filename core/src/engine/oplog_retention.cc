#include "engine/oplog_retention.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/statement_cache.h"

namespace vexlordb::oplog_retention {

namespace {

// The removed entries of one span.
struct Span {
  int64_t first_rowid = 0;
  std::string least_op_id;
  std::string greatest_op_id;
  int64_t entries = 0;
};

// Goes over up to `budget` rows after `after` up to `stop`, in rowid order,
// collecting the superseded reinforcements among them (applied ones only);
// returns the rowid of the last row gone over (`stop` when fewer were left)
// and subtracts the rows gone over from `budget`.
int64_t find_superseded(Connection& conn, int64_t after, int64_t stop, int64_t& budget,
                        std::vector<std::pair<int64_t, std::string>>& doomed) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT o.rowid, o.op_id, CASE WHEN o.op_type = 'reinforce' AND o.applied = 1 AND "
      "o.target_rid IS NOT NULL AND o.hlc IS NOT NULL THEN EXISTS (SELECT 1 FROM oplog n WHERE "
      "n.target_rid = o.target_rid AND n.op_type = 'reinforce' AND n.rowid > o.rowid AND n.hlc > "
      "o.hlc) ELSE 0 END FROM oplog o WHERE o.rowid > ?1 AND o.rowid <= ?2 ORDER BY o.rowid "
      "LIMIT ?3");
  st->bind_all(after, stop, budget);
  int64_t last = after;
  int64_t rows = 0;
  while (st->step()) {
    ++rows;
    last = st->checked_int64(0);
    if (st->column_int64(2) != 0) doomed.emplace_back(last, st->checked_text(1));
  }
  budget -= rows;
  return budget > 0 ? stop : last;
}

}  // namespace

SweepPass remove_superseded_reinforcements(Connection& conn) {
  int64_t cursor = 0, seen = 0;
  {
    CachedStatement st = cached_statement(conn, "SELECT cursor, seen FROM oplog_sweep WHERE id = 0");
    if (st->step()) {
      cursor = st->checked_int64(0);
      seen = st->checked_int64(1);
    }
  }
  int64_t newest = 0;
  {
    CachedStatement st = cached_statement(conn, "SELECT COALESCE(MAX(rowid), 0) FROM oplog");
    st->step();
    newest = st->checked_int64(0);
  }
  SweepPass pass;
  const int64_t end = newest - kLagRows;
  if (end <= 0) return pass;
  // Rows are counted, not rowids (removed rows leave gaps): the window holds
  // kGrowthFactor times the rows added since the last pass, from the cursor
  // to the end and then on from the start. A log that shrank (rows deleted
  // by hand) counts as not grown.
  int64_t budget = std::clamp(kGrowthFactor * (newest - seen), kMinWindow, kMaxWindow);
  if (cursor >= end) cursor = 0;
  pass.after = cursor;
  std::vector<std::pair<int64_t, std::string>> doomed;
  pass.last = find_superseded(conn, cursor, end, budget, doomed);
  if (budget > 0 && cursor > 0) pass.last = find_superseded(conn, 0, cursor, budget, doomed);

  std::map<int64_t, Span> spans;
  {
    CachedStatement del = cached_statement(conn, "DELETE FROM oplog WHERE rowid = ?1");
    for (const auto& [rowid, op_id] : doomed) {
      del->reset();
      del->bind(1, rowid);
      del->run();
      Span& s = spans[rowid / kSpanRows];
      if (s.entries == 0 || rowid < s.first_rowid) s.first_rowid = rowid;
      if (s.entries == 0 || op_id < s.least_op_id) s.least_op_id = op_id;
      if (s.entries == 0 || op_id > s.greatest_op_id) s.greatest_op_id = op_id;
      ++s.entries;
    }
  }
  if (!spans.empty()) {
    CachedStatement up = cached_statement(
        conn,
        "INSERT INTO oplog_removed (span, first_rowid, least_op_id, greatest_op_id, entries) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (span) DO UPDATE SET first_rowid = "
        "MIN(first_rowid, excluded.first_rowid), least_op_id = MIN(least_op_id, "
        "excluded.least_op_id), greatest_op_id = MAX(greatest_op_id, excluded.greatest_op_id), "
        "entries = entries + excluded.entries");
    for (const auto& [span, s] : spans) {
      up->reset();
      up->bind_all(span, s.first_rowid, s.least_op_id, s.greatest_op_id, s.entries);
      up->run();
    }
  }
  CachedStatement save = cached_statement(
      conn,
      "INSERT INTO oplog_sweep (id, cursor, seen) VALUES (0, ?1, ?2) ON CONFLICT (id) DO UPDATE "
      "SET cursor = excluded.cursor, seen = excluded.seen");
  save->bind_all(pass.last, newest);
  save->run();
  pass.removed = doomed.size();
  return pass;
}

std::optional<int64_t> resume_before_removed(Connection& conn, std::string_view op_id) {
  CachedStatement st = cached_statement(
      conn,
      "SELECT MIN(first_rowid) FROM oplog_removed WHERE least_op_id <= ?1 AND greatest_op_id >= "
      "?1");
  st->bind(1, op_id);
  if (!st->step() || st->is_null(0)) return std::nullopt;
  return st->checked_int64(0) - 1;
}

int64_t removed_entry_count(Connection& conn) {
  CachedStatement st = cached_statement(conn, "SELECT COALESCE(SUM(entries), 0) FROM oplog_removed");
  st->step();
  return st->checked_int64(0);
}

bool held_reinforcement_stands_for(Connection& conn, std::string_view op_type,
                                   const std::optional<std::string>& target_rid,
                                   std::span<const uint8_t> hlc) {
  if (op_type != "reinforce" || !target_rid) return false;
  CachedStatement st = cached_statement(
      conn,
      "SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type = 'reinforce' AND hlc >= ?2 LIMIT 1");
  st->bind(1, *target_rid);
  st->bind(2, hlc);
  return st->step();
}

}  // namespace vexlordb::oplog_retention
