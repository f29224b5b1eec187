#include "replication/apply.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/compression.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/graph_links.h"
#include "claims/memory_links.h"
#include "claims/memory_mentions.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/oplog_retention.h"
#include "engine/savepoint.h"
#include "replication/materialize.h"
#include "replication/received_log.h"
#include "replication/replicated_correct.h"
#include "replication/sealing.h"
#include "replication/vectors.h"

namespace vexlordb::replication {
namespace {

constexpr std::string_view kTarget = "vexlordb::replication";

// Runs the in-memory steps of committed entries. A step that fails is
// logged: its change is durable, and the caches and indexes follow it at the
// next rebuild.
void run_after_commit(std::vector<std::function<void()>>& steps) {
  for (auto& step : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      LOG_WARN(kTarget, "in-memory step after a replicated change failed", {{"error", e.what()}});
    }
  }
  steps.clear();
}

// The gate: with an authoritative origin, no entry that changes this
// database may come from elsewhere. The whole batch is checked first.
void check_origins(const std::optional<std::string>& authority,
                   std::span<const OplogEntry> entries) {
  if (!authority) return;
  for (const OplogEntry& e : entries) {
    if (materialises(e.op_type) && e.origin_actor != *authority) {
      throw VexlorDbError::OriginRejected(e.op_type, e.origin_actor, *authority);
    }
  }
}

// The vectors of the memories a run of entries writes, decided before the
// writer is taken: the sender's when it belongs to this database's space,
// else the engine embedder's (one batch call), else none (the memory waits).
// A vector the entry cannot be applied with (not finite, an embedder error)
// is kept as the entry's error and raised when its turn comes, so the
// entries before it are applied.
struct Prepared {
  std::vector<PreparedVector> vectors;               // by position in the run
  std::vector<std::optional<VexlorDbError>> errors;  // likewise
};

Prepared prepare_vectors(VexlorDB& db, const SearchState& state, std::span<const OplogEntry> run) {
  Prepared out;
  out.vectors.resize(run.size());
  out.errors.resize(run.size());
  std::vector<size_t> to_embed;
  std::vector<std::string> texts;
  {
    ConnectionGuard reader = db.reader();
    for (size_t i = 0; i < run.size(); ++i) {
      const OplogEntry& e = run[i];
      if (e.op_type == "correct") {
        if (entry_known(*reader, e.op_id)) continue;
        try {
          out.vectors[i] = correction_vector(state, e);
        } catch (const VexlorDbError& err) {
          out.errors[i] = err;
        }
        continue;
      }
      std::optional<std::string> text = memory_text_needing_vector(e);
      if (!text || entry_known(*reader, e.op_id)) continue;
      if (e.embedding) {
        std::vector<float> shipped = deserialize_f32(*e.embedding);
        if (usable_in(state, member_text(e.payload, kVectorIdentityMember), shipped.size())) {
          try {
            require_finite(e.op_type, shipped);
            out.vectors[i].values = std::move(shipped);
            out.vectors[i].model = state.embedder_name;
          } catch (const VexlorDbError& err) {
            out.errors[i] = err;
          }
          continue;
        }
      }
      if (state.embedder) {
        to_embed.push_back(i);
        texts.push_back(std::move(*text));
      }
    }
  }
  if (to_embed.empty()) return out;
  std::vector<std::vector<float>> made;
  try {
    made = state.embedder->embed_batch(texts);
  } catch (const EmbedderError& e) {
    for (size_t i : to_embed) out.errors[i] = VexlorDbError::Inference(e.what());
    return out;
  }
  for (size_t k = 0; k < to_embed.size() && k < made.size(); ++k) {
    const size_t i = to_embed[k];
    if (made[k].size() != state.provenance.dim()) {
      out.errors[i] =
          VexlorDbError::Inference(str_cat("embedder returned len ", made[k].size(),
                                           " but the database's dimension is ",
                                           state.provenance.dim()));
      continue;
    }
    out.vectors[i].values = std::move(made[k]);
    out.vectors[i].model = state.embedder_name;
  }
  return out;
}

// Applies a run of entries in one write transaction, each entry in a
// savepoint with its log row. On an error the failing entry's savepoint is
// rolled back, the entries before it are committed and published, and the
// error is raised.
void apply_run(VexlorDB& db, std::span<const OplogEntry> run, ApplyResult& result,
               TouchedByBatch& touched) {
  // The write gate keeps a re-embedding cutover from changing the vector
  // space between the vectors' preparation and their write; while one is
  // in progress the memories wait for their vectors.
  std::optional<SyncWriteGuard> admitted = db.write_router().try_enter_sync_writer();
  std::shared_ptr<const SearchState> state = db.search_state();
  Prepared prepared;
  if (admitted) {
    prepared = prepare_vectors(db, *state, run);
  } else {
    prepared.vectors.resize(run.size());
    prepared.errors.resize(run.size());
  }

  std::vector<std::function<void()>> after_commit;
  VectorPublications vectors;
  std::optional<VexlorDbError> failure;
  uint64_t applied = 0;
  uint64_t skipped = 0;
  uint64_t pending_logged = 0;
  const size_t corrected_before = touched.corrected.size();
  {
    WriteScope scope = db.begin_write();
    Connection& conn = scope.conn();
    // A state published meanwhile (an embedder attached) may not take the
    // vectors made for the one before: those memories wait instead.
    const std::shared_ptr<const SearchState> now = db.search_state();
    if (now->generation != state->generation ||
        now->embedder_fingerprint != state->embedder_fingerprint) {
      for (PreparedVector& v : prepared.vectors) v.values.reset();
      state = now;
    }
    const size_t awaiting_before = touched.awaiting_vector.size();
    for (size_t i = 0; i < run.size(); ++i) {
      const OplogEntry& e = run[i];
      std::vector<std::function<void()>> steps;
      TouchedByBatch entry_touched;
      LoggedVector logged;
      try {
        SavepointGuard unit(conn, "replicated_entry");
        // An entry held, or a reinforcement a held one stands for (one
        // this log removed as superseded, sent again).
        if (entry_known(conn, e.op_id) ||
            oplog_retention::held_reinforcement_stands_for(conn, e.op_type, e.target_rid, e.hlc)) {
          unit.release();
          ++skipped;
          continue;
        }
        if (prepared.errors[i]) throw *prepared.errors[i];
        merge_entry_clock(db, e);
        EntryContext ctx{db,      conn,          e,     *state, &prepared.vectors[i], steps,
                         vectors, entry_touched, logged};
        materialize(ctx);
        log_received_entry(db, conn, e, logged.bytes, logged.generation);
        for (const std::function<void()>& step : ctx.once_logged) step();
        unit.release();
      } catch (const VexlorDbError& err) {
        failure = err;
        break;
      }
      ++applied;
      for (auto& step : steps) after_commit.push_back(std::move(step));
      auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
        for (std::string& s : from) to.push_back(std::move(s));
      };
      append(touched.names, entry_touched.names);
      append(touched.memories, entry_touched.memories);
      append(touched.awaiting_vector, entry_touched.awaiting_vector);
      append(touched.corrected, entry_touched.corrected);
    }
    const std::vector<std::string> waiting(
        touched.awaiting_vector.begin() + static_cast<std::ptrdiff_t>(awaiting_before),
        touched.awaiting_vector.end());
    // A failing commit raises, and nothing of the run stands.
    pending_logged = log_awaiting_vectors(db, conn, waiting);
    std::optional<PublicationWindow> window;
    if (touched.corrected.size() > corrected_before) window.emplace(db);
    scope.commit();
    result.applied += applied;
    result.skipped += skipped;
    db.note_pending_committed(pending_logged);
    run_after_commit(after_commit);
    vectors.publish(db);
  }
  vectors.flush(db);
  admitted.reset();
  // The graph index follows the corrected texts' links; it reads them on
  // the writer, so only once the run has released it.
  for (size_t i = corrected_before; i < touched.corrected.size(); ++i) {
    try {
      claims::resync_memory_graph_links_after_correction(db, touched.corrected[i]);
    } catch (const VexlorDbError& e) {
      LOG_WARN(kTarget,
               "graph-index resync after replicated correction failed; stale links until reload",
               {{"rid", touched.corrected[i]}, {"error", e.message()}});
    }
  }
  if (failure) throw *failure;
}

