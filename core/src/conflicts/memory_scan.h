// The memory conflict scan: three detectors over the whole store, each
// recording new contradictions as open conflicts.
//
//  1. Relations: the values of a relation made by relate() that holds one
//     value, each against the one recorded just before it
//     (scan_relation_conflicts, relation_scan.h).
//  2. Entity-shared contradictions: two active memories linked to one
//     entity that is evidence of one subject (SubjectEvidence: not
//     value-like, not a hub) whose embeddings are similar (above 0.5 on the
//     reference scale of similarity_scale; no upper bound), and which the
//     pair judgement finds to contradict each other:
//       - one denies what the other states (kOpposite) or states another
//         value (kChangedValue): the kind and label of
//         classify_entity_substitution when it finds a substitution, else
//         minor with the judgement's label; the newer memory is memory_a;
//       - the newer states a change of what the older says (kChangeOfFact):
//         temporal at priority "medium", the newer memory memory_a, so the
//         burn-down settles the pair keeping it.
//     A pair that says the same thing, two things or something else is
//     never filed.
//  3. Concurrent consolidation: two consolidations that consumed the same
//     source memory.
// No conflict names one memory on both sides.
//
// Candidates are read on a reader connection; each finding is then tested
// and recorded in a write transaction of its own (conflict_exists and the
// insert together), so concurrent scans never record one pair twice. Must
// not be called while the caller holds the writer.

#ifndef VEXLORDB_CONFLICTS_MEMORY_SCAN_H_
#define VEXLORDB_CONFLICTS_MEMORY_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "conflicts/conflict_store.h"
#include "conflicts/pair_judgement.h"

namespace vexlordb {

class VexlorDB;

namespace conflicts {

// A pair the scan found to contradict (PairVerdict::contradicts) with no
// subject shared (no entity linked to both, not one speaker's first
// person): nothing is filed; the think cycle raises a trigger for it.
struct UnfiledContradiction {
  std::string newer_rid, older_rid;
  std::string newer_text, older_text;
  double similarity = 0;  // reference scale
  PairVerdict verdict;
};

// The limit bounds the entity detector only: it reads
// clamp(10 × limit, 50, 200) (entity, memory) link rows, newest first, and
// starts no further entity group once `limit` conflicts were found (a group
// once started is finished). Returns the conflicts created, in creation
// order. Throws Database (a failed candidate read creates nothing),
// Encryption, Serialization.
std::vector<Conflict> scan_conflicts_limited(VexlorDB& db, uint64_t limit,
                                             std::vector<UnfiledContradiction>* unfiled = nullptr);
// The same with limit 50.
std::vector<Conflict> scan_conflicts(VexlorDB& db);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_MEMORY_SCAN_H_
