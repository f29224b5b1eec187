/*
 * Derives a proposition's contest row from its live claims and stores it. The claims are fetched
 * and hashed first; if the stored row matches, it is returned and nothing is written. Otherwise
 * the claims are split by polarity, weighed for independence and compared pair by pair, the flags
 * are drawn from the resulting counts, and the row is upserted. The flags of the old row must be
 * read before that upsert replaces them, since only newly set bits lead to the filing of
 * adversarial candidates.
 */
#include "claims/contest_state.h"

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/statement_cache.h"
#include "claims/adversarial.h"

namespace vexlordb::claims {
namespace {

// Names this derivation; differs from the mobility hash's tag.
constexpr std::string_view kContestHashTag = "vexlordb.contest_state.v1";

// Closed at both ends; an open side is held as an infinity.
struct Interval {
  double from;
  double to;
};

// A missing bound becomes infinite, so plain comparisons need no special case. A claim valid from
// 5 with no end covers [5, inf) and overlaps [0, 10]; one with neither bound overlaps both.
Interval validity(const ClaimRow& claim) {
  return {claim.valid_from.value_or(-std::numeric_limits<double>::infinity()),
          claim.valid_to.value_or(std::numeric_limits<double>::infinity())};
}

// Joins the entries with a separator byte so that ["ab","c"] and ["a","bc"] give different keys.
// Order and repeats count here, so ["x","y"] meets ["y","x","x"] only if the lineages arrive
// already sorted and without repeats.
std::string lineage_key(const std::vector<std::string>& entries) {
  std::string key;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) key.push_back('\x01');
    key += entries[i];
  }
  return key;
}

// Fills the four counts that need a claim on each side; they stay 0 when one side is empty.
void fill_pair_diagnostics(const ClaimGroup& support, const ClaimGroup& attack,
                           ContestState& state) {
  if (support.empty() || attack.empty()) return;

  // Counting support claims per lineage gives the number of matching pairs without comparing each
  // pair: two support and three attack claims with lineage ["x"] add 2 three times, which makes 6.
  // Claims without a lineage are left out, since their equal empty keys would otherwise pass for a
  // common source.
  std::map<std::string, int64_t> support_by_lineage;
  for (const ClaimRow* s : support) {
    if (!s->source_lineage.empty()) ++support_by_lineage[lineage_key(s->source_lineage)];
  }
  for (const ClaimRow* a : attack) {
    if (a->source_lineage.empty()) continue;
    auto it = support_by_lineage.find(lineage_key(a->source_lineage));
    if (it != support_by_lineage.end()) state.same_source_opposite_polarity_count += it->second;
  }

  for (const ClaimRow* s : support) {
    const Interval si = validity(*s);
    for (const ClaimRow* a : attack) {
      // Two claims without a memory do not share one, so both rids must be present before they are
      // compared. The same extractor on both sides does not count.
      if (s->source_memory_rid && a->source_memory_rid &&
          *s->source_memory_rid == *a->source_memory_rid && s->extractor != a->extractor) {
        ++state.same_artifact_extractor_polarity_conflict_count;
      }
      // Each pair raises exactly one of the two counts below, so together they equal support
      // claims times attack claims. Against [0, 10], an interval from 11 is separable because 11 >
      // 10, while one from 10 overlaps.
      const Interval ai = validity(*a);
      // Intervals touching at one instant overlap.
      if (ai.from > si.to || si.from > ai.to) {
        ++state.temporal_separable_opposition_count;
      } else {
        ++state.temporal_overlap_conflict_count;
      }
    }
  }
}

// Reads only the finished numbers of the state, so it must run after all of them are set.
int64_t flags_of(const ContestState& s) {
  int64_t flags = 0;
  // Looks at the support side alone, and both limits are strict. Three support claims with
  // independence 1.67 in sum raise the flag at weight 2 (mass 3.33) but not at weight 1 (mass
  // 1.67).
  if (s.support_mass > 2.0 && s.support_effective_independence < 2.0) flags |= kDuplicationRisk;
  if (s.same_source_opposite_polarity_count > 0) flags |= kSameSourceConflict;
  if (s.referent_schema_heterogeneity_count > 0) flags |= kReferentHeterogeneityPresent;
  if (s.same_artifact_extractor_polarity_conflict_count > 0) {
    flags |= kSameArtifactExtractorConflict;
  }
  if (s.temporal_overlap_conflict_count > 0) flags |= kPresentTenseConflict;
  return flags;
}

