// VexlorDB: the engine object, one per open database.
//
// Ownership and lifetime
// ----------------------
// The engine is shared through std::shared_ptr: the Python object and the
// SQL proxies hold strong references, the background workers weak ones,
// which they upgrade for one pass at a time. close() is only called by a
// holder that saw itself as the last strong reference, but a worker can
// upgrade its weak reference at that very moment. So close() closes only the
// connections, marking the pool closed under each connection's mutex; every
// later attempt to take a connection (such as a worker's pass that won the
// race) fails with an error instead of touching a closed handle. All
// in-memory state (indexes, caches, search state) stays valid until the last
// strong reference goes and the destructor runs, possibly on a worker
// thread: the destructor touches no Python object and joins no thread (the
// workers are owned by the Python object, not by the engine).
//
// Lock discipline
// ---------------
//  - The writer connection's mutex is not re-entrant. Public operations that
//    lock it never call another public operation that locks it; internal
//    routines that run under it take the open Connection as a parameter.
//    Test builds use an owner-checking mutex that aborts on a re-lock.
//  - The writer mutex and the graph index lock are never held together:
//    statements run under the writer, the writer is released, then the graph
//    index is changed under its write lock.
//  - Where two in-memory locks are held, the scoring cache lock comes before
//    the graph index lock; no thread takes a read lock twice.
//  - The clock's mutex is innermost: nothing is locked while it is held.
//  - The search state is published by atomic pointer swap; readers take no
//    lock. Replacements are serialised by the slot's derivation mutex.

#ifndef VEXLORDB_ENGINE_ENGINE_H_
#define VEXLORDB_ENGINE_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/hlc.h"
#include "base/provenance.h"
#include "base/sqlite.h"
#include "embedder/embedder.h"
#include "engine/connections.h"
#include "engine/reembed.h"
#include "engine/scoring_cache.h"
#include "engine/write_router.h"
#include "knowledge/graph_index.h"
#include "vector/search_state.h"

namespace vexlordb {

struct MountedPack;  // a knowledge pack mounted beside the database

// One claim as its writer hands it in: the subject `src` stands in relation
// `rel_type` to `dst` within a namespace.
struct ClaimInput {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string namespace_;
  int32_t polarity = 1;
  std::string modality;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string extractor;
  std::optional<std::string> extractor_version;
  std::string confidence_band;
  std::optional<std::string> source_memory_rid;
  std::optional<int64_t> span_start;
  std::optional<int64_t> span_end;
  double weight = 1.0;
};

// The embedder identity recorded in `meta`.
struct EmbedderIdentity {
  std::string digest;
  std::optional<std::string> name;
  uint64_t dim = 0;
};

// One snapshot of the engine's counters, fields in report order.
struct Stats {
  int64_t active_memories = 0;
  int64_t consolidated_memories = 0;
  int64_t tombstoned_memories = 0;
  int64_t archived_memories = 0;
  int64_t edges = 0;
  int64_t entities = 0;
  int64_t operations = 0;
  int64_t open_conflicts = 0;
  int64_t resolved_conflicts = 0;
  int64_t pending_triggers = 0;
  int64_t active_patterns = 0;
  uint64_t scoring_cache_entries = 0;
  uint64_t vec_index_entries = 0;
  uint64_t graph_index_entities = 0;
  uint64_t graph_index_edges = 0;
  std::string status_read_policy;
  int64_t superseded_records = 0;
  uint64_t superseded_served_since_boot = 0;
  std::string provenance_gate_mode;
  uint64_t provenance_flagged_since_boot = 0;
};

// A stored embedding after decryption and decompression.
struct EmbeddingWithGeneration {
  Blob bytes;  // little-endian f32
  int64_t generation = 0;
};

class VexlorDB : public std::enable_shared_from_this<VexlorDB> {
 public:
  // Opens (creating when missing) the database at `path`. A dimension of 64
  // attaches the built-in embedder.
  static std::shared_ptr<VexlorDB> open(const std::string& path, size_t embedding_dim);
  // The same with encryption at rest under a 32-byte master key.
  static std::shared_ptr<VexlorDB> open_encrypted(const std::string& path, size_t embedding_dim,
                                                  std::span<const uint8_t> master_key);
  // Dimension 64 with the built-in embedder.
  static std::shared_ptr<VexlorDB> with_default(const std::string& path);

