// Claim evidence rows and independence weights.
//
// The warrant states of a proposition (contest_state.h, mobility.h) are
// computed from its live claims in one regime, read as ClaimRow values. A
// group is an ordered list of claims (the callers form one of support claims,
// polarity 1, and one of attack claims, polarity -1). The independence weight
// omega of a claim discounts evidence that is not independent of the rest of
// its group: shared lineage entries, the same extractor, self-generation
// among other self-generated claims. Omega lies in [0.4, 1.0].
//
// This file also holds the byte encoding shared by the two content hashes.

#ifndef VEXLORDB_CLAIMS_EVIDENCE_H_
#define VEXLORDB_CLAIMS_EVIDENCE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake3.h"
#include "base/sqlite.h"

namespace vexlordb::claims {

// One live claim as the warrant computations read it.
struct ClaimRow {
  std::string claim_id;
  int32_t polarity = 0;  // 1 support, -1 attack, 0 unknown
  double weight = 0.0;
  std::string extractor;
  std::vector<std::string> source_lineage;  // distinct entries, ascending bytes
  bool self_generated = false;
  std::string modality_signal;
  std::optional<std::string> source_memory_rid;
  std::string namespace_;
  std::optional<double> valid_from;  // seconds since the Unix epoch
  std::optional<double> valid_to;    // absent: still valid
};

// A group borrows rows owned by a fetched list.
using ClaimGroup = std::vector<const ClaimRow*>;

// The claims of `proposition_id` in `regime` that are not tombstoned,
// ascending by claim_id (bytes). Any SQLite failure or a column that does
// not convert to its field (a NULL in a required column, a polarity outside
// 32 bits) throws Database; no partial list is returned.
std::vector<ClaimRow> fetch_live_claims(Connection& conn, std::string_view proposition_id,
                                        std::string_view regime);

// A stored source_lineage text as distinct entries sorted by bytes. Text that
// is not a JSON array of strings gives the empty list (never an error).
std::vector<std::string> normalize_lineage(std::string_view stored);

// The claims of `claims` with the given polarity, in their order.
ClaimGroup group_with_polarity(std::span<const ClaimRow> claims, int32_t polarity);

// Omega of each claim of `group`, in group order: 1 / (L + E + S) with
//   L = 1 + 0.5 * s / D  (s: own lineage entries also carried by another
//       claim of the group, D: distinct entries of the group; 1 when D is 0
//       or the claim has no lineage),
//   E = 0.3 * e / (n - 1) (e: other claims with a byte-equal extractor; 0
//       for a group of one),
//   S = 0.7 when the claim and at least one other are self-generated, else 0.
std::vector<double> compute_omegas(const ClaimGroup& group);

// Sum of omega * weight over `group` in group order; 0 for an empty group.
double accumulate_mass(const ClaimGroup& group);

// Number of distinct lineage entries over the claims of `group`.
int64_t distinct_source_count(const ClaimGroup& group);

// round(value * 1000) half away from zero, saturated to 64 bits; NaN gives 0.
int64_t to_thousandths(double value);

// Feeds the fixed-width little-endian encodings the content hashes use.
class ContentHasher {
 public:
  void bytes(std::string_view text) { hasher_.update(text); }
  void byte(uint8_t b) { hasher_.update(&b, 1); }
  void i32(int32_t value);
  void i64(int64_t value);
  // Each normalised lineage entry followed by ",".
  void lineage(const std::vector<std::string>& entries);
  std::string finish_hex() const { return hasher_.finalize_hex(); }

 private:
  Blake3Hasher hasher_;
};

// Whole seconds since the Unix epoch, 0 when the clock reads earlier.
int64_t whole_seconds_now();

}  // namespace vexlordb::claims

#endif  // VEXLORDB_CLAIMS_EVIDENCE_H_
