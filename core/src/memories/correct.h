// Corrections: a stored memory changed in place, keeping its rid and
// creation time, with the prior state kept in `record_revisions`.
//
// A correction whose text equals the stored text (or that gives none) keeps
// the stored vector and changes the row in one transaction. One whose text
// differs needs a new vector: it is embedded before any lock is taken,
// staged hidden in the delta index, written together with the row, and
// published after the commit, so a search finds either the old vector or
// the new one, never both and never neither. The old vector is shadowed by
// the newer delta entry for the same rid.
//
// A correction holds the engine's PublicationWindow (engine.h) from taking
// the writer to releasing it, on every path, so publication_seq is even
// whenever no correction holds the writer.
//
// With encryption at rest the text-bearing members of the "correct"
// operation-log payload ("new_text", "metadata_merge") are sealed with the
// data key (engine/oplog_payload.h); open_sealed_payload() gives them back.

#ifndef VEXLORDB_MEMORIES_CORRECT_H_
#define VEXLORDB_MEMORIES_CORRECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/sqlite.h"

namespace vexlordb {

class VexlorDB;

namespace memories {

// What a correction changes. At least one of the four changes must be
// given, and `reason` must hold something besides white space.
struct Correction {
  std::optional<std::string> new_text;
  // Merged into stored metadata when both are objects (top-level keys set,
  // nothing removed); otherwise it replaces the metadata whole. Absent: the
  // stored metadata is left exactly as it is.
  std::optional<nlohmann::json> metadata_merge;
  std::optional<double> new_importance;
  std::optional<double> new_valence;
  std::string reason;
};

struct CorrectionResult {
  std::string original_rid;
  std::string corrected_rid;  // always original_rid: corrections never mint a rid
  bool original_tombstoned = false;
  int64_t revision_num = 0;
};

// Corrects `rid`, embedding a changed text with the engine's embedder.
// Errors, in check order:
//   InvalidInput  blank reason; no change given
//   InvalidScalar a non-finite new_importance or new_valence
//   NotFound      "memory: <rid>" for an unknown rid; "memory <rid> is no
//                 longer active (<state>)" for a row that is not active,
//                 where <state> is "forgotten", "consolidated into <rid>"
//                 or "status '<status>'", followed by " during correction"
//                 when it stopped being active while the correction ran
//   NoEmbedder, Inference, InvalidEmbedding  a changed text that cannot be
//                 embedded
//   CorrectionDeferredDuringReembed  a changed text during a re-embedding
//                 cutover
//   ProvenanceInconsistent, Encryption, Serialization, Database, and the
//   delta index's Backpressure.
// A failed correction changes nothing: row, revisions, operation log, delta
// index and caches are as before.
CorrectionResult correct(VexlorDB& db, std::string_view rid, const Correction& change);

// The same with a vector the caller computed for new_text under search
// generation `generation`. The vector is used only when the text changes;
// a generation other than the current one defers the correction
// (CorrectionDeferredDuringReembed), so a vector of a replaced embedder
// never reaches the new index.
CorrectionResult correct_with_embedding(VexlorDB& db, std::string_view rid,
                                        const Correction& change, std::vector<float> vector,
                                        uint64_t generation);

// Called, inside the transaction, before a correction replaces the vector
// of memory `rid`: while the row still holds the vector its "record" (or,
// for a summary, "consolidate") entry names by hash, that vector is kept in
// the entry's log row, with the search generation it was made under, so the
// entry is still sent with the vector its text was written with once the
// row holds another. Kept once: a later correction finds it there. A vector
// that does not open is left where it is.
void keep_recorded_vector(Connection& conn, const EncryptionProvider* enc, std::string_view rid);

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_CORRECT_H_
