// Splitting oversized episodes: a long episodic memory (a whole
// conversation or document stored as one memory) recalls poorly, because
// one vector stands for many unrelated statements. The split pass records
// each atomic fact of such an episode (split.h) as a semantic memory linked
// to the episode by a "derived_from" link, and retires the episode by
// marking it consolidated.
//
// Invariants:
//  - Facts are recorded through the record path with an idempotency key
//    made of the parent's rid, the fact's position and a digest of the
//    parent's stored text (of which the facts are a function), so a pass
//    that runs again over a parent (after a failed fact, or on another
//    engine of the same file) finds the facts already recorded and records
//    none twice, while a parent whose text was corrected meanwhile gets
//    facts of its new text. The digest is of the stored form: on an
//    encrypted database the clear key column reveals nothing of the text.
//  - Only a parent that is still the active episode that was read (same
//    status, same stored text) is marked consolidated; one forgotten,
//    corrected or consolidated meanwhile keeps its state and is not counted
//    as split (its facts stay, linked, and a later pass replays them).
//  - A parent with a fact that failed stays active, so a later pass takes
//    it again.
//  - Memory texts never reach a log event: facts and parents are named by
//    rid only.
//
// The parent's change of status writes no operation-log entry: its facts
// and links reach peers through their own entries; a recall on any engine
// reads the status it serves from the row.

#ifndef VEXLORDB_MEMORIES_SPLIT_PASS_H_
#define VEXLORDB_MEMORIES_SPLIT_PASS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

// Facts per episode at most, and the bytes a fact packs sentences up to.
inline constexpr size_t kSplitMaxFactBytes = 280;
inline constexpr size_t kSplitMaxFacts = 40;
// Rids a report samples at most.
inline constexpr size_t kSplitSampleSize = 50;
// The importance a fact keeps at most.
inline constexpr double kSplitFactMaxImportance = 0.7;

struct SplitReport {
  bool dry_run = false;
  // Episodes long enough that segment into at least two facts.
  uint64_t episodes_scanned = 0;
  // Parents marked consolidated (0 in a dry run).
  uint64_t episodes_split = 0;
  // Dry run: facts that would be recorded; otherwise the facts of the
  // parents counted in episodes_split.
  uint64_t atomic_facts_created = 0;
  std::vector<std::string> sample_parent_rids;  // the first kSplitSampleSize candidates
  std::vector<std::string> errors;              // one line per failure, in order
  // Compact JSON, keys in field order.
  std::string to_json() const;
};

// One pass over the hot, active episodic memories of at least `min_chars`
// characters, in rid order. Per-row and per-fact failures are listed in the
// report's errors ("<rid>: decrypt failed: ...", "<parent>: child record
// failed: ...", "<fact>: link to <parent> failed: ..."); a failure to read
// the candidates or to mark a parent fails the pass (what was written
// before stays). Facts are embedded by the engine's embedder: without one,
// each fact not recorded before fails with NoEmbedder in the errors and its
// parent stays active (a pass that finds no candidate reports nothing). A
// dry run writes nothing.
SplitReport split_oversized_episodes(VexlorDB& db, bool dry_run, size_t min_chars);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_SPLIT_PASS_H_
