// Settling an open conflict: resolve_conflict (keep one memory and forget
// the other, keep both, or replace both by a merged memory) and
// dismiss_conflict (not a real contradiction; no memory is touched). Both
// move the conflict's row out of "open" and append a "conflict_resolve"
// entry naming the conflict, from which peers apply the same outcome.
//
// Every refusal happens before anything is written. The memory changes
// (record, forget) take the writer themselves, one write each, so a
// resolution is not atomic as a whole; the conflict's row and its entry are
// written together in one transaction, last, and only while the row is
// still open. A failure after a memory change leaves the conflict open, so
// it can be resolved again. None of these may be called while the caller
// holds the writer (its mutex is not re-entrant).

#ifndef VEXLORDB_CONFLICTS_RESOLUTION_H_
#define VEXLORDB_CONFLICTS_RESOLUTION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace conflicts {

inline constexpr const char* kStrategyKeepA = "keep_a";
inline constexpr const char* kStrategyKeepB = "keep_b";
inline constexpr const char* kStrategyKeepBoth = "keep_both";
inline constexpr const char* kStrategyMerge = "merge";

struct ResolveRequest {
  std::string conflict_id;
  std::string strategy;  // one of the four above, exactly
  // keep_a / keep_b: the memory to keep; it must be memory_a or memory_b.
  // None: memory_a for keep_a, memory_b for keep_b. Ignored otherwise.
  std::optional<std::string> winner_rid;
  // merge: the text of the merged memory (required). Copied into the entry
  // for every strategy.
  std::optional<std::string> new_text;
  std::optional<std::string> resolution_note;
  // merge: the vector of new_text from an embedder outside the engine (a
  // host's); empty: the engine embeds new_text with its own embedder.
  std::vector<float> merged_embedding;
  // keep_both: the memory whose statement holds (memory_a or memory_b),
  // recorded as the winner while both stay active; none records no winner.
  // The burn-down names it when a newer memory changes one statement of an
  // older one that says other things besides.
  std::optional<std::string> kept_both_winner;
};

struct ConflictResolutionResult {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;  // for keep_both, kept_both_winner
  bool loser_tombstoned = false;          // true for keep_a, keep_b and merge
  std::optional<std::string> new_memory_rid;  // the merged memory, for merge

  bool operator==(const ConflictResolutionResult&) const = default;
};

// Resolves an open conflict.
//   keep_a / keep_b: forgets the other memory. The kept memory must be one
//     of the two and must not be forgotten (that would leave the fact with
//     no live memory): InvalidInput otherwise.
//   keep_both: changes no memory; records kept_both_winner as the winner
//     when given (InvalidInput unless it is memory_a or memory_b).
//   merge: records new_text as a "semantic" memory (importance the larger
//     of the two, 0.5 for a side with no row; namespace memory_a's or
//     "default"; metadata {"merged_from": [a, b], "conflict_id": id})
//     embedded with the engine's embedder (or carrying merged_embedding),
//     then forgets memory_a and memory_b. NoEmbedder when there is no
//     vector and the engine has no embedder.
// Refusals: NotFound "conflict: <id>"; Sync "conflict <id> is already
// <status>"; InvalidInput for a "supersede_merge" conflict; Sync "unknown
// resolution strategy: <s>"; Sync "merge strategy requires new_text". A
// conflict that another writer closed while this one changed memories ends
// with the same Sync "is already" error, the memory changes standing.
// Errors of record, forget and storage (Database) are returned unchanged.
ConflictResolutionResult resolve_conflict(VexlorDB& db, const ResolveRequest& request);

// The tombstone reason a keep resolution stores with the memory it forgets
// (and puts in that "forget" entry): "conflict:<conflict id>". It tells a
// database that receives the resolution that this tombstone belongs to the
// resolution, which a later resolution of the same conflict may undo.
std::string conflict_tombstone_reason(std::string_view conflict_id);
// The conflict id of such a reason; none for any other text.
std::optional<std::string> conflict_of_tombstone_reason(std::string_view reason);

// Dismisses an open conflict: status "dismissed", strategy "keep_both",
// the note as resolution note, and its entry, in one transaction. A conflict
// that is no longer open is left as it is and nothing is logged. NotFound
// "conflict: <id>" for an unknown id (nothing written). Throws Database.
void dismiss_conflict(VexlorDB& db, std::string_view conflict_id,
                      const std::optional<std::string>& note);

}  // namespace conflicts
}  // namespace vexlordb

#endif  // VEXLORDB_CONFLICTS_RESOLUTION_H_