  ~VexlorDB();
  VexlorDB(const VexlorDB&) = delete;
  VexlorDB& operator=(const VexlorDB&) = delete;

  // Closes the connections. Called by the last strong holder; see the
  // lifetime notes above. Idempotent.
  void close();

  // ---- Identity and settings -------------------------------------------
  const std::string& db_path() const { return db_path_; }
  const std::string& actor_id() const { return actor_id_; }
  size_t embedding_dim() const { return embedding_dim_; }
  bool is_encrypted() const { return encryption_.has_value(); }
  const EncryptionProvider* encryption() const {
    return encryption_ ? &*encryption_ : nullptr;
  }

  bool status_read_policy() const { return status_read_policy_.load(); }
  void set_status_read_policy(bool exclude_superseded);
  GateMode provenance_gate_mode() const;
  void set_provenance_gate_mode(GateMode mode);
  // The write gate under the engine's mode; counts flagged writes.
  GateVerdict gate_provenance(std::string_view source, const nlohmann::json& metadata);

  // ---- Connections ------------------------------------------------------
  ConnectionGuard conn() { return pool_->writer(); }
  ConnectionGuard read_conn() { return pool_->reader(); }
  size_t read_pool_size() const { return pool_->reader_count(); }
  // One `meta` value read on a connection the caller holds.
  static std::optional<std::string> get_meta(Connection& conn, std::string_view key);
  static std::unordered_map<std::string, std::string> load_active_sessions(Connection& conn);

  // ---- Clock and operation log -------------------------------------------
  Hlc tick_hlc() { return clock_->tick(); }
  Hlc merge_hlc(const Hlc& remote) { return clock_->merge(remote); }

  // Appends an applied entry outside any transaction; takes the writer.
  std::string log_op(std::string_view op_type, const std::optional<std::string>& target_rid,
                     const nlohmann::json& payload,
                     const std::optional<Blob>& embedding_hash = std::nullopt);
  // Appends an applied entry inside the caller's transaction on `conn`.
  std::string log_op_in_tx(Connection& conn, std::string_view op_type,
                           const std::optional<std::string>& target_rid,
                           const nlohmann::json& payload, const std::optional<Blob>& embedding_hash,
                           const std::optional<Blob>& embedding, int64_t applied_generation,
                           const std::optional<std::string>& op_id = std::nullopt);
  // Appends a pending entry inside the caller's transaction on `conn`.
  std::string log_op_pending_in_tx(Connection& conn, std::string_view op_type,
                                   const std::optional<std::string>& target_rid,
                                   const nlohmann::json& payload);
  // Marks a pending entry applied; true when a row changed.
  bool mark_op_applied(const std::string& op_id);
  void bump_visible_seq(const std::string& namespace_, uint64_t seq);
  std::optional<uint64_t> visible_seq(const std::string& namespace_) const;
  // Entries not yet applied (never below zero).
  uint64_t pending_ops() const;
  // The count of pending entries; a writer that committed one raises it.
  std::atomic<int64_t>& pending_ops_counter() { return pending_ops_; }
  uint64_t next_delta_seq() { return delta_seq_.fetch_add(1) + 1; }

  // One pass over the oldest pending entries; returns how many it applied.
  size_t apply_pending_ops_once(int64_t limit);

  // Writes one claim with its proposition, entities and warrant state;
  // returns the claim id.
  std::string ingest_claim(const ClaimInput& claim);

  // ---- Search state and embedders ----------------------------------------
  std::shared_ptr<const SearchState> search_state() const { return search_state_->load(); }
  SearchStateSlot& search_state_slot() { return *search_state_; }
  bool has_embedder() const;
  void set_embedder(std::shared_ptr<Embedder> embedder);
  void set_embedder_named(const std::string& name);
  std::vector<float> embed(std::string_view text);
  int64_t count_indexed_memories_for_set_embedder();
  static std::array<uint8_t, 32> embedding_hash(std::span<const float> vector);

