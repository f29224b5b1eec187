// Storage tiers: moving memories between the hot tier (plain embedding bytes,
// searched by vector) and the cold tier (a zstd frame of the embedding bytes,
// hidden from vector search), and evicting the least worth keeping.
//
// Stored forms (each sealed when the database is encrypted):
//   hot  = serialize_f32(vector)
//   cold = compress_embedding(vector)   (compressed first, then sealed)
// The vector survives archive and hydrate bit for bit.
//
// Every move is one transaction on the writer: the row's update and its
// operation-log entry ("archive" or "hydrate", payload {rid, updated_at})
// commit together. The delta index follows after the commit, while the
// writer is still held, so that the index changes of two moves of one rid
// happen in the order their transactions committed.

#ifndef VEXLORDB_MEMORIES_STORAGE_TIERS_H_
#define VEXLORDB_MEMORIES_STORAGE_TIERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

// How worth keeping in the hot tier a memory is at time `now`: an access
// term (0.5 at 20 accesses or more), a recency term (0.4 for a memory made
// now, falling off over a week) and a decay term (0.6 x importance, halving
// every half_life since the last access; 0 for a half_life of 0 or less).
struct KeepScoreInputs {
  double importance = 0;
  double half_life = 0;
  double last_access = 0;
  double created_at = 0;
  int64_t access_count = 0;
};
double keep_score(const KeepScoreInputs& row, double now);

// Moves the active hot memory `rid` to the cold tier and hides it from vector
// search. False when there is no active hot memory with that rid. Throws
// naming the memory when it is damaged (check_memory_intact), InvalidInput when the memory has no stored
// embedding (there is nothing to archive), and the storage, encryption and
// compression errors of reading and rewriting it; nothing is changed then.
bool archive(VexlorDB& db, std::string_view rid);

// Moves the cold memory `rid` (whatever its status) back to the hot tier.
// An active or consolidated memory is searchable again at once; a tombstoned
// one stays out of vector search. False when there is no cold memory with
// that rid. The vector is staged in the delta index before the row changes,
// so a refusal of the index (Backpressure when its list is full,
// InvalidInput for a vector of another dimension) leaves the memory cold and
// unchanged, as does every storage, encryption or decompression error; a
// damaged memory throws naming it (check_memory_intact).
bool hydrate(VexlorDB& db, std::string_view rid);

// Archives active hot memories, lowest keep score first, until at most
// `max_active` are left; returns the rids archived, in order. A memory that
// stopped being active and hot meanwhile, that has no stored embedding, or
// that is damaged (logged), is skipped and the list is shorter. The first
// other failure ends the call with its error; memories archived before it
// stay archived.
std::vector<std::string> evict(VexlorDB& db, uint64_t max_active);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_STORAGE_TIERS_H_
