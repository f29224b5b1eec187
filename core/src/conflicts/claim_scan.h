// The claim conflict scan: contradictions among the knowledge graph's
// claims, under the per-relation rules of `relation_policies`.
//
//  1. Distinct objects: two live, positive, asserted or reported claims of
//     one subject and relation in one namespace with different objects,
//     unless the relation's policy allows several at once or the objects
//     are aliases of one entity. Two dated claims whose windows do not
//     overlap (touching counts as apart) are a succession: the earlier one,
//     if still open, is closed at the later one's start. Priority: "high"
//     for overlapping windows; for an undated pair the policy's
//     missing_time_severity when it requires dates, else "medium".
//  2. Polarity: one triple claimed both positively and negatively in one
//     namespace, both claims carrying their source memory; priority "high".
//
// Every conflict is of kind identity_fact; a claim without a source memory
// is named "claim:<src>:<rel_type>:<dst>". Each finding is tested, recorded
// and given its priority in one write transaction. Must not be called while
// the caller holds the writer.

#ifndef VEXLORDB_CONFLICTS_CLAIM_SCAN_H_
#define VEXLORDB_CONFLICTS_CLAIM_SCAN_H_

#include <cstdint>
#include <vector>

#include "conflicts/conflict_store.h"

namespace vexlordb {

class VexlorDB;

namespace conflicts {

// Creates at most `limit` conflicts (5 × limit candidate pairs are read,
// newest first); polarity pairs are looked at only while fewer than `limit`
// were found. Returns them in creation order, priorities as stored. Throws
// Database, Encryption, Serialization.
std::vector<Conflict> scan_claim_conflicts(VexlorDB& db, uint64_t limit);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_CLAIM_SCAN_H_
