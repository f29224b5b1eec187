// Supersedes chains: the rules that keep the "supersedes" rows of
// `record_links` a set of chains.
//
// A supersedes row from A (source) to B (target) says that A replaces B. The
// rows obey three rules, which the gate below enforces for every new link and
// the refold restores after the candidates of a chain changed:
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

// The candidates are the active supersedes rows whose selection_state is
// "selected" or "rejected_conflict"; a "retracted" row is never selected
// again, and a row whose status is not "active" (a record of it forgotten)
// is "rejected_conflict" unless retracted. A chain is a set of records
// joined by candidates (in either direction), with those candidates.
//
// Which candidates are selected is decided for a whole chain at once, so
// that it depends on the candidates alone and not on the order in which
// they (or their unlinks and their records' forgets) arrived: the
// candidates are taken newest clock first (the larger link_id first on
// equal clocks), and each is selected unless its target already has a
// selected successor or the target reaches its source over the edges
// selected so far (it would close a cycle). So of two links that
// contradict each other (A supersedes B on one database, B supersedes A on
// another; or two successors of one record) the later holds, and the other
// stays "rejected_conflict", a candidate that is selected again once the
// one it lost to is unlinked or forgotten. A link the gate admits is newer
// than every row it could contradict and fits the selected edges, so the
// fold selects it and changes nothing else.
//
// Refolds the chain `target_rid` belongs to and returns the target's fold:
// its candidates in the order above, the selected one apart. Throws
// Database; the statements already run stay for the caller's transaction
// to keep or roll back.
SupersedesFold refold_supersedes_target(Connection& conn, std::string_view target_rid);

// Folds in the candidate `link_id` from `source_rid` to `target_rid`, just
// inserted as "rejected_conflict" into chains folded as above, and returns
// the target's fold. A candidate that fits the selected edges (the target
// has no selected successor and does not reach the source) is selected
// and nothing else changes, whatever its clock: the cost of a walk.
// Otherwise the target's chain is refolded. Throws Database.
SupersedesFold fold_in_candidate(Connection& conn, std::string_view link_id,
                                 std::string_view source_rid, std::string_view target_rid);

// Refolds the chains of `rid` and of every record it has a supersedes row
// with: run after the record was forgotten (or came back), since its rows
// left (or rejoined) the candidates and a chain may have come apart (or
// together). Its rows that are not active lose their selection first.
// Throws Database.
void refold_chains_around(Connection& conn, std::string_view rid);

// Refolds every chain of the database, the rows that are not active
// unselected first; returns how many rows changed selection_state. Throws
// Database.
int64_t refold_all_supersedes(Connection& conn);

// Set in meta once every chain of the database was refolded: a database
// written by a build that folded one target at a time, in arrival order,
// may hold chains folded otherwise. The open refolds them all (a step this
// subsystem registers) while it is absent.
inline constexpr std::string_view kSupersedesChainsFolded = "supersedes_chains_folded";

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SUPERSEDES_H_
