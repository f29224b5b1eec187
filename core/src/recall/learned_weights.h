// The ranking weights: the values recall scores with and learning adjusts,
// their JSON form, and the live row of `learned_weights` that holds them,
// read by every recall and written by the learning runs.

#ifndef VEXLORDB_RECALL_LEARNED_WEIGHTS_H_
#define VEXLORDB_RECALL_LEARNED_WEIGHTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vexlordb {

class Connection;
class VexlorDB;

// The ranking weights that recall uses and learning adjusts; the member
// initialisers are the values used when nothing is stored.
struct LearnedWeights {
  double w_sim = 0.5;
  double w_decay = 0.2;
  double w_recency = 0.3;
  double gate_tau = 0.25;
  double alpha_imp = 0.8;
  double keyword_boost = 0.31;
  int64_t generation = 0;

  // Compact JSON object with the seven keys in field order, each weight in
  // the shortest form that reads back to the same double (whole numbers keep
  // ".0"). Throws Serialization for a non-finite weight, which JSON cannot
  // carry and which would not read back.
  std::string to_json() const;

  // Reads the JSON object (members in any order, unknown members ignored,
  // each of the seven exactly once) or an array of the seven values in field
  // order. Only white space may follow. Throws Serialization otherwise,
  // including for a null or non-numeric weight and a non-integer generation.
  static LearnedWeights from_json(std::string_view text);

  friend bool operator==(const LearnedWeights&, const LearnedWeights&) = default;
};

namespace recall {

// The live row read on `conn`; the defaults when the row is missing or
// damaged (a value of the wrong storage class: logged). Throws Database
// when the statement fails.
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