// Links the entities the batch related to the memories that mention them,
// and the memories the batch wrote to every entity they mention. A failure
// is logged; the batch stands.
void link_touched(VexlorDB& db, TouchedByBatch& touched) {
  if (touched.names.empty() && touched.memories.empty()) return;
  try {
    std::vector<claims::MemoryEntityLink> links;
    {
      WriteScope scope = db.begin_write();
      Connection& conn = scope.conn();
      if (!touched.names.empty()) {
        std::sort(touched.names.begin(), touched.names.end());
        touched.names.erase(std::unique(touched.names.begin(), touched.names.end()),
                            touched.names.end());
        links = claims::link_names_to_memories_in_tx(db, conn, touched.names);
      }
      if (!touched.memories.empty()) {
        std::vector<claims::MemoryEntityLink> more =
            claims::link_memories_to_entities_in_tx(db, conn, touched.memories);
        links.insert(links.end(), more.begin(), more.end());
      }
      scope.commit();
      claims::link_in_graph_index(db, links);
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN(kTarget, "memory-entity linking after a replicated batch failed",
             {{"error", e.message()}});
  }
}

}  // namespace

bool has_materialiser(std::string_view op_type) { return materialises(op_type); }

std::optional<std::string> authoritative_origin(VexlorDB& db) {
  ConnectionGuard conn = db.writer();
  return VexlorDB::get_meta(*conn, "authoritative_origin_actor");
}

