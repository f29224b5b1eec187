// The move-type and inference-basis registries.
//
// move_type_registry names the kinds of reasoning moves that can be recorded
// against claims; inference_basis_registry names the grounds on which a move
// can be inferred after the fact. seed_registries_inner() fills both with the
// built-in vocabulary on every open. Each insert ignores an existing key, so
// a reopen never changes a registry row: a status, description, horizon or
// introduced_at written earlier is kept.

#ifndef VEXLORDB_CLAIMS_MOVES_H_
#define VEXLORDB_CLAIMS_MOVES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb::moves {

struct MoveTypeSeed {
  std::string_view move_type;
  std::string_view description;
  // How long after a move its outcome is expected to be judged; none for
  // moves without such a horizon.
  std::optional<int64_t> default_expected_evaluation_horizon_ms;
};

struct InferenceBasisSeed {
  std::string_view basis_type;
  std::string_view description;
};

// The built-in registry rows, in insertion order.
extern const std::array<MoveTypeSeed, 13> kMoveTypes;
extern const std::array<InferenceBasisSeed, 5> kInferenceBases;

// Inserts every missing built-in row with status "active"; the move types
// get introduced_at = now (seconds), read once per call. Runs on the writer
// connection the caller holds, statement by statement without a
// transaction: the first failing insert throws Database and the rows
// inserted before it stay.
void seed_registries_inner(Connection& conn);

}  // namespace vexlordb::moves

#endif  // VEXLORDB_CLAIMS_MOVES_H_
