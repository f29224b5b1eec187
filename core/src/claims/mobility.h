// Write-tier mobility state of a proposition in one regime.
//
// A mobility state has thirteen numeric components; the write tier fills the
// four it can compute from the proposition's own live claims (support_mass,
// attack_mass, modality_consilience, self_gen_local) and leaves the other
// nine absent (NULL). Each recompute that finds a change inserts a new
// snapshot row, so mobility_state keeps the history; the latest snapshot is
// the one with the greatest snapshot_ts.

#ifndef VEXLORDB_CLAIMS_MOBILITY_H_
#define VEXLORDB_CLAIMS_MOBILITY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "claims/evidence.h"

namespace vexlordb::claims {

inline constexpr int32_t kMobilityFormulaVersion = 1;

struct MobilityState {
  std::string proposition_id;
  std::string regime;
  double snapshot_ts = 0.0;  // seconds since the Unix epoch, with fraction
  std::optional<double> support_mass;
  std::optional<double> attack_mass;
  std::optional<double> source_diversity;
  std::optional<double> effective_independence;
  std::optional<double> temporal_coherence;
  std::optional<double> transportability;
  std::optional<double> mutability;
  std::optional<double> load_bearingness;
  std::optional<double> modality_consilience;
  std::optional<double> self_gen_local;
  std::optional<double> self_gen_ancestral;
  std::optional<double> contamination_risk;
  std::optional<double> novelty_isolation;
  std::vector<std::string> tier_write_components;
  std::vector<std::string> tier_read_components;
  std::vector<std::string> tier_bg_components;
  int32_t formula_version = kMobilityFormulaVersion;
  std::string content_hash;  // 64 lowercase hex digits
  int64_t live_claim_count = 0;
  std::string state_status;  // "fresh" when written here
  int64_t computed_at = 0;   // whole seconds since the Unix epoch
};

// BLAKE3 (hex) of the canonical encoding of the write-tier inputs of
// `claims`, which must be ordered by claim_id as fetch_live_claims returns
// them. Namespace, source memory and validity bounds are not inputs.
std::string mobility_content_hash(std::span<const ClaimRow> claims);

// The latest snapshot of (proposition_id, regime), or none. A stored
// component list that is not a JSON array of strings reads as empty; a NULL
// or mistyped required column throws Database.
std::optional<MobilityState> read_latest_mobility_state(Connection& conn,
                                                        std::string_view proposition_id,
                                                        std::string_view regime);

// Inserts `state` as a snapshot (a snapshot with the same key is replaced).
// Throws Database, or Serialization when a component list cannot be written
// as JSON.
void upsert_mobility_state(Connection& conn, const MobilityState& state);

// Recomputes the write-tier components of (proposition_id, regime) and
// inserts a snapshot; returns the latest snapshot untouched when the write
// tier's inputs did not change. Runs on the writer connection inside the
// caller's transaction or savepoint; writes nothing when it fails.
MobilityState compute_write_tier_mobility(Connection& conn, std::string_view proposition_id,
                                          std::string_view regime);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_MOBILITY_H_
