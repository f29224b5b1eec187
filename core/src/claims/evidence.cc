/*
 * Turns the stored claims of one proposition and regime into figures for how much independent
 * evidence a side carries. Rows come from fetch_live_claims with their lineage already normalised;
 * group_with_polarity picks pointers into that list, and the weight, mass and source count are
 * computed over such a group. The row list must therefore outlive its groups and must not be
 * resized while they are in use. The remaining helpers bring values into a fixed integer or byte
 * form, so that hashed input does not depend on the host's byte order.
 */
#include "claims/evidence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/statement_cache.h"
#include "engine/oplog_payload.h"

namespace vexlordb::claims {

std::vector<ClaimRow> fetch_live_claims(Connection& conn, std::string_view proposition_id,
                                        std::string_view regime) {
  CachedStatement st = cached_statement(conn,
      "SELECT claim_id, polarity, weight, extractor, source_lineage, self_generated, "
      "modality_signal, source_memory_rid, namespace, valid_from, valid_to FROM claims "
      "WHERE proposition_id = ?1 AND regime_tag = ?2 AND tombstoned = 0 ORDER BY claim_id ASC");
  st->bind_all(proposition_id, regime);
  std::vector<ClaimRow> rows;
  while (st->step()) {
    ClaimRow row;
    row.claim_id = st->checked_text(0);
    const int64_t polarity = st->checked_int64(1);
    // Tested before the cast: 4294967296 would otherwise narrow to 0 and pass as an ordinary
    // unknown polarity.
    if (polarity < std::numeric_limits<int32_t>::min() ||
        polarity > std::numeric_limits<int32_t>::max()) {
      throw VexlorDbError::Database("claim polarity out of range for a 32-bit integer");
    }
    row.polarity = static_cast<int32_t>(polarity);
    row.weight = st->checked_double(2);
    row.extractor = st->checked_text(3);
    // compute_omegas relies on this: with duplicates left in, one claim could count as two
    // carriers of an entry.
    row.source_lineage = normalize_lineage(st->checked_text(4));
    row.self_generated = st->checked_int64(5) != 0;
    row.modality_signal = st->checked_text(6);
    row.source_memory_rid = st->checked_opt_text(7);
    row.namespace_ = st->checked_text(8);
    row.valid_from = st->checked_opt_double(9);
    row.valid_to = st->checked_opt_double(10);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> normalize_lineage(std::string_view stored) {
  std::vector<std::string> entries = string_list_or_empty(stored);
  // std::unique removes only adjacent equals, so the sort has to come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

ClaimGroup group_with_polarity(std::span<const ClaimRow> claims, int32_t polarity) {
  ClaimGroup group;
  for (const ClaimRow& claim : claims) {
    // The pointer refers to the caller's storage, not to a copy. A claim of polarity 0 lands in
    // neither the support nor the attack group.
    if (claim.polarity == polarity) group.push_back(&claim);
  }
  return group;
}

std::vector<double> compute_omegas(const ClaimGroup& group) {
  const size_t n = group.size();
  if (n == 0) return {};

  // Lineages are normalised, so each claim adds at most 1 per entry.
  std::map<std::string_view, int64_t> carriers;
  for (const ClaimRow* claim : group) {
    for (const std::string& entry : claim->source_lineage) ++carriers[entry];
  }
  const double distinct = static_cast<double>(carriers.size());
  std::map<std::string_view, int64_t> extractor_count;
  int64_t self_generated = 0;
  for (const ClaimRow* claim : group) {
    ++extractor_count[claim->extractor];
    if (claim->self_generated) ++self_generated;
  }

  std::vector<double> omegas;
  omegas.reserve(n);
  for (const ClaimRow* claim : group) {
    double lineage_term = 1.0;
    if (!carriers.empty() && !claim->source_lineage.empty()) {
      int64_t shared = 0;
      for (const std::string& entry : claim->source_lineage) {
        // The claim itself accounts for one carrier, so only a count above 1 means that another
        // claim has the entry too.
        if (carriers[entry] > 1) ++shared;
      }
      // With lineages {a, b}, {a} and {c}, distinct is 3 and the first claim shares one entry: 1 +
      // 0.5 * 1 / 3, about 1.167.
      lineage_term = 1.0 + 0.5 * static_cast<double>(shared) / distinct;
    }
    double extractor_term = 0.0;
    if (n > 1) {
      // Less the claim itself. For extractors x, x, y each x has one other among two, giving 0.3 *
      // 1 / 2 = 0.15, and y gets 0.
      const int64_t others = extractor_count[claim->extractor] - 1;
      extractor_term = 0.3 * static_cast<double>(others) / static_cast<double>(n - 1);
    }
    const double self_term = claim->self_generated && self_generated > 1 ? 0.7 : 0.0;
    // The sum runs from 1.0 to 1.5 + 0.3 + 0.7 = 2.5, so the division is always defined and omega
    // stays within 0.4 and 1.0.
    omegas.push_back(1.0 / (lineage_term + extractor_term + self_term));
  }
  return omegas;
}

double accumulate_mass(const ClaimGroup& group) {
  const std::vector<double> omegas = compute_omegas(group);
  double mass = 0.0;
  // Floating-point addition depends on order, so the same claims in another order may differ in
  // the last bits.
  for (size_t i = 0; i < group.size(); ++i) mass += omegas[i] * group[i]->weight;
  return mass;
}

int64_t distinct_source_count(const ClaimGroup& group) {
  std::set<std::string_view> entries;
  for (const ClaimRow* claim : group) {
    entries.insert(claim->source_lineage.begin(), claim->source_lineage.end());
  }
  return static_cast<int64_t>(entries.size());
}

int64_t to_thousandths(double value) {
  const double scaled = std::round(value * 1000.0);
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(scaled)) return 0;
  // 2^63 is exactly representable; every double below it fits.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strict, unlike the upper bound: -2^63 itself fits in an int64_t, while 2^63 does not.
  if (scaled < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

void ContentHasher::i32(int32_t value) {
  // The conversion to unsigned is modular, so -1 becomes four 0xff bytes and the shifts never act
  // on a negative value.
  const uint32_t u = static_cast<uint32_t>(value);
  const uint8_t le[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                         static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  hasher_.update(le, sizeof le);
}

void ContentHasher::i64(int64_t value) {
  const uint64_t u = static_cast<uint64_t>(value);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(u >> (8 * i));
  hasher_.update(le, sizeof le);
}

void ContentHasher::lineage(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    bytes(entry);
    bytes(",");
  }
}

int64_t whole_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return secs < 0 ? 0 : secs;
}

}  // namespace vexlordb::claims
