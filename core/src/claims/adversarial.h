// Adversarial move filing.
//
// When a proposition newly raises a grounded conflict (contest_state.h),
// every move that produced one of its claims (move_output_edge) becomes
// suspect: one adversarial instance, status 'candidate', discovered via
// 'contradiction', is filed per such move for later confirmation or
// rejection. A move gets at most one instance discovered via
// 'contradiction', whatever its status and whichever proposition filed it.

#ifndef VEXLORDB_CLAIMS_ADVERSARIAL_H_
#define VEXLORDB_CLAIMS_ADVERSARIAL_H_

#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::claims {

// Files the missing instances for the moves whose outputs include a claim of
// `proposition_id` (any regime, tombstoned or not). Runs on the writer
// connection inside the caller's transaction or savepoint. Reading the
// moves fails with Database before anything is written; a failing insert
// stops the filing with Database, and instances filed before it stay (the
// caller's rollback removes them).
void file_adversarial_candidates(Connection& conn, std::string_view proposition_id);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_ADVERSARIAL_H_
