// Contest state of a proposition in one regime: how its support and attack
// claims stand (independence-weighted mass, effective independence, distinct
// sources), five conflict diagnostics over support/attack pairs and a bit set
// of heuristic flags. One row of contest_state per (proposition_id, regime),
// replaced in place by every recompute that finds a change.
//
// A recompute is skipped when the stored row is fresh, of the current
// derivation and carries the content hash of the same live claims. The hash
// covers every claim field the state depends on, self_generated included
// (it drives the independence weights).

#ifndef VEXLORDB_CLAIMS_CONTEST_STATE_H_
#define VEXLORDB_CLAIMS_CONTEST_STATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.h"
#include "claims/evidence.h"

namespace vexlordb::claims {

// Bits of ContestState::heuristic_flags.
inline constexpr int64_t kDuplicationRisk = 1;                // mass > 2, independence < 2
inline constexpr int64_t kSameSourceConflict = 2;             // same lineage, both polarities
inline constexpr int64_t kReferentHeterogeneityPresent = 4;   // claims in 2+ namespaces
inline constexpr int64_t kSameArtifactExtractorConflict = 8;  // same memory, other extractor
inline constexpr int64_t kPresentTenseConflict = 16;          // validity intervals overlap

inline constexpr int32_t kContestDerivationVersion = 1;

struct ContestState {
  std::string proposition_id;
  std::string regime;
  double support_mass = 0.0;
  double attack_mass = 0.0;
  double support_effective_independence = 0.0;  // sum of omega over the support claims
  double attack_effective_independence = 0.0;
  int64_t support_distinct_source_count = 0;
  int64_t attack_distinct_source_count = 0;
  int64_t same_source_opposite_polarity_count = 0;
  int64_t same_artifact_extractor_polarity_conflict_count = 0;
  int64_t temporal_overlap_conflict_count = 0;
  int64_t temporal_separable_opposition_count = 0;
  int64_t referent_schema_heterogeneity_count = 0;
  int64_t heuristic_flags = 0;
  int32_t derivation_version = kContestDerivationVersion;
  std::string content_hash;  // 64 lowercase hex digits
  int64_t live_claim_count = 0;
  std::string state_status;  // "fresh" when written here
  int64_t computed_at = 0;   // whole seconds since the Unix epoch
};

// BLAKE3 (hex) of the canonical encoding of `claims`, which must be ordered
// by claim_id as fetch_live_claims returns them.
std::string contest_content_hash(std::span<const ClaimRow> claims);

// The stored state of (proposition_id, regime), or none. Throws Database.
std::optional<ContestState> read_contest_state(Connection& conn, std::string_view proposition_id,
                                               std::string_view regime);

// Recomputes and stores the contest state of (proposition_id, regime) and
// returns it; returns the stored state untouched when nothing it depends on
// changed. When the recompute newly raises kSameSourceConflict or
// kSameArtifactExtractorConflict, files the adversarial candidates of the
// proposition (adversarial.h), once per raised flag. Runs on the writer
// connection inside the caller's transaction or savepoint, without one of
// its own: a failure before the upsert leaves the stored row unchanged, a
// failed filing leaves the new row written. Throws Database.
ContestState compute_contest_state(Connection& conn, std::string_view proposition_id,
                                   std::string_view regime);

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_CONTEST_STATE_H_