// The row is keyed by (proposition_id, regime), and a conflict overwrites all other columns. A new
// column has to be added to the column list, the placeholders, the update list and the bind call,
// and to the select and its indexes in read_contest_state.
void upsert_contest_state(Connection& conn, const ContestState& s) {
  CachedStatement st = cached_statement(conn,
      "INSERT INTO contest_state (proposition_id, regime, support_mass, attack_mass, "
      "support_effective_independence, attack_effective_independence, "
      "support_distinct_source_count, attack_distinct_source_count, "
      "same_source_opposite_polarity_count, same_artifact_extractor_polarity_conflict_count, "
      "temporal_overlap_conflict_count, temporal_separable_opposition_count, "
      "referent_schema_heterogeneity_count, heuristic_flags, derivation_version, content_hash, "
      "live_claim_count, state_status, computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) ON CONFLICT(proposition_id, regime) DO "
      "UPDATE SET support_mass = excluded.support_mass, attack_mass = excluded.attack_mass, "
      "support_effective_independence = excluded.support_effective_independence, "
      "attack_effective_independence = excluded.attack_effective_independence, "
      "support_distinct_source_count = excluded.support_distinct_source_count, "
      "attack_distinct_source_count = excluded.attack_distinct_source_count, "
      "same_source_opposite_polarity_count = excluded.same_source_opposite_polarity_count, "
      "same_artifact_extractor_polarity_conflict_count = "
      "excluded.same_artifact_extractor_polarity_conflict_count, "
      "temporal_overlap_conflict_count = excluded.temporal_overlap_conflict_count, "
      "temporal_separable_opposition_count = excluded.temporal_separable_opposition_count, "
      "referent_schema_heterogeneity_count = excluded.referent_schema_heterogeneity_count, "
      "heuristic_flags = excluded.heuristic_flags, derivation_version = "
      "excluded.derivation_version, content_hash = excluded.content_hash, live_claim_count = "
      "excluded.live_claim_count, state_status = excluded.state_status, computed_at = "
      "excluded.computed_at");
  // Values bind by position, so this order must stay that of the column list above.
  st->bind_all(s.proposition_id, s.regime, s.support_mass, s.attack_mass,
              s.support_effective_independence, s.attack_effective_independence,
              s.support_distinct_source_count, s.attack_distinct_source_count,
              s.same_source_opposite_polarity_count,
              s.same_artifact_extractor_polarity_conflict_count,
              s.temporal_overlap_conflict_count, s.temporal_separable_opposition_count,
              s.referent_schema_heterogeneity_count, s.heuristic_flags, s.derivation_version,
              s.content_hash, s.live_claim_count, s.state_status, s.computed_at);
  st->run();
}

// SQLite integers have 64 bits. A plain cast would turn 4294967297 into 1, which would pass for
// the current derivation, so such a value throws instead.
int32_t checked_int32(const Statement& st, int col) {
  const int64_t v = st.checked_int64(col);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw VexlorDbError::Database("derivation_version out of range for a 32-bit integer");
  }
  return static_cast<int32_t>(v);
}

}  // namespace

std::string contest_content_hash(std::span<const ClaimRow> claims) {
  ContentHasher h;
  h.bytes(kContestHashTag);
  h.i32(kContestDerivationVersion);
  // The explicit length is needed because the literal begins with a zero byte: built from the bare
  // pointer, the view would be empty. The 8 is six letters and two zero bytes.
  h.bytes(std::string_view("\0claims\0", 8));
  for (const ClaimRow& c : claims) {
    h.bytes(c.claim_id);
    h.bytes("|");
    h.i32(c.polarity);
    h.bytes("|");
    // self_generated drives the independence weights, so a flag change must
    // change the hash.
    h.byte(c.self_generated ? 1 : 0);
    h.bytes("|");
    h.bytes(c.extractor);
    h.bytes("|");
    h.bytes(c.namespace_);
    h.bytes("|");
    if (c.source_memory_rid) h.bytes(*c.source_memory_rid);
    h.bytes("|");
    // Weights enter in thousandths, so a change from 1.0 to 1.0004 leaves the hash, and with it
    // the stored row, as it was; 1.001 changes it.
    h.i64(to_thousandths(c.weight));
    h.bytes("|");
    h.lineage(c.source_lineage);
    h.bytes("|");
    // Missing bounds take the extreme integers, the counterpart of the infinities in validity(),
    // so dropping a bound changes the hash.
    h.i64(c.valid_from ? to_thousandths(*c.valid_from) : std::numeric_limits<int64_t>::min());
    h.i64(c.valid_to ? to_thousandths(*c.valid_to) : std::numeric_limits<int64_t>::max());
    h.byte(0);
  }
  return h.finish_hex();
}

