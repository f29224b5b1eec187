// The write pipeline: the one way a new memory is written, whichever route
// it takes (a single record, a batch, a queued write and its later
// materialisation by the drain, and the writers of other subsystems that
// make memories: consolidation summaries, split facts, replicated records).
//
// Four steps:
//   prepare  holding no lock: admission has checked the input (the caller's
//            checks name the caller's operation, admit_record() does the
//            rest); prepare_record() mints the
//            rid and the operation id, reads the clock once, and makes the
//            stored forms (sealed on an encrypted database), the embedding
//            hash and the "record" payload;
//   stage    inside a write transaction on the writer, the caller's own:
//            RecordStage::stage() re-probes keyed records' claims, calibrates
//            the importance, stages the vectors hidden in the delta index
//            (before any SQL, so a full index refuses first), and writes the
//            claims, the memory rows (one statement), the session counts,
//            the applied "record" entries and the follow-up of the route
//            (below), then the namespaces' importance statistics;
//   commit   the caller's;
//   publish  RecordStage::publish(), right after the commit while the writer
//            is still held, so writes are published in commit order: the
//            vectors of the stage become searchable together (a search sees
//            none or all of them), then the scoring cache, the graph index,
//            the visible sequences and the counters follow. It never
//            fails: the delta index takes whatever was committed.
//
// A single record is a batch of one. The routes differ only in what follows
// the rows:
//   kSync         a pending "materialize_record_post" entry per record, so the
//                 drain extracts its entities off the caller's thread; refused
//                 with Backpressure when the drain is too far behind;
//   kBatch        the entities the batch extracted and the statements it read
//                 before taking the writer (PreparedRecord::extracted),
//                 written and linked at once; no pending entry, no backlog
//                 check;
//   kQueued       no row yet: one pending "record" entry per record carrying
//                 the payload, the name of the embedder to produce the vector
//                 and the caller's vector if any; the drain materialises it;
//   kMaterialise  the drain's materialisation of a queued entry: the row
//                 (an existing row with the rid is kept), its vector and the
//                 statement readings of a row it wrote; no claim, entry or
//                 statistics (the queued write made them).
//
// Use, inside any writer's own transaction:
//
//     std::vector<memories::PreparedRecord> records;
//     records.push_back(memories::prepare_record(
//         db, input, memories::admit_record(db, input, PayloadApi::Record), vector));
//     memories::RecordStage stage(db, db.search_state(), memories::StageRoute::kSync);
//     WriteScope scope = db.begin_write();
//     ... the writer's own statements ...
//     std::vector<std::string> rids = stage.stage(scope.conn(), records);
//     scope.commit();
//     stage.publish();
//
// Until publish() a stage holds its vectors hidden; a stage that ends
// without publish() (an exception before the commit, a savepoint rolled
// back) withdraws them, as the rows went with the transaction. Declare the
// stage before the WriteScope: it must outlive the transaction.

#ifndef VEXLORDB_MEMORIES_WRITE_PIPELINE_H_
#define VEXLORDB_MEMORIES_WRITE_PIPELINE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/payload_digest.h"
#include "base/sqlite.h"
#include "engine/scoring_cache.h"
#include "knowledge/statements.h"
#include "memories/admission.h"

namespace vexlordb {

class Interrupt;
class VexlorDB;
struct SearchState;

namespace memories {

// Pending entries the drain may fall behind by before writes that leave one
// are refused.
inline constexpr int64_t kMaxPendingOps = 10000;
// The retry hint of that refusal, in milliseconds.
inline constexpr uint64_t kPendingRetryAfterMs = 100;

// Backpressure when the drain is kMaxPendingOps or more entries behind.
void check_pending_backlog(const VexlorDB& db);

// The entities of a record's text, extracted before the writer is taken by
// a write that links them at once, and what the text states (stored as its
// statement readings, engine/statement_readings.h).
struct ExtractedEntities {
  std::vector<std::string> entities;  // heuristic entities, first-seen order
  std::vector<std::string> links;     // the entities, then known names the text mentions
  statements::TextReading stated;
};

// One new memory, admitted and ready to be staged. Owns everything it
// needs; the input it was made from may go.
struct PreparedRecord {
  std::string rid;
  std::string text;        // sanitised, in the clear
  std::string namespace_;  // "default" when the input's was blank
  std::string memory_type, domain, source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;  // exactly as given
  std::optional<PayloadDigest> digest;         // present exactly when keyed
  std::optional<std::string> origin_actor;     // the engine's actor id when keyed
  double raw_importance = 0;                   // as requested
  double importance = 0;                       // calibrated when staged
  double valence = 0, half_life = 0, certainty = 0;
  bool flagged = false;  // the provenance gate flagged the write (warn mode)
  // Empty only for a queued write whose text the engine embeds later.
  std::vector<float> vector;

