// The conflict burn-down: settles the unambiguous open conflicts with the
// rule that the newer memory supersedes the older one, and leaves the
// ambiguous and high-stakes ones open for an operator.
//
// What the older memory says besides is kept: it is forgotten only when
// every statement it holds is superseded. Where the two memories' readings
// (knowledge/statements.h) decide their pair judgement, that is when the
// older was read whole and each of its readings has a reading of the same
// attribute of the same subject in the newer memory or in a memory that
// won an earlier resolution against it; where they do not, the judgement
// found the newer to change what the older says as a whole.
// Otherwise it stays active: the conflict is resolved "keep_both" with the
// newer as its winner (kPartlySupersededNote), which recall reads to rank
// the newer first. A conflict of two consolidations forgets the older as
// before.
//
// Eligible for automatic resolution, all of: priority "low" or "medium";
// kind "temporal", "preference" or "consolidation" (a "minor" conflict stays
// open); both memories found and active. A conflict one of whose memories is missing, forgotten
// or otherwise not active is routed to the operator, so a pass never
// forgets the only live side of a fact.
//
// A conflict that names one memory on both sides, of any kind and priority,
// contradicts nothing: the pass dismisses it (kSelfConflictNote) and counts
// it among the settled ones (auto_resolved, sample_resolved).
//
// The pass holds no lock of its own: each read and each resolution takes
// the writer for its own statements, so it must not be called while the
// caller holds the writer.

#ifndef VEXLORDB_CONFLICTS_AUTO_RESOLUTION_H_
#define VEXLORDB_CONFLICTS_AUTO_RESOLUTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace conflicts {

inline constexpr uint64_t kBurndownLoadLimit = 10000;
inline constexpr size_t kBurndownSampleSize = 50;
inline constexpr const char* kAutoResolveNote = "auto-resolved: newer value supersedes (task 26)";
inline constexpr std::string_view kSelfConflictNote = "a memory does not contradict itself";
inline constexpr std::string_view kPartlySupersededNote =
    "auto-resolved: newer value supersedes; the older memory stays for what else it says";

struct ConflictBurndownReport {
  bool dry_run = false;
  uint64_t open_before = 0;  // open conflicts loaded (at most kBurndownLoadLimit)
  uint64_t auto_resolved = 0;  // in a dry run: that would have been
  uint64_t routed_to_operator = 0;
  std::vector<std::string> sample_resolved;  // first kBurndownSampleSize resolved ids
  std::vector<std::string> errors;           // "<conflict id>: <error display text>"

  bool operator==(const ConflictBurndownReport&) const = default;

  // One compact JSON object, members in field order.
  std::string serialize() const;
};

// Loads up to kBurndownLoadLimit open conflicts (most urgent first, the
// newest detection first), takes them most urgent first and, within a
// priority, the oldest detection first (a chain of changes settles in the
// order it was told), dismisses those of a memory with itself and settles
// each eligible one
// for the memory created later (equal times keep memory_a): with keep_a or
// keep_b and kAutoResolveNote when the other is wholly superseded, else
// with keep_both naming the winner and kPartlySupersededNote. A dry run
// writes nothing and reports what a real run from the same state would do:
// it counts and samples, taking the loser of each resolution it counted as
// forgotten for the conflicts after it. A failed resolution is listed in `errors` and
// the pass goes on; a failure to load the list or read a memory ends the
// pass with that error (resolutions already done stay done). Outside a dry
// run open_before = auto_resolved + routed_to_operator + errors.size().
ConflictBurndownReport auto_resolve_conflicts(VexlorDB& db, bool dry_run);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_AUTO_RESOLUTION_H_
