// Supersedes chains: the rules that keep the "supersedes" rows of
// `record_links` a set of chains.
//
// A supersedes row from A (source) to B (target) says that A replaces B. The
// rows obey three rules, which the gate below enforces for every new link and
// the refold restores after the candidates of a target changed:
//   - both endpoints are live records of one namespace when the link is made;
//   - among a target's active supersedes rows at most one is "selected";
//   - the selected active supersedes edges form no cycle.
// A record is superseded exactly when it is the target of an active,
// selected supersedes row.
//
// Every routine here runs its statements on the connection it is given: the
// writer, held by the caller (inside the caller's transaction). None of them
// opens a transaction or savepoint of its own.

#ifndef VEXLORDB_MEMORIES_SUPERSEDES_H_
#define VEXLORDB_MEMORIES_SUPERSEDES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// A walk stops with LimitExceeded once it would expand a rid while more than
// this many rids have already been expanded.
inline constexpr uint64_t kSupersedesWalkLimit = 1000;

enum class WalkOutcome { Reached, NotReached, LimitExceeded };

// Breadth-first walk from `from_rid` over selected, active supersedes edges
// (source -> target); Reached when an edge leads to `to_rid`. `from_rid`
// itself is never compared with `to_rid`. At most kSupersedesWalkLimit + 1
// rids are expanded, one indexed query each. Throws Database.
WalkOutcome supersedes_walk_reaches(Connection& conn, std::string_view from_rid,
                                    std::string_view to_rid);

// What the gate knows of an endpoint. `status` is the consolidation_status;
// none for a row whose column is NULL.
struct EndpointFacts {
  std::string namespace_;
  std::optional<std::string> status;
};

// Where the gate looks for a target that has no row in `memories`.
using PackFactsLookup = std::function<std::optional<EndpointFacts>(std::string_view rid)>;

// The facts of the first mounted pack (in mount order) that holds `rid`, or
// none. The packs subsystem, which stands above this one, answers it
// (RegisterMountedPackFacts) from the packs' maps of their records; it
// takes the pack list's read lock, so the caller may hold the writer
// connection but no lock ranked after the pack mounts. Without a
// registration no pack holds a record.
std::optional<EndpointFacts> mounted_pack_facts(VexlorDB& db, std::string_view rid);

using MountedPackFacts = std::optional<EndpointFacts> (*)(VexlorDB& db, std::string_view rid);
struct RegisterMountedPackFacts {
  explicit RegisterMountedPackFacts(MountedPackFacts facts);
};

// Admits or refuses a new supersedes link from `source_rid` to `target_rid`.
// Writes nothing. Refusals, checked in this order:
//   InvalidLinkEndpoints: source not in `memories`; target neither in
//     `memories` nor in a pack (a row wins over the pack's facts); either
//     endpoint "tombstoned"; namespaces differ;
//   SupersedeConflict: the target already has a selected active successor;
//   SupersedeCycle: the target reaches the source over selected edges;
//   ChainTraversalLimit: that walk exceeded its limit.
// Throws Database for a failing statement.
void gate_supersedes(VexlorDB& db, Connection& conn, std::string_view source_rid,
                     std::string_view target_rid);
// The same with the pack lookup given (the mounted packs in the form above).
void gate_supersedes(Connection& conn, std::string_view source_rid, std::string_view target_rid,
                     const PackFactsLookup& pack_facts);

// A candidate successor of a target: (link_id, source_rid).
using SupersedesCandidate = std::pair<std::string, std::string>;

struct SupersedesFold {
  std::vector<SupersedesCandidate> rejected_candidates;  // in candidate order
  std::optional<SupersedesCandidate> selected_candidate;
};

// Recomputes which active candidate of `target_rid` is selected: every
// "selected" or "rejected_conflict" active row becomes "rejected_conflict",
// then the candidates are tried newest clock first (larger link_id first on
// equal clocks) and the first whose source the target does not reach over
// selected edges is selected. "retracted" rows and rows whose status is not
// "active" are never touched. Throws Database; the statements already run
// stay for the caller's transaction to keep or roll back.
SupersedesFold refold_supersedes_target(Connection& conn, std::string_view target_rid);

// Refolds every target that `source_rid` has a supersedes link to: run after
// the source was forgotten (or came back), since its links left (or rejoined)
// the targets' candidates. Throws Database.
void refold_targets_of(Connection& conn, std::string_view source_rid);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SUPERSEDES_H_