ApplyResult apply_ops(VexlorDB& db, std::span<const OplogEntry> entries) {
  check_origins(authoritative_origin(db), entries);
  ApplyResult result;
  TouchedByBatch touched;
  std::optional<VexlorDbError> failure;
  try {
    apply_run(db, entries, result, touched);
  } catch (const VexlorDbError& e) {
    failure = e;
  }
  link_touched(db, touched);
  if (failure) throw *failure;
  return result;
}

// ---- The local log ------------------------------------------------------------

bool entry_known(Connection& conn, const std::string& op_id) {
  CachedStatement st = cached_statement(conn, "SELECT 1 FROM oplog WHERE op_id = ?1");
  st->bind(1, op_id);
  return st->step();
}

void merge_entry_clock(VexlorDB& db, const OplogEntry& entry) {
  if (std::optional<Hlc> remote = Hlc::from_bytes(entry.hlc)) db.merge_hlc(*remote);
}

void log_received_entry(VexlorDB& db, Connection& conn, const OplogEntry& entry,
                        const std::optional<std::vector<uint8_t>>& stored_vector,
                        std::optional<int64_t> generation) {
  // The payload as received, without the transport member, sealed as a
  // local writer seals it (copied only when it changes).
  std::string payload_json;
  if (db.encryption() == nullptr &&
      !(entry.payload.is_object() && entry.payload.contains(kVectorIdentityMember))) {
    payload_json = payload_text(entry.payload);
  } else {
    nlohmann::json payload = entry.payload;
    if (payload.is_object()) payload.erase(kVectorIdentityMember);
    seal_received_payload(db.encryption(), entry.op_type, payload);
    payload_json = payload_text(payload);
  }
  // The vector of a memory lives in its row (export reads it there); a
  // correction keeps the one it was applied with; any other entry keeps
  // what it carried, sealed like every stored vector.
  const bool writes_memory = entry.op_type == "record" || entry.op_type == "record_with_rid" ||
                             entry.op_type == "consolidate" || entry.op_type == "correct";
  std::vector<uint8_t> carried;
  if (!writes_memory && entry.embedding) {
    carried = encrypt_embedding(db.encryption(), *entry.embedding);
  }
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
      "embedding_hash, origin_actor, applied, embedding, applied_generation) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?11)");
  st->bind_all(entry.op_id, entry.op_type, entry.timestamp, entry.target_rid, payload_json,
               entry.actor_id, std::span<const uint8_t>(entry.hlc), entry.embedding_hash,
               entry.origin_actor);
  if (stored_vector) {
    st->bind(10, std::span<const uint8_t>(*stored_vector));
  } else if (!writes_memory && entry.embedding) {
    st->bind(10, std::span<const uint8_t>(carried));
  } else {
    st->bind_null(10);
  }
  st->bind(11, generation);
  st->run();
}

uint64_t log_awaiting_vectors(VexlorDB& db, Connection& conn,
                              const std::vector<std::string>& rids) {
  if (rids.empty()) return 0;
  db.log_op_pending_in_tx(conn, kAwaitingVectorsOp, std::nullopt, {{"rids", rids}});
  return 1;
}

}  // namespace vexlordb::replication
