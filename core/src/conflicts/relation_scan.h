// The memory scan's relation detector: for each subject and relation made
// by relate() that holds one value (holds_one_value, asked for
// kRelateNamespace), every value against the value recorded just before it
// (relate_values' order), so n values give at most n - 1 conflicts and the
// newest value is always set against its predecessor. The sides are the
// targets of the values' "relate" entries and the kind classify_conflict's,
// named as a replicated relation names the pair (record_relate_conflict),
// so either way of finding it records the one conflict.
//
// Candidates are read on a reader connection; each is then tested and
// recorded in a write transaction of its own. Must not be called while the
// caller holds the writer.

#ifndef VEXLORDB_CONFLICTS_RELATION_SCAN_H_
#define VEXLORDB_CONFLICTS_RELATION_SCAN_H_

#include <vector>

#include "conflicts/conflict_store.h"

namespace vexlordb {

class VexlorDB;

namespace conflicts {

// Returns the conflicts created, in creation order. Throws Database
// (a failed candidate read creates nothing), Encryption, Serialization.
std::vector<Conflict> scan_relation_conflicts(VexlorDB& db);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_RELATION_SCAN_H_