std::optional<ContestState> read_contest_state(Connection& conn, std::string_view proposition_id,
                                               std::string_view regime) {
  CachedStatement st = cached_statement(conn,
      "SELECT proposition_id, regime, support_mass, attack_mass, support_effective_independence, "
      "attack_effective_independence, support_distinct_source_count, "
      "attack_distinct_source_count, same_source_opposite_polarity_count, "
      "same_artifact_extractor_polarity_conflict_count, temporal_overlap_conflict_count, "
      "temporal_separable_opposition_count, referent_schema_heterogeneity_count, "
      "heuristic_flags, derivation_version, content_hash, live_claim_count, state_status, "
      "computed_at FROM contest_state WHERE proposition_id = ?1 AND regime = ?2");
  // The pair is the table's conflict key, so one step is enough. The column indexes below follow
  // the select list.
  st->bind_all(proposition_id, regime);
  if (!st->step()) return std::nullopt;
  ContestState s;
  s.proposition_id = st->checked_text(0);
  s.regime = st->checked_text(1);
  s.support_mass = st->checked_double(2);
  s.attack_mass = st->checked_double(3);
  s.support_effective_independence = st->checked_double(4);
  s.attack_effective_independence = st->checked_double(5);
  s.support_distinct_source_count = st->checked_int64(6);
  s.attack_distinct_source_count = st->checked_int64(7);
  s.same_source_opposite_polarity_count = st->checked_int64(8);
  s.same_artifact_extractor_polarity_conflict_count = st->checked_int64(9);
  s.temporal_overlap_conflict_count = st->checked_int64(10);
  s.temporal_separable_opposition_count = st->checked_int64(11);
  s.referent_schema_heterogeneity_count = st->checked_int64(12);
  s.heuristic_flags = st->checked_int64(13);
  s.derivation_version = checked_int32(*st, 14);
  s.content_hash = st->checked_text(15);
  s.live_claim_count = st->checked_int64(16);
  s.state_status = st->checked_text(17);
  s.computed_at = st->checked_int64(18);
  return s;
}

ContestState compute_contest_state(Connection& conn, std::string_view proposition_id,
                                   std::string_view regime) {
  const std::vector<ClaimRow> claims = fetch_live_claims(conn, proposition_id, regime);
  const std::string hash = contest_content_hash(claims);
  std::optional<ContestState> stored = read_contest_state(conn, proposition_id, regime);
  // All three conditions must hold: a row marked with another status is recomputed even if its
  // claims are unchanged. On a match the old computed_at comes back too.
  if (stored && stored->derivation_version == kContestDerivationVersion &&
      stored->content_hash == hash && stored->state_status == "fresh") {
    return *std::move(stored);
  }
  // Without a stored row, any flag set below counts as newly raised.
  const int64_t prior_flags = stored ? stored->heuristic_flags : 0;

  ContestState s;
  s.proposition_id = std::string(proposition_id);
  s.regime = std::string(regime);
  // Claims with a polarity other than 1 or -1 fall in neither group; they still count as live and
  // for their namespace.
  const ClaimGroup support = group_with_polarity(claims, 1);
  const ClaimGroup attack = group_with_polarity(claims, -1);
  // The weights line up with the group by index. With omegas of 1/1.55 and claim weights 2 and 1,
  // the mass is 3/1.55 = 1.94 and the independence 2/1.55 = 1.29.
  const std::vector<double> support_omegas = compute_omegas(support);
  for (size_t i = 0; i < support.size(); ++i) {
    s.support_mass += support_omegas[i] * support[i]->weight;
    s.support_effective_independence += support_omegas[i];
  }
  const std::vector<double> attack_omegas = compute_omegas(attack);
  for (size_t i = 0; i < attack.size(); ++i) {
    s.attack_mass += attack_omegas[i] * attack[i]->weight;
    s.attack_effective_independence += attack_omegas[i];
  }
  s.support_distinct_source_count = distinct_source_count(support);
  s.attack_distinct_source_count = distinct_source_count(attack);
  fill_pair_diagnostics(support, attack, s);

  // The views point into the claims, which outlive the set. The count stays 0 for a single
  // namespace, so it is either 0 or at least 2.
  std::set<std::string_view> namespaces;
  for (const ClaimRow& c : claims) namespaces.insert(c.namespace_);
  if (namespaces.size() >= 2) {
    s.referent_schema_heterogeneity_count = static_cast<int64_t>(namespaces.size());
  }
  s.heuristic_flags = flags_of(s);
  s.derivation_version = kContestDerivationVersion;
  s.content_hash = hash;
  s.live_claim_count = static_cast<int64_t>(claims.size());
  s.state_status = "fresh";
  s.computed_at = whole_seconds_now();

  // Stored before anything is filed, so an error from the filing finds the new row in place.
  upsert_contest_state(conn, s);

  // Keeps the bits that are set now and were not before: flags 18 after 16 give 18 & ~16 = 2. A
  // conflict that persists through later recomputes is therefore not filed again.
  const int64_t raised = s.heuristic_flags & ~prior_flags;
  if (raised & kSameSourceConflict) file_adversarial_candidates(conn, proposition_id);
  if (raised & kSameArtifactExtractorConflict) file_adversarial_candidates(conn, proposition_id);
  return s;
}

}  // namespace vexlordb::claims
