// The claim conflict scan: contradictions among the knowledge graph's
// claims, under the per-relation rules of `relation_policies`.
//
//  1. Distinct objects: two live, positive, asserted or reported claims of
//     one subject and relation in one namespace with different objects,
//     when the relation holds one value at a time (its policy says so with
//     overlap_allowed 0, or, with no policy, it is an identity fact or a
//     preference: classify_conflict) and the subject is evidence of one
//     subject (SubjectEvidence: no value-like name, no hub), unless the
//     objects are aliases of one entity, the two claims come from one
//     memory, a conflict already joins the two values under any name of
//     their sides (value_pair_conflict_exists), or an open conflict is
//     about the subject's values of the relation already (a subject with
//     n values has n(n-1)/2 pairs that all say its one value is in
//     dispute: the next is filed once that one is settled). Two dated claims whose windows do not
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
