// Materialising one received entry: its change written into this
// database's tables by replication's own statements (not the local write
// path), inside the caller's transaction and the entry's savepoint, with the
// in-memory steps left for after the commit.
//
// Payload reading is lenient: a missing or mistyped field takes its
// default, an entry without its key field changes nothing, and an operation
// type without a handler is stored without effect. Only the errors of the
// statements that carry the change are raised.

#ifndef VEXLORDB_REPLICATION_MATERIALIZE_H_
#define VEXLORDB_REPLICATION_MATERIALIZE_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "replication/oplog_entry.h"
#include "replication/publish.h"
#include "vector/search_state.h"

namespace vexlordb {

class VexlorDB;

namespace replication {

// The vector a received memory (a record, a consolidation's summary, a
// corrected text) is stored with, decided before the writer is taken.
struct PreparedVector {
  // None: the memory waits for a vector (no usable one was sent and no
  // engine embedder is attached).
  std::optional<std::vector<float>> values;
  std::optional<std::string> model;  // the embedder name stored with it
};

// What the entries of one batch touched, for the entity linking that follows
// the batch.
struct TouchedByBatch {
  std::vector<std::string> names;     // entities of related edges
  std::vector<std::string> memories;  // memories written or rewritten
  std::vector<std::string> awaiting_vector;
  std::vector<std::string> corrected;  // texts corrected: graph links to resync
};

// What an entry's log row keeps in its embedding column (sealed), with the
// search generation it belongs to.
struct LoggedVector {
  std::optional<std::vector<uint8_t>> bytes;
  std::optional<int64_t> generation;
};

// One entry being materialised.
struct EntryContext {
  VexlorDB& db;
  Connection& conn;
  const OplogEntry& entry;
  const SearchState& state;      // the search state the batch writes under
  const PreparedVector* vector;  // record, consolidate and correct entries
  // Steps run after the commit, while the writer is still held.
  std::vector<std::function<void()>>& after_commit;
  VectorPublications& vectors;
  TouchedByBatch& touched;
  LoggedVector& logged;
  // Steps run inside the transaction once the entry is in the log, for
  // what reads it there (a summary's rule reads its corrections).
  std::vector<std::function<void()>> once_logged = {};
};

// Materialises the entry; a type without a handler does nothing.
void materialize(EntryContext& ctx);

// True for the types that have a handler.
bool materialises(std::string_view op_type);

// ---- Handlers shared between the files of this folder -------------------

void materialize_relate(EntryContext& ctx);
void materialize_conflict_detect(EntryContext& ctx);
void materialize_conflict_resolve(EntryContext& ctx);
void materialize_pattern_upsert(EntryContext& ctx);
void materialize_trigger_fire(EntryContext& ctx);
void materialize_trigger_state(EntryContext& ctx);

// An entry of this database's log read back: one that arrived (or was
// made) before the row it targets, and changed nothing then.
struct LoggedEntry {
  std::string op_type;
  std::string op_id;
  std::vector<uint8_t> hlc;
  std::string origin_actor;
  double timestamp = 0;    // seconds, at its origin
  nlohmann::json payload;  // opened
  // The vector the entry's row keeps (sealed as stored), with the search
  // generation it belongs to.
  std::optional<Blob> embedding;
  std::optional<int64_t> generation;
};

// The loser a resolution payload forgets: keep strategies only.
std::optional<std::string> keep_loser(const nlohmann::json& resolution);

// The resolution of a conflict in force here: the newest "conflict_resolve"
// entry of it the log holds, by (hlc, op_id), its payload opened (one that
// does not open reads as empty: it forgets nothing).
struct ResolutionInForce {
  std::vector<uint8_t> hlc;
  std::string op_id;
  nlohmann::json payload;
};
std::optional<ResolutionInForce> resolution_in_force(Connection& conn,
                                                     const EncryptionProvider* enc,
                                                     const std::string& conflict_id);

// The conflict (other than `except`) whose resolution in force forgets
// `rid`, with that resolution; the smallest such id, or none. Only the
// conflicts this database holds are looked at: a resolution whose conflict
// has not arrived forgets its loser again when the conflict arrives.
std::optional<std::pair<std::string, ResolutionInForce>> resolution_forgetting(
    Connection& conn, const EncryptionProvider* enc, const std::string& rid,
    const std::string& except);

// The first "conflict_detect" entry of a conflict the log holds, by (hlc,
// op_id); its payload as stored.
struct Detection {
  std::vector<uint8_t> hlc;
  std::string op_id;
  std::string origin_actor;
  std::string payload;
};
std::optional<Detection> first_logged_detection(Connection& conn, const std::string& conflict_id);

// Gives conflict `conflict_id` what the detection `p` (an opened
// "conflict_detect" payload, of the entry stamped `hlc` by `origin_actor`)
// found: sides, entity, relation type, time, detector, reason and stamp.
// Its kind, priority, status and resolution stay.
void take_detection(Connection& conn, const EncryptionProvider* enc,
                    const std::string& conflict_id, const nlohmann::json& p,
                    std::span<const uint8_t> hlc, const std::string& origin_actor);

// Closes conflict `conflict_id`, which has just arrived here, by the
// resolution in force in the log (the newest "conflict_resolve" entry of
// it), if there is one, forgetting its loser.
void settle_by_logged_resolution(EntryContext& ctx, const std::string& conflict_id);

// The payload of an entry this log holds, parsed and opened; none when it
// is not JSON or does not open here (such an entry decides nothing).
std::optional<nlohmann::json> opened_payload(EntryContext& ctx, const std::string& text);

// The forgets and corrections of memory `rid` this log holds, in (hlc,
// op_id) order, their payloads opened (an entry that does not open is left
// out): one indexed read of the log by target.
std::vector<LoggedEntry> logged_changes_of(EntryContext& ctx, const std::string& rid);

// Forgets `rid`, a memory that has just arrived here, when the resolution in
// force of a conflict this database holds forgot it. True then.
bool forget_if_resolution_lost(EntryContext& ctx, const std::string& rid);

// The text of a memory's record entry or consolidation summary that needs a
// vector; none when the entry writes no memory.
std::optional<std::string> memory_text_needing_vector(const OplogEntry& entry);

// Tombstones `rid` (an active or consolidated memory) inside the
// transaction, breaking its record links, with `reason` stored as its
// tombstone reason; the summaries made from it are settled, and the
// in-memory steps (scoring cache, vector index, graph links) are queued.
// True when the row changed.
bool tombstone_in_tx(EntryContext& ctx, const std::string& rid, double updated_at,
                     const std::optional<std::string>& reason);

// Brings the summaries made from `rid` (and `rid`, when it is one, unless
// `above_only`) in line with the state of their sources here
// (memories/summary_serving.h) inside the transaction; their in-memory
// steps are queued. True when a row changed.
bool settle_summaries(EntryContext& ctx, const std::string& rid, bool above_only = false);

// The first column of the first row as text, or none; kept prepared.
std::optional<std::string> cached_opt_text(Connection& conn, std::string_view sql,
                                           std::string_view param);

// Payload readers (missing or mistyped members take the default).
std::string text_or(const nlohmann::json& p, const char* key, std::string_view fallback);
double number_or(const nlohmann::json& p, const char* key, double fallback);
std::optional<std::string> opt_text(const nlohmann::json& p, const char* key);
// The member as compact JSON text when present (null included), else
// `fallback`.
std::string json_text_or(const nlohmann::json& p, const char* key, std::string_view fallback);
std::vector<std::string> string_list(const nlohmann::json& p, const char* key);

}  // namespace replication
}  // namespace vexlordb

#endif  // VEXLORDB_REPLICATION_MATERIALIZE_H_