  std::optional<EmbedderIdentity> embedder_identity();
  static std::optional<EmbedderIdentity> read_embedder_identity(Connection& conn);
  static void persist_embedder_identity(Connection& conn, const std::optional<std::string>& name,
                                        const std::string& digest, uint64_t dim);
  void stamp_embedder_identity_once();
  std::string adopt_embedder_identity();
  std::optional<ReembedStatus> reembed_status();

  // ---- Vector index -------------------------------------------------------
  static HnswIndex build_vec_index_with_enc(Connection& conn, size_t dim,
                                            const EncryptionProvider* provider);
  size_t rebuild_vec_index();
  // Stored embeddings by rid, decrypted and decompressed; rows without an
  // embedding are left out.
  std::unordered_map<std::string, EmbeddingWithGeneration> read_embeddings_for_rids(
      std::span<const std::string> rids);

  // ---- Caches and in-memory state ----------------------------------------
  ScoringCache& scoring_cache() { return scoring_cache_; }
  void cache_insert(std::string rid, ScoringRow row) {
    scoring_cache_.insert(std::move(rid), std::move(row));
  }
  void cache_remove(const std::string& rid) { scoring_cache_.remove(rid); }

  // The graph index under its reader-writer lock.
  template <typename Fn>
  auto with_graph_read(Fn&& fn) const {
    std::shared_lock<std::shared_mutex> lock(graph_mu_);
    return fn(static_cast<const GraphIndex&>(graph_));
  }
  template <typename Fn>
  auto with_graph_write(Fn&& fn) {
    std::unique_lock<std::shared_mutex> lock(graph_mu_);
    return fn(graph_);
  }

  std::optional<std::string> active_session(const std::string& namespace_) const;
  void set_active_sessions(std::unordered_map<std::string, std::string> sessions);

  WriteRouter& write_router() { return *write_router_; }

  // Activity counters since the engine was opened.
  std::atomic<uint64_t>& superseded_served_counter() { return superseded_served_; }
  std::atomic<uint64_t>& provenance_flagged_counter() { return provenance_flagged_; }
  std::atomic<uint64_t>& correction_epoch() { return correction_epoch_; }

  Stats stats(const std::optional<std::string>& namespace_);

 private:
  VexlorDB() = default;
  static std::shared_ptr<VexlorDB> open_impl(const std::string& path, size_t embedding_dim,
                                             std::optional<SecretKey> master_key);
  void finish_construction();
  void remount_installed();

  // Post-record work of the drain, by entry type.
  void apply_queued_record(const std::string& payload_text);
  void apply_post_record(const std::string& payload_text);
  void apply_post_record_with_rid(const std::string& payload_text);

  std::string db_path_;
  std::string actor_id_;
  size_t embedding_dim_ = 0;

  std::unique_ptr<ConnectionPool> pool_;
  ScoringCache scoring_cache_;

  mutable std::mutex visible_seq_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> visible_seq_;
  std::condition_variable visible_seq_signal_;

  mutable std::shared_mutex graph_mu_;
  GraphIndex graph_;

  std::optional<EncryptionProvider> encryption_;

  mutable std::shared_mutex sessions_mu_;
  std::unordered_map<std::string, std::string> active_sessions_;

  std::shared_ptr<WriteRouter> write_router_ = std::make_shared<WriteRouter>();
  std::unique_ptr<SearchStateSlot> search_state_;

  mutable std::shared_mutex packs_mu_;
  std::vector<std::shared_ptr<MountedPack>> mounted_packs_;

  std::unique_ptr<HybridClock> clock_;

  std::atomic<uint64_t> delta_seq_{0};
  std::atomic<int64_t> pending_ops_{0};
  std::atomic<uint64_t> superseded_served_{0};
  std::atomic<uint64_t> provenance_flagged_{0};
  std::atomic<uint64_t> correction_epoch_{0};

  std::atomic<bool> status_read_policy_{false};
  std::atomic<uint8_t> provenance_gate_mode_{0};
  std::atomic<bool> identity_stamped_{false};
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_ENGINE_H_
