// The claim conflict scan: contradictions among the knowledge graph's
// claims, under the per-relation rules of `relation_policies`.
//
//  1. Distinct objects: the live, positive, asserted or reported claims of
//     one subject and relation in one namespace name several objects, the
//     relation holds one value at a time (holds_one_value, asked for that
//     namespace) and the subject is a name, not a value
//     (is_value_like_entity: extraction hangs relations on a date or an
//     amount that two memories merely mention; the empty name is none
//     either). Each object is taken as its first claim (the earliest
//     creation time, with that claim's validity window), and the objects
//     are paired in the order they were recorded (ties by text), each with
//     the one just before it: n objects give at most n - 1 conflicts, and
//     the newest object is always set against its predecessor, whatever
//     older pairs were filed or settled. A pair is left alone when its
//     objects are aliases of one entity, its two claims come from one
//     memory, or a conflict already joins the two values under any name of
//     their sides (value_pair_conflict_exists). Two dated claims whose
//     windows do not overlap (touching counts as apart) are a succession:
//     the earlier one, if still open, is closed at the later one's start.
//     Priority: "high" for overlapping windows; for an undated pair the
//     policy's missing_time_severity when it requires dates, else
//     "medium". The pair's objects are named in text order.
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
// the subject whose newest claim is newest first, and its newest pair
// first); polarity pairs are looked at only while fewer than `limit`
// were found. Returns them in creation order, priorities as stored. Throws
// Database, Encryption, Serialization.
std::vector<Conflict> scan_claim_conflicts(VexlorDB& db, uint64_t limit);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_CLAIM_SCAN_H_
