#include "engine/scoring_cache.h"

#include "base/strings.h"

namespace vexlordb {

namespace {

// The columns read_scoring_row reads, in ScoringRow field order.
constexpr std::string_view kScoringColumns =
    "created_at, importance, half_life, last_access, valence, consolidation_status, type, "
    "namespace, access_count, certainty, domain, source, emotional_state";

// The scoring columns of the current row of `st`, starting at column
// `first`, in ScoringRow field order.
ScoringRow read_scoring_row(const Statement& st, int first) {
  ScoringRow row;
  row.created_at = st.checked_double(first);
  row.importance = st.checked_double(first + 1);
  row.half_life = st.checked_double(first + 2);
  row.last_access = st.checked_double(first + 3);
  row.valence = st.checked_double(first + 4);
  row.consolidation_status = st.checked_text(first + 5);
  row.memory_type = st.checked_text(first + 6);
  row.namespace_ = st.checked_text(first + 7);
  row.access_count = st.checked_int64(first + 8);
  row.certainty = st.checked_double(first + 9);
  row.domain = st.checked_text(first + 10);
  row.source = st.checked_text(first + 11);
  row.emotional_state = st.checked_opt_text(first + 12);
  return row;
}

}  // namespace

ScoringMap load_scoring_cache(Connection& conn) {
  Statement st = conn.prepare(str_cat("SELECT rid, ", kScoringColumns,
                                      " FROM memories WHERE consolidation_status != 'tombstoned'"));
  ScoringMap rows;
  while (st.step()) rows.insert_or_assign(st.checked_text(0), read_scoring_row(st, 1));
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
