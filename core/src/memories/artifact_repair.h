// Tool-call artifact repair: the corpus-wide pass that cleans memories
// stored before the write path learnt to cut leaked tool-call
// serialisations (sanitize.h) from incoming texts. Every live memory
// (active or consolidated, either tier) whose text holds an artifact gets
// the text cut, a new vector, and one audit row of the change.
//
// Phases:
//   scan     on a reader: the rows that can hold an artifact, opened and
//            checked; a dry run stops here and writes nothing;
//   embed    holding no lock: each cleaned text embedded against one
//            snapshot of the search state, whose generation and embedder
//            fingerprint are recorded with the vectors;
//   write    inside the write gate (so no re-embedding cutover runs while
//            the rows change) and only while the search state is still the
//            one embedded against (otherwise the texts are embedded again
//            with the new state first); one write transaction for every
//            row: text, embedding (the hot form, or the cold tier's
//            compressed form for a cold row), embedding_generation,
//            embedding_model and updated_at, and the audit row. A row whose
//            stored text, status or tier changed after the scan is left as
//            it is and counted as skipped. A failing statement rolls the
//            whole pass back.
//   publish  after the commit, still under the writer: the new vectors of
//            hot rows become searchable (a cold row stays out of the
//            index, like every cold one).
//
// The pass writes no operation-log entry: repaired texts and vectors stay
// local to this database, and a recall on any engine reads the text it
// serves from the row. The audit table holds the stored forms, so on an
// encrypted database only ciphertext; no memory text reaches a log event.

#ifndef VEXLORDB_MEMORIES_ARTIFACT_REPAIR_H_
#define VEXLORDB_MEMORIES_ARTIFACT_REPAIR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace memories {

// Rids a report samples at most.
inline constexpr size_t kRepairSampleSize = 50;

// One row that failed before the write phase.
struct RepairError {
  std::string rid;
  std::string message;  // "decrypt failed: ...", "re-embed failed: ...", ...
};

struct RepairReport {
  bool dry_run = false;
  uint64_t scanned = 0;          // live rows examined
  uint64_t artifacts_found = 0;  // rows whose text holds an artifact
  uint64_t repaired = 0;         // rows rewritten (0 in a dry run)
  // Rows not rewritten because they changed after the scan (text, status or
  // tier), or because a re-embedding cutover held the write path closed.
  uint64_t skipped_concurrent_modification = 0;
  // Dry run: bytes an artifact takes in every row found; otherwise the
  // bytes cut from the rewritten rows.
  uint64_t stripped_bytes = 0;
  std::vector<RepairError> errors;       // in scan order
  std::vector<std::string> sample_rids;  // the first kRepairSampleSize found
  // Compact JSON, keys in field order.
  std::string to_json() const;
};

// One pass (see above). A pass that writes needs an embedder: NoEmbedder
// before anything is read otherwise. Throws Database when the scan or a
// statement of the write phase fails (nothing of the write phase stays);
// per-row failures before it are listed in the report.
RepairReport repair_tool_call_artifacts(VexlorDB& db, bool dry_run);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_ARTIFACT_REPAIR_H_
