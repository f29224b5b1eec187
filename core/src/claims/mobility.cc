/*
 * Computes the write-tier mobility state of a proposition from its live claims and stores it as a
 * time-keyed snapshot. A compute fetches the claims, hashes them and compares that hash with the
 * latest stored snapshot; only when they disagree does it derive the components and write a row.
 * The hash therefore has to cover whatever the components depend on, or a stale snapshot would be
 * returned. The reader and the writer both address columns by position, so their SQL lists, the
 * component array and the bind order must change together.
 */
#include "claims/mobility.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/statement_cache.h"
#include "base/time.h"
#include "engine/oplog_payload.h"

namespace vexlordb::claims {
namespace {

// Names this formula; differs from the contest hash's tag.
constexpr std::string_view kMobilityHashTag = "vexlordb.mobility_state.write_tier.v1";

// Signals beyond this many distinct modalities add no consilience.
constexpr double kModalityCount = 6.0;

}  // namespace

// Feeds a fixed prefix and then the claims in the order given, so the same claims in another order
// may hash differently. Changing the bytes fed here makes stored hashes stop matching, and the
// next compute of a proposition then writes a new snapshot.
std::string mobility_content_hash(std::span<const ClaimRow> claims) {
  ContentHasher h;
  h.bytes(kMobilityHashTag);
  // The version is part of the hash, so raising it changes the result even for identical claims.
  h.i32(kMobilityFormulaVersion);
  // The length is explicit because the literal starts with a NUL: built from the pointer alone,
  // the view would be empty. The 8 bytes are two NULs around the six letters.
  h.bytes(std::string_view("\0claims\0", 8));
  for (const ClaimRow& c : claims) {
    h.bytes(c.claim_id);
    h.bytes("|");
    h.i32(c.polarity);
    h.bytes("|");
    h.byte(c.self_generated ? 1 : 0);
    h.bytes("|");
    h.bytes(c.extractor);
    h.bytes("|");
    h.bytes(c.modality_signal);
    h.bytes("|");
    // Hashing whole thousandths hides tiny weight changes: 1.0 and 1.0004 both give 1000, while
    // 1.5 gives 1500.
    h.i64(to_thousandths(c.weight));
    h.bytes("|");
    h.lineage(c.source_lineage);
    // A zero byte closes each claim's fields, marking where the next claim starts.
    h.byte(0);
  }
  return h.finish_hex();
}

std::optional<MobilityState> read_latest_mobility_state(Connection& conn,
                                                        std::string_view proposition_id,
                                                        std::string_view regime) {
  CachedStatement st = cached_statement(conn,
      "SELECT proposition_id, regime, snapshot_ts, support_mass, attack_mass, source_diversity, "
      "effective_independence, temporal_coherence, transportability, mutability, "
      "load_bearingness, modality_consilience, self_gen_local, self_gen_ancestral, "
      "contamination_risk, novelty_isolation, tier_write_components, tier_read_components, "
      "tier_bg_components, formula_version, content_hash, live_claim_count, state_status, "
      "computed_at FROM mobility_state WHERE proposition_id = ?1 AND regime = ?2 "
      "ORDER BY snapshot_ts DESC LIMIT 1");
  st->bind_all(proposition_id, regime);
  if (!st->step()) return std::nullopt;
  MobilityState s;
  s.proposition_id = st->checked_text(0);
  s.regime = st->checked_text(1);
  s.snapshot_ts = st->checked_double(2);
  // These pointers follow the column order of the SELECT, from support_mass at column 3 to
  // novelty_isolation at column 15. Swapping two entries would still compile but load values into
  // the wrong components.
  std::optional<double>* components[] = {
      &s.support_mass,         &s.attack_mass,      &s.source_diversity,
      &s.effective_independence, &s.temporal_coherence, &s.transportability,
      &s.mutability,           &s.load_bearingness, &s.modality_consilience,
      &s.self_gen_local,       &s.self_gen_ancestral, &s.contamination_risk,
      &s.novelty_isolation};
  // A NULL column becomes an empty optional, which keeps a component that was not computed
  // distinct from one computed as 0.0.
  for (int i = 0; i < 13; ++i) *components[i] = st->checked_opt_double(3 + i);
  s.tier_write_components = string_list_or_empty(st->checked_text(16));
  s.tier_read_components = string_list_or_empty(st->checked_text(17));
  s.tier_bg_components = string_list_or_empty(st->checked_text(18));
  // The stored integer has 64 bits, so its range is checked before the cast, which would otherwise
  // silently change an oversized value.
  const int64_t version = st->checked_int64(19);
  if (version < std::numeric_limits<int32_t>::min() ||
      version > std::numeric_limits<int32_t>::max()) {
    throw VexlorDbError::Database("formula_version out of range for a 32-bit integer");
  }
  s.formula_version = static_cast<int32_t>(version);
  s.content_hash = st->checked_text(20);
  s.live_claim_count = st->checked_int64(21);
  s.state_status = st->checked_text(22);
  s.computed_at = st->checked_int64(23);
  return s;
}

// The lists are turned into JSON before the statement is touched, so a list that cannot be
// serialised throws with nothing written. On a key conflict the other 21 columns are all
// overwritten, including with NULL for absent components.
void upsert_mobility_state(Connection& conn, const MobilityState& s) {
  const std::string write_json = payload_text(nlohmann::json(s.tier_write_components));
  const std::string read_json = payload_text(nlohmann::json(s.tier_read_components));
  const std::string bg_json = payload_text(nlohmann::json(s.tier_bg_components));
  CachedStatement st = cached_statement(conn,
      "INSERT INTO mobility_state (proposition_id, regime, snapshot_ts, support_mass, "
      "attack_mass, source_diversity, effective_independence, temporal_coherence, "
      "transportability, mutability, load_bearingness, modality_consilience, self_gen_local, "
      "self_gen_ancestral, contamination_risk, novelty_isolation, tier_write_components, "
      "tier_read_components, tier_bg_components, formula_version, content_hash, "
      "live_claim_count, state_status, computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) "
      "ON CONFLICT(proposition_id, regime, snapshot_ts) DO UPDATE SET "
      "support_mass = excluded.support_mass, attack_mass = excluded.attack_mass, "
      "source_diversity = excluded.source_diversity, effective_independence = "
      "excluded.effective_independence, temporal_coherence = excluded.temporal_coherence, "
      "transportability = excluded.transportability, mutability = excluded.mutability, "
      "load_bearingness = excluded.load_bearingness, modality_consilience = "
      "excluded.modality_consilience, self_gen_local = excluded.self_gen_local, "
      "self_gen_ancestral = excluded.self_gen_ancestral, contamination_risk = "
      "excluded.contamination_risk, novelty_isolation = excluded.novelty_isolation, "
      "tier_write_components = excluded.tier_write_components, tier_read_components = "
      "excluded.tier_read_components, tier_bg_components = excluded.tier_bg_components, "
      "formula_version = excluded.formula_version, content_hash = excluded.content_hash, "
      "live_claim_count = excluded.live_claim_count, state_status = excluded.state_status, "
      "computed_at = excluded.computed_at");
  // Values are bound in the order of the INSERT's column list, ?1 to ?24; the three JSON texts
  // take ?17 to ?19.
  st->bind_all(s.proposition_id, s.regime, s.snapshot_ts, s.support_mass, s.attack_mass,
              s.source_diversity, s.effective_independence, s.temporal_coherence,
              s.transportability, s.mutability, s.load_bearingness, s.modality_consilience,
              s.self_gen_local, s.self_gen_ancestral, s.contamination_risk,
              s.novelty_isolation, write_json, read_json, bg_json, s.formula_version,
              s.content_hash, s.live_claim_count, s.state_status, s.computed_at);
  st->run();
}

MobilityState compute_write_tier_mobility(Connection& conn, std::string_view proposition_id,
                                          std::string_view regime) {
  const std::vector<ClaimRow> claims = fetch_live_claims(conn, proposition_id, regime);
  const std::string hash = mobility_content_hash(claims);
  std::optional<MobilityState> latest = read_latest_mobility_state(conn, proposition_id, regime);
  // All three tests must hold for reuse. The stored version and status are checked apart from the
  // hash, so a row marked with another status is recomputed even when its claims are unchanged.
  if (latest && latest->formula_version == kMobilityFormulaVersion &&
      latest->content_hash == hash && latest->state_status == "fresh") {
    return *std::move(latest);
  }

  // A claim whose polarity is neither 1 nor -1 joins neither group and adds no mass, yet it still
  // counts in the hash and in live_claim_count.
  const ClaimGroup support = group_with_polarity(claims, 1);
  const ClaimGroup attack = group_with_polarity(claims, -1);
  MobilityState s;
  s.proposition_id = std::string(proposition_id);
  s.regime = std::string(regime);
  s.support_mass = accumulate_mass(support);
  s.attack_mass = accumulate_mass(attack);
  // These start at zero rather than absent: without support claims the write tier has still
  // computed them. The check below also prevents a division by zero.
  s.modality_consilience = 0.0;
  s.self_gen_local = 0.0;
  if (!support.empty()) {
    // The views point into the strings of claims, which must stay alive and unmodified while the
    // set is in use.
    std::set<std::string_view> modalities;
    int64_t self_generated = 0;
    for (const ClaimRow* c : support) {
      modalities.insert(c->modality_signal);
      if (c->self_generated) ++self_generated;
    }
    // Distinct modalities count, not claims: text, text, image gives 2 / 6, and seven different
    // ones give 7 / 6, capped at 1.
    s.modality_consilience =
        std::min(static_cast<double>(modalities.size()) / kModalityCount, 1.0);
    // The share is by number of support claims, not by weight: one self-generated claim among four
    // gives 0.25.
    s.self_gen_local = static_cast<double>(self_generated) / static_cast<double>(support.size());
  }
  // This time is part of the row's key, so a recompute that gets the same value replaces the
  // earlier snapshot instead of adding one.
  s.snapshot_ts = now_secs();
  s.tier_write_components = {"support_mass", "attack_mass", "modality_consilience",
                             "self_gen_local"};
  s.formula_version = kMobilityFormulaVersion;
  s.content_hash = hash;
  s.live_claim_count = static_cast<int64_t>(claims.size());
  s.state_status = "fresh";
  s.computed_at = whole_seconds_now();
  upsert_mobility_state(conn, s);
  return s;
}

}  // namespace vexlordb::claims
