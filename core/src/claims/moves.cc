/*
 * Holds the built-in move types and inference bases and writes them into their registry tables. A
 * static object registers the seeding function as a seed step, so nothing here calls it directly.
 * Seeding can be repeated on a database that already has the rows, because conflicting inserts are
 * ignored.
 */
#include "claims/moves.h"

#include "base/time.h"
#include "engine/subsystems.h"

namespace vexlordb::moves {

// The third field is a horizon in milliseconds: 60000 is one minute, 604800000 seven days. The 30
// days of hypothesis_generation, 2592000000, exceed a signed 32-bit integer. A nullopt means the
// type has no default horizon. The array size is explicit, so it must change with the entries: too
// large a size would add blank entries that get seeded too.
constinit const std::array<MoveTypeSeed, 13> kMoveTypes = {{
    {"analogy", "Cross-domain pattern transfer from known claims to a target", 60000},
    {"decomposition", "Split a claim into case-wise sub-claims", 30000},
    {"aggregate_back",
     "Recombine case-wise sub-claims into an aggregate (dual of decomposition)", 30000},
    {"negate_and_test",
     "Generate the negation of a claim and actively seek disconfirming evidence", 300000},
    {"source_audit",
     "Inspect and reweight claims from a shared source (requires \u03c8_ancestral < 1.0)",
     900000},
    {"ladder_up", "Abstract a specific claim to a more general proposition", 60000},
    {"contradiction_triage", "Structured evaluation of a \u0393(c) contest signature", 120000},
    {"source_downgrade", "Reduce the weight of claims from a specific source", std::nullopt},
    {"source_upgrade", "Increase the weight of claims from a specific source", std::nullopt},
    {"regime_transfer", "Transport a claim/mobility state across regimes", 300000},
    {"compression", "Consolidate a source span into a compressed artifact", 604800000},
    {"hypothesis_generation",
     "Escrow a candidate explanation (stress-residual minimization)", 2592000000},
    {"quarantine", "Flag a claim-neighborhood for isolation from downstream reasoning",
     std::nullopt},
}};

// The size follows the same rule as kMoveTypes.
constinit const std::array<InferenceBasisSeed, 5> kInferenceBases = {{
    {"structural_pattern_match",
     "Output claims match the structural signature of a known move type"},
    {"temporal_correlation",
     "Time-proximity between a trigger and observed effects suggests a move"},
    {"source_lineage_inference", "Source lineage patterns imply a move was applied"},
    {"operator_signature_match",
     "Operator-specific side effects (e.g. compression artifact shape) were observed"},
    {"human_annotation", "A curator declared the move retrospectively"},
}};

// An existing row is left as it is, so editing a description or horizon above does not update
// databases already seeded with that name.
void seed_registries_inner(Connection& conn) {
  // Read once, so all move types added in one pass share the same time.
  const double introduced_at = now_secs();

  Statement insert_move = conn.prepare(
      "INSERT OR IGNORE INTO move_type_registry (move_type, status, description, "
      "introduced_at, default_expected_evaluation_horizon_ms) VALUES (?1, 'active', ?2, ?3, "
      "?4)");
  for (const MoveTypeSeed& move : kMoveTypes) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert_move.reset();
    insert_move.bind_all(move.move_type, move.description, introduced_at,
                         move.default_expected_evaluation_horizon_ms);
    insert_move.run();
  }

  Statement insert_basis = conn.prepare(
      "INSERT OR IGNORE INTO inference_basis_registry (basis_type, description, status) "
      "VALUES (?1, ?2, 'active')");
  for (const InferenceBasisSeed& basis : kInferenceBases) {
    insert_basis.reset();
    insert_basis.bind_all(basis.basis_type, basis.description);
    insert_basis.run();
  }
}

}  // namespace vexlordb::moves

namespace vexlordb::moves {
namespace {

// Registration happens in this object's constructor during static initialisation, before the
// seeding itself runs; the constinit tables need no such step and are ready from the start.
const subsystems::RegisterSeedStep kSeedRegistries({
    .order = 20, .name = "move and inference registries", .write = &seed_registries_inner});

}  // namespace
}  // namespace vexlordb::moves
