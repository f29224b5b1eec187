// Propositions: the canonical identity of one statement (source entity,
// relation type, destination entity) inside one namespace. Every claim about
// that statement carries its proposition_id, and the warrant states
// (contest_state.h, mobility.h) are kept per proposition.

#ifndef VEXLORDB_CLAIMS_PROPOSITIONS_H_
#define VEXLORDB_CLAIMS_PROPOSITIONS_H_

#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::claims {

// Returns the proposition_id of (src, rel_type, dst, namespace_), creating
// the proposition with `created_at` (seconds since the Unix epoch) when the
// key is new. Keys compare byte-wise (no case folding). Runs on the open
// writer connection inside the caller's transaction or savepoint; writes no
// op-log entry. When another connection inserts the same key first, the
// stored id is returned. Throws Database when the insert or the re-read
// fails.
std::string ensure_proposition(Connection& conn, std::string_view src, std::string_view rel_type,
                               std::string_view dst, std::string_view namespace_,
                               double created_at);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_PROPOSITIONS_H_
