#include "engine/scoring_cache.h"

#include "base/strings.h"

namespace vexlordb {

namespace {

std::string required_text(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) {
    throw VexlorDbError::Database(
        str_cat("Invalid column type ", st.column_type(col) == SQLITE_NULL ? "Null" : "non-text",
                " at index: ", col, ", name: ", st.column_name(col)));
  }
  return st.column_text(col);
}

int64_t required_integer(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) {
    throw VexlorDbError::Database(str_cat("Invalid column type at index: ", col,
                                          ", name: ", st.column_name(col)));
  }
  return st.column_int64(col);
}

std::optional<std::string> optional_text(const Statement& st, int col) {
  if (st.column_type(col) == SQLITE_NULL) return std::nullopt;
  return required_text(st, col);
}

double required_real(const Statement& st, int col) {
  int type = st.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    throw VexlorDbError::Database(str_cat("Invalid column type at index: ", col,
                                          ", name: ", st.column_name(col)));
  }
  return st.column_double(col);
}

// The columns read_scoring_row reads, in ScoringRow field order.
constexpr std::string_view kScoringColumns =
    "created_at, importance, half_life, last_access, valence, consolidation_status, type, "
    "namespace, access_count, certainty, domain, source, emotional_state";

// The scoring columns of the current row of `st`, starting at column
// `first`, in ScoringRow field order.
ScoringRow read_scoring_row(const Statement& st, int first) {
  ScoringRow row;
  row.created_at = required_real(st, first);
  row.importance = required_real(st, first + 1);
  row.half_life = required_real(st, first + 2);
  row.last_access = required_real(st, first + 3);
  row.valence = required_real(st, first + 4);
  row.consolidation_status = required_text(st, first + 5);
  row.memory_type = required_text(st, first + 6);
  row.namespace_ = required_text(st, first + 7);
  row.access_count = required_integer(st, first + 8);
  row.certainty = required_real(st, first + 9);
  row.domain = required_text(st, first + 10);
  row.source = required_text(st, first + 11);
  row.emotional_state = optional_text(st, first + 12);
  return row;
}

}  // namespace

ScoringMap load_scoring_cache(Connection& conn) {
  Statement st = conn.prepare(str_cat("SELECT rid, ", kScoringColumns,
                                      " FROM memories WHERE consolidation_status != 'tombstoned'"));
  ScoringMap rows;
  while (st.step()) rows.insert_or_assign(required_text(st, 0), read_scoring_row(st, 1));
  return rows;
}

std::optional<ScoringRow> load_scoring_row(Connection& conn, std::string_view rid) {
  static const std::string kSelect =
      str_cat("SELECT ", kScoringColumns, " FROM memories WHERE rid = ?1");
  Statement st = conn.prepare(kSelect);
  st.bind(1, rid);
  if (!st.step()) return std::nullopt;
  return read_scoring_row(st, 0);
}

void ScoringCache::insert(std::string rid, ScoringRow row) {
  std::unique_lock lock(mu_);
  rows_.insert_or_assign(std::move(rid), std::move(row));
}

void ScoringCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  rows_.erase(rid);
}

size_t ScoringCache::size() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

}  // namespace vexlordb
