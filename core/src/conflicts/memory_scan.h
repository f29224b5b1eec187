// The memory conflict scan: three detectors over the whole store, each
// recording new contradictions as open conflicts.
//
//  1. Relations: the values of a relation made by relate() that holds one
//     value, each against the one recorded just before it
//     (scan_relation_conflicts, relation_scan.h).
//  2. Pairs of memories: each memory written since the last scan (rowid
//     past the meta key "conflict_scan_frontier"; at most 128 a scan, the
//     oldest first; the first scan of a database takes its newest 128; a
//     memory still waiting for its entity links ends the batch, so links
//     are in place before it is paired; summaries are left out, their
//     sources were paired) is paired with its 10 nearest neighbours, the
//     10 memories most recently linked to each of its entities, and, where
//     the readings of memories are stored, the 10 newest memories stating
//     each of its statements (the same attribute of the same subject key).
//     A pair is judged (pair_judgement.h) when its similarity on the
//     reference scale of similarity_scale is above 0.5 (no upper bound),
//     above 0.25 when the two share a subject, and at any similarity when
//     their readings state one statement (an attribute of one subject; a
//     partner below both bounds only when the stored readings found it). It
//     is filed when the two are about one subject and the judgement finds
//     that one contradicts the other (PairVerdict::contradicts; below 0.5
//     a denial only when the readings found it). The subject: where the
//     readings decided, the subject of the statement (the judgement keeps
//     the speakers' own subjects of two speakers apart, and two speakers'
//     turns never share one); else an entity linked to both that is no
//     value, or in turns of a conversation ("Name: ...") only one
//     speaker's first person, or one speaker's first person
//     (subject_evidence.h). What is filed:
//       - a change or a correction (PairRelation::kChangeOfFact): temporal
//         at priority "medium", the newer memory memory_a, so the burn-down
//         settles the pair for it (auto_resolution.h);
//       - a denial, antonyms, or another value of a statement that holds
//         one (by the readings: a one-value attribute that does not change
//         by itself, such as a birthplace or an eye colour, and any health
//         fact): the kind and label of classify_entity_substitution when it
//         finds a substitution, else minor with the judgement's label; the
//         newer memory is memory_a. None of these is settled by the
//         burn-down (minor is never; the others are "high" or "critical").
//     A new memory files one conflict per statement it makes that an older
//     memory contradicts, with the newest such memory (a contradiction the
//     readings did not find counts as one statement, the text as a whole),
//     one per pair of memories, at most 8; only when it contradicts no
//     older memory, one with the newest memory after it. A close pair
//     (above 0.5) that contradicts with no subject shared, and not as two
//     speakers' first person or turns, files nothing and is handed back as
//     an UnfiledContradiction (think raises a potential_conflict trigger
//     for it). The scan's `limit` starts no further memory once that many
//     conflicts were found.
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

// Returns the conflicts created, in creation order. Throws Database (a
// failed candidate read creates nothing), Encryption, Serialization.
std::vector<Conflict> scan_conflicts_limited(VexlorDB& db, uint64_t limit,
                                             std::vector<UnfiledContradiction>* unfiled = nullptr);
// The explicit scan: first the entity extraction of what was recorded
// before the call (claims::catch_up_extraction, at most 256 entries), then
// scan_conflicts_limited with limit 50.
std::vector<Conflict> scan_conflicts(VexlorDB& db);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_MEMORY_SCAN_H_