  // Made by prepare_record(), holding no lock.
  double now = 0;  // created_at, updated_at and last_access
  std::string op_id;  // of the "record" entry and the claim
  // The row's values as stored (seal_row_values): text, metadata, source
  // and emotional state sealed when encryption is on, the idempotency key
  // in its keyed form.
  std::string stored_text, stored_metadata, stored_source;
  std::optional<std::string> stored_emotional_state, stored_idempotency_key;
  std::optional<Blob> stored_embedding;  // sealed likewise; none without a vector
  std::array<uint8_t, 32> embedding_hash{};
  nlohmann::json payload;  // the "record" payload, its content sealed

  // Set by a batch before staging (route kBatch).
  std::optional<ExtractedEntities> extracted;
};

// What admission settles for one input besides the input itself.
struct Admission {
  std::string text;        // sanitised
  std::string namespace_;  // "default" when the input's was blank
  bool flagged = false;    // the provenance gate flagged it (warn mode)
  std::optional<PayloadDigest> digest;  // present exactly when keyed
};

// Admission after the caller's own vector and scalar checks (which name the
// caller's operation): the provenance gate, sanitising, the namespace and,
// for a keyed input, the key's checks and the digest of kind `api`. Throws
// ProvenanceInconsistent and InvalidIdempotencyKey; writes nothing.
Admission admit_record(VexlorDB& db, const RecordInput& in, PayloadApi api);

// Makes a record of `in` as `admission` settled it, with `vector` (checked
// by the caller; empty for a queued write without one), created at `now`
// (float seconds; the current time when absent). Throws Serialization and
// Encryption.
PreparedRecord prepare_record(VexlorDB& db, const RecordInput& in, Admission admission,
                              std::vector<float> vector,
                              std::optional<double> now = std::nullopt);

// Sets the row's stored values of `rec` (text, source, emotional state and
// idempotency key as the record holds them, and `metadata`): sealed or keyed
// with `provider`, each a copy without one. Throws Serialization and
// Encryption.
void seal_row_values(const EncryptionProvider* provider, PreparedRecord& rec,
                     const nlohmann::json& metadata);

// The members of a "record" payload that are sealed at rest (every free text
// of the memory; the rest is ids, numbers, namespace, domain and type).
inline constexpr std::array<const char*, 5> kSealedRecordMembers = {
    "emotional_state", "idempotency_key", "metadata", "source", "text"};

enum class StageRoute { kSync, kBatch, kQueued, kMaterialise };

// Records staged in one write transaction and published after its commit.
class RecordStage {
 public:
  // An entities row as a batch's upserts left it, for the graph index.
  struct EntityRow {
    std::string name;
    std::string entity_type;
    uint32_t mention_count;
  };

  // Vectors go into the delta index of `state`, rows carry its generation.
  // With an `interrupt`, stage() looks at it between records and between
  // statements, and throws Interrupted once it is requested.
  RecordStage(VexlorDB& db, std::shared_ptr<const SearchState> state, StageRoute route,
              const Interrupt* interrupt = nullptr);
  ~RecordStage();
  RecordStage(const RecordStage&) = delete;
  RecordStage& operator=(const RecordStage&) = delete;

  // Stages `records` (in order) inside the write transaction open on the
  // writer `conn`; call it once. Returns each record's rid: the record's
  // own, or for a keyed record whose key a committed write with the same
  // payload holds, that write's (the record is then not written). Sets each
  // written record's calibrated importance. Throws IdempotencyConflict,
  // Backpressure (kSync, kQueued: the drain's backlog; any route but
  // kQueued: a delta index at its memory bound), Database, Serialization,
  // Interrupted; the caller's transaction must then roll back.
  std::vector<std::string> stage(Connection& conn, std::span<PreparedRecord> records);

  // After the caller's commit, still holding the writer: makes what was
  // staged visible (see the file comment). Never fails.
  void publish() noexcept;

 private:
  struct Written;  // what publish() needs of one written record

  void stage_rows(Connection& conn, std::span<PreparedRecord*> records);
  void stage_queued(Connection& conn, std::span<PreparedRecord*> records);
  void stage_materialised(Connection& conn, std::span<PreparedRecord*> records);
  void withdraw() noexcept;

  VexlorDB& db_;
  std::shared_ptr<const SearchState> state_;
  const StageRoute route_;
  const Interrupt* const interrupt_;  // may be null
  std::vector<Written> written_;
  // The rows the batch's entity upserts left, in the order each was first
  // written (kBatch).
  std::vector<EntityRow> entity_rows_;
  // Vectors staged hidden in the delta index, (rid, seq); withdrawn unless
  // published.
  std::vector<std::pair<std::string, uint64_t>> staged_;
  uint64_t pending_entries_ = 0;
  bool published_ = false;
};

}  // namespace memories
}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_WRITE_PIPELINE_H_
