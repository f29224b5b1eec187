// The live ranking weights: one row of `learned_weights`, read by every
// recall, written by the learning runs. Their JSON form is
// LearnedWeights::to_json / from_json (base/types.h).

#ifndef VEXLORDB_RECALL_LEARNED_WEIGHTS_H_
#define VEXLORDB_RECALL_LEARNED_WEIGHTS_H_

#include <string>
#include <string_view>

#include "base/recall_types.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// The live row read on `conn`; the defaults when the row is missing.
// Throws Database for any other failure (a column that is not a number).
LearnedWeights load_learned_weights(Connection& conn);

// The live row as committed, read on a read connection.
LearnedWeights load_learned_weights(VexlorDB& db);

// The live row as a recall ranks with it: read again only after a commit on
// the writer (which may have changed it), otherwise the copy read last.
// Throws as load_learned_weights.
LearnedWeights current_learned_weights(VexlorDB& db);

// Updates the live row (not feedback_count) and stamps updated_at; a
// missing row changes nothing. Throws Database. Runs in its own write
// transaction; the overload on `conn` runs inside the caller's.
void save_learned_weights(VexlorDB& db, const LearnedWeights& weights);
void save_learned_weights(Connection& conn, const LearnedWeights& weights);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_LEARNED_WEIGHTS_H_
