// The summary memory of a consolidation, written as the synchronous write
// path writes a recorded memory, but inside the consolidation's own
// transaction:
//
//   prepare_summary_memory   admission (vector, scalars, provenance gate,
//                            sanitising, namespace, calibrated importance)
//                            and every stored form, outside any lock;
//   stage_summary_memory     under the writer, inside the caller's
//                            transaction: the memory row, its session stamp,
//                            the namespace's importance statistics, the
//                            applied "record" entry, the pending
//                            "materialize_record_post" entry, and the vector
//                            staged hidden in the delta index;
//   publish_summary_memory   after the commit, still under the writer: the
//                            vector published, the scoring cache and the
//                            namespace's visible sequence brought in step.
//
// A transaction that rolls back withdraws the staged vector (the guard of
// the staged memory is destroyed unpublished).

#ifndef VEXLORDB_COGNITION_CONSOLIDATION_RECORD_H_
#define VEXLORDB_COGNITION_CONSOLIDATION_RECORD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sqlite.h"
#include "engine/reservation.h"
#include "memories/admission.h"

namespace vexlordb {

class VexlorDB;
struct SearchState;

namespace cognition {

// An admitted memory with its stored forms. Not movable: `rec` borrows
// `input`.
struct PreparedMemory {
  memories::RecordInput input;
  memories::AdmittedRecord rec;
  std::string rid;
  std::string record_op_id;
  double now = 0;
  std::string stored_text;
  std::string stored_metadata;
  Blob stored_embedding;
  std::array<uint8_t, 32> embedding_hash{};
  std::string record_entry;  // payload text, sealed on an encrypted database
  std::string post_entry;

  PreparedMemory() = default;
  PreparedMemory(const PreparedMemory&) = delete;
  PreparedMemory& operator=(const PreparedMemory&) = delete;
};

// Admits `input` as "record" admits a caller's memory written at `now`.
// Throws the admission errors (InvalidEmbedding, InvalidScalar,
// ProvenanceInconsistent) and Encryption.
std::unique_ptr<PreparedMemory> prepare_summary_memory(VexlorDB& db, memories::RecordInput input,
                                                       double now);

// A memory written inside an open transaction, waiting for its commit.
struct StagedMemory {
  uint64_t seq = 0;
  std::optional<std::string> session_id;
  std::unique_ptr<ReservationGuard> reservation;
};

// Writes `memory` inside the caller's transaction on the writer `conn`,
// under the search state `state`. Throws Backpressure when the drain is too
// far behind, and Database.
StagedMemory stage_summary_memory(VexlorDB& db, Connection& conn,
                                  const std::shared_ptr<const SearchState>& state,
                                  const PreparedMemory& memory);

// After the transaction has committed, with the writer still held.
void publish_summary_memory(VexlorDB& db, StagedMemory& staged, const PreparedMemory& memory);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_CONSOLIDATION_RECORD_H_
