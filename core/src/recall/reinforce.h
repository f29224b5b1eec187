// Reinforcement: a recalled memory is accessed, and a memory accessed often
// is kept longer.
//
// A reinforcement stretches the memory's half-life by 1.2 up to a ceiling of
// 365 days, stamps its last access and counts the access, then appends a
// local-only "reinforce" entry. It runs in two steps: reinforce() writes
// the row and the entry inside the caller's write transaction;
// publish_reinforcement() brings the scoring cache in step once that
// transaction has committed, while the caller still holds the writer, so
// no other write runs in between and the cache is never ahead of the
// database.
//
// Rules (a memory's retention only ever grows here):
//   - a half-life is never shortened: one at or above the ceiling, or not
//     positive, is kept as it is;
//   - only memories the scoring cache holds are reinforced; a memory it does
//     not hold (tombstoned, or a rid with no local row, such as a pack hit)
//     is left alone and gets no entry.

#ifndef VEXLORDB_RECALL_REINFORCE_H_
#define VEXLORDB_RECALL_REINFORCE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

inline constexpr double kReinforceGrowth = 1.2;
inline constexpr double kHalfLifeCeilingSecs = 31'536'000.0;  // 365 days

// The half-life after one reinforcement of a memory whose half-life is
// `half_life`: grown by 1.2 up to the ceiling, never shortened.
double reinforced_half_life(double half_life);

// What one reinforcement stored in the memory's row.
struct Reinforcement {
  std::string rid;
  double half_life = 0;
  double last_access = 0;
  int64_t access_count = 0;
};

// Reinforces the memory `rid` at time `now` on `conn`, inside the caller's
// write transaction: its row and its local "reinforce" entry. None when
// nothing was written (the rid is not in the scoring cache, or no local
// row has it). Takes the scoring cache's read lock briefly (the caller holds
// the writer connection, which ranks before it). Throws Database.
std::optional<Reinforcement> reinforce(VexlorDB& db, Connection& conn, std::string_view rid,
                                       double now);

// Copies committed reinforcements into the scoring cache, under its write
// lock; a rid the cache no longer holds is skipped (never re-inserted).
void publish_reinforcement(VexlorDB& db, std::span<const Reinforcement> done);

// The two halves of a reinforcement whose write is queued: reinforce_cached()
// applies it to the scoring cache at once (half-life grown from the cached
// one, last access `now`, one more access), for each of `rids` in one take
// of the cache's write lock, and returns each one's half-life, or none when
// the cache does not hold the rid; write_reinforcement() later writes the
// row and the entry with that half-life, inside the caller's write
// transaction on `conn`. False when no row has the rid. Throws Database.
std::vector<std::optional<double>> reinforce_cached(VexlorDB& db,
                                                    std::span<const std::string* const> rids,
                                                    double now);
bool write_reinforcement(VexlorDB& db, Connection& conn, std::string_view rid, double half_life,
                         double now);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_REINFORCE_H_
