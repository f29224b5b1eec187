// Helpers shared by the pattern miners: the active memories as the scoring
// cache holds them, number rendering for descriptions and contexts, and the
// confidence order of their results.

#ifndef VEXLORDB_COGNITION_PATTERN_SUPPORT_H_
#define VEXLORDB_COGNITION_PATTERN_SUPPORT_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cognition/patterns.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

// The scoring columns of the active memories, copied out of the scoring
// cache in one hold of its read lock. The cache follows every committed
// write, so this is the store as of a moment ago, read without touching
// SQLite: the miners that need only these columns do not scan the memories
// table. The copy is compact (record ids in one buffer, domains interned)
// so that the lock, which writers take after their commits, is held for as
// short a time as possible.
class ActiveSnapshot {
 public:
  struct Row {
    double created_at = 0;
    double importance = 0;
    double valence = 0;
    uint32_t rid_at = 0;
    uint32_t rid_size = 0;
    uint32_t domain = 0;  // index into domains()
    bool episodic = false;
  };

  // The active memories for which keep(const ScoringRow&) holds, in no
  // particular order.
  template <class Keep>
  static ActiveSnapshot take(VexlorDB& db, Keep&& keep) {
    ActiveSnapshot snap;
    db.scoring_cache().with_read([&](const ScoringMap& map) {
      snap.rows_.reserve(map.size());
      snap.rids_.reserve(map.size() * 36);
      for (const auto& [rid, row] : map) {
        if (row.consolidation_status != "active" || !keep(row)) continue;
        Row r;
        r.created_at = row.created_at;
        r.importance = row.importance;
        r.valence = row.valence;
        r.rid_at = static_cast<uint32_t>(snap.rids_.size());
        r.rid_size = static_cast<uint32_t>(rid.size());
        r.domain = snap.intern(row.domain);
        r.episodic = row.memory_type == "episodic";
        snap.rids_.append(rid);
        snap.rows_.push_back(r);
      }
    });
    return snap;
  }

  const std::vector<Row>& rows() const { return rows_; }
  std::vector<Row>& rows() { return rows_; }
  std::string_view rid(const Row& r) const { return {rids_.data() + r.rid_at, r.rid_size}; }
  const std::string& domain(const Row& r) const { return domains_[r.domain]; }
  // The distinct domains, by index.
  const std::vector<std::string>& domains() const { return domains_; }

  // Oldest first, then by rid: a stable order for rows of the cache.
  bool older(const Row& a, const Row& b) const {
    if (const auto c = std::strong_order(a.created_at, b.created_at); c != 0) return c < 0;
    return rid(a) < rid(b);
  }

 private:
  uint32_t intern(const std::string& domain) {
    for (uint32_t i = 0; i < domains_.size(); ++i) {
      if (domains_[i] == domain) return i;
    }
    domains_.push_back(domain);
    return static_cast<uint32_t>(domains_.size() - 1);
  }

  std::vector<Row> rows_;
  std::string rids_;
  std::vector<std::string> domains_;
};

// Measures how long a cognition step keeps the writer: declared right after
// the step's WriteScope, it times the transaction and the in-memory updates
// that follow its commit, and keeps the longest such time of the process
// (for the benchmarks; two clock reads per transaction).
class WriterHold {
 public:
  WriterHold() : start_(std::chrono::steady_clock::now()) {}
  ~WriterHold() {
    const auto held = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start_)
                                                .count());
    uint64_t seen = longest().load(std::memory_order_relaxed);
    while (held > seen && !longest().compare_exchange_weak(seen, held)) {
    }
  }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  // The longest hold since the last call (which resets it), in nanoseconds.
  static uint64_t take_longest_ns() { return longest().exchange(0); }

 private:
  static std::atomic<uint64_t>& longest() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  std::chrono::steady_clock::time_point start_;
};

// `value` with exactly `decimals` places ("NaN", "inf" and "-inf" for the
// non-finite values).
inline std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A JSON number, or null for a value that is not finite.
inline nlohmann::json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Highest confidence first (IEEE total order); equal confidences keep their
// order.
inline void sort_by_confidence(std::vector<RawPattern>& patterns) {
  std::stable_sort(patterns.begin(), patterns.end(), [](const RawPattern& a, const RawPattern& b) {
    return std::strong_order(a.confidence, b.confidence) > 0;
  });
}

}  // namespace vexlordb::cognition

#endif  // VEXLORDB_COGNITION_PATTERN_SUPPORT_H_
