// The scoring cache: the columns recall scores with, for every record that
// is not tombstoned, keyed by rid. Loaded whole at open and kept in step by
// the writers after their change has committed, so a reader may see it one
// write behind the database, never ahead.

#ifndef VEXLORDB_ENGINE_SCORING_CACHE_H_
#define VEXLORDB_ENGINE_SCORING_CACHE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/lock_rank.h"
#include "base/sqlite.h"

namespace vexlordb {

struct ScoringRow {
  double created_at = 0;
  double importance = 0;
  double half_life = 0;
  double last_access = 0;
  double valence = 0;
  std::string consolidation_status;
  std::string memory_type;
  std::string namespace_;
  int64_t access_count = 0;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
};

using ScoringMap = std::unordered_map<std::string, ScoringRow>;

// Every non-tombstoned row of `memories` on `conn`. Throws Database for a
// value of the wrong storage class in any column (a NULL or a number where
// text belongs, text or a fraction in access_count, text in a real column).
ScoringMap load_scoring_cache(Connection& conn);

// The scoring columns of the row `rid` of `memories`, whatever its status;
// none when there is no such row. Throws Database as load_scoring_cache.
std::optional<ScoringRow> load_scoring_row(Connection& conn, std::string_view rid);

// The map behind its reader-writer lock. Readers hold the read lock for as
// long as they use rows (with_read); writers hold the write lock only for
// the map operation.
class ScoringCache {
 public:
  explicit ScoringCache(ScoringMap rows = {}) : rows_(std::move(rows)) {}

  void insert(std::string rid, ScoringRow row);
  void remove(const std::string& rid);
  size_t size() const;

  template <typename Fn>
  auto with_read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(rows_));
  }
  template <typename Fn>
  auto with_write(Fn&& fn) {
    std::unique_lock lock(mu_);
    return fn(rows_);
  }

 private:
  mutable RankedSharedMutex mu_{LockRank::kScoringCache};
  ScoringMap rows_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SCORING_CACHE_H_
