// VexlorDB: the engine object, one per open database, and the hub the
// subsystems stand on.
//
// The hub
// -------
// VexlorDB holds what every subsystem shares: the connections, the clock,
// the operation-log writers, the caches (scoring rows, graph index, active
// sessions), the published search state and the control of the background
// workers (the drain), with the follower that keeps the in-memory state in
// step with other engines writing to the same file (log_follower.h). The
// subsystems above it (write path, recall, claims, conflicts, replication,
// packs, cognition, sessions) live in folders of
// their own as free functions or small classes that take the engine and the
// open connection. The hub never includes their headers: where the open
// sequence or the drain needs a subsystem (seed rows, pack remount, the
// handler of an operation type), the subsystem registers the step in
// engine/subsystems.h. A subsystem's own state is a member class declared
// (forward only) below and owned here through SubsystemState.
//
// Ownership and lifetime
// ----------------------
// The engine is shared through std::shared_ptr: the Python object and the
// SQL proxies hold strong references; the background workers hold weak ones
// and upgrade them only for the length of one pass. close() is called by the
// Python object's close(), after stopping the workers, whatever SQL proxies
// still hold the engine (they refuse every call from then on). It rolls
// back a transaction a host left open on the writer, then closes only the
// connections, marking the pool closed under each connection's mutex,
// so any later attempt to take a connection fails with an error instead of
// touching a closed handle. In-memory state lives until the destructor
// (the last holder's release), which touches no Python object and joins no
// thread.
// In a forked child an inherited engine never closes its connections (see
// base/fork.h): they belong to the parent.
//
// Writes
// ------
// Every write goes through the one write-transaction primitive,
// begin_write() (or write()): the writer's mutex plus a transaction the
// engine opened with BEGIN IMMEDIATE, rolled back unless committed. Nothing
// writes through writer() directly. Code that runs under the writer lock
// takes the open Connection as a parameter and nests its units as
// savepoints inside the caller's transaction.
//
// Lock order (checked in test builds; base/lock_rank.h)
// ----------------------------------------------------
// Locks are taken in this order, never the other way round:
//   follow -> delta compaction -> drain -> connection (the writer or one
//   reader, never two) -> search-state derivation -> scoring cache -> graph
//   index -> active sessions -> pack mounts -> write router -> delta list ->
//   delta age -> visible sequences -> follow book -> clock.
// Two hazards this order rules out:
//   - read_conn-style nesting: without a read pool (SQLite's own in-memory
//     forms, or VEXLORDB_READ_POOL=0) reader() returns the writer, so a thread holding a reader that asks for the writer
//     (or the reverse) deadlocks there; a thread holds one connection.
//   - set_embedder takes the writer and then the derivation mutex; no code
//     may derive a search state and then ask for a connection.
// The search state is read without locks (atomic pointer); it is replaced
// only through SearchStateSlot::derive(), under the derivation mutex.
// No engine lock is held while Python code runs, and no engine thread ever
// calls into Python (the binding's rule, stated in python/src/py_frame.h).

#ifndef VEXLORDB_ENGINE_ENGINE_H_
#define VEXLORDB_ENGINE_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/encryption.h"
#include "base/hlc.h"
#include "base/lock_rank.h"
#include "base/sqlite.h"
#include "embedder/embedder.h"
#include "engine/connections.h"
#include "engine/gate_mode.h"
#include "engine/reembed.h"
#include "engine/scoring_cache.h"
#include "engine/write_router.h"
#include "engine/write_scope.h"
#include "knowledge/graph_index.h"
#include "vector/search_state.h"

namespace vexlordb {

class DrainState;       // engine/drain.h
struct PendingEntry;    // engine/drain.h
class WalCheckpointer;  // engine/checkpointer.h

// State the engine owns on behalf of a subsystem above it. The engine knows
// only the forward declaration; the subsystem creates the state (in its
// attach step) and supplies the deleter with it.
template <class T>
using SubsystemState = std::unique_ptr<T, void (*)(T*)>;

class PackMounts;   // packs/pack_mounts.h: the knowledge packs mounted beside the database
class RecallState;  // recall/recall_state.h: bookkeeping queue, weights, superseded index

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
  // Memories stored without a vector (received from a peer whose vector
  // this database could not use), waiting for an embedder.
  int64_t awaiting_embedding = 0;
  // Recalls and acts whose bookkeeping was left out since the engine was
  // opened, because the queue was full (recall/bookkeeping.h).
  uint64_t recall_bookkeeping_dropped_since_boot = 0;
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

  // Closes the connections; see the lifetime notes above. A transaction a
  // host began on the writer (through the SQL proxy) and left open is rolled
  // back first, with a warning. Idempotent.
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

  // ---- Connections and the write primitive --------------------------------
  // The writer connection, for reads that must see the newest committed
  // state (writes queued by subsystems included: see flush_deferred()).
  // Writes never go through it directly: use begin_write().
  ConnectionGuard writer();
  // A reader connection (the writer itself on a database of SQLite's own
  // in-memory forms, or with no read pool).
  ConnectionGuard reader() { return pool_->reader(); }
  size_t read_pool_size() const { return pool_->reader_count(); }
  // Whether the read pool's connections have yet to read the schema, which
  // a background worker has them do once the engine is open
  // (ConnectionPool::read_schemas()), off the first queries' path.
  bool read_pool_cold() const { return pool_->cold(); }
  void warm_read_pool() { pool_->read_schemas(); }
  // Takes the writer and opens a write transaction on it; see write_scope.h.
  // Queued writes commit first, so every write lands after them.
  WriteScope begin_write();
  // Commits the writes subsystems queued in memory (subsystems.h,
  // DeferredWriter), in order, if any are queued. writer() and begin_write()
  // do this on the writer they hand out, so whatever reads or writes through
  // the writer sees them; reads on a reader() that must see them call this
  // first. A crash loses queued writes, never a committed one. Must not be
  // called while holding a connection.
  void flush_deferred();
  // Commits on the writer connection since the database was opened (also
  // those run through the SQL proxy); a cache of stored values compares it
  // to know whether anything may have changed.
  uint64_t writes_committed() const { return pool_->writer_commits(); }
  // Runs `fn(Connection&)` in a write transaction and commits it; returns
  // what `fn` returns. An exception from `fn` rolls everything back.
  template <typename Fn>
  auto write(Fn&& fn) {
    WriteScope scope = begin_write();
    if constexpr (std::is_void_v<decltype(fn(scope.conn()))>) {
      fn(scope.conn());
      scope.commit();
    } else {
      auto result = fn(scope.conn());
      scope.commit();
      return result;
    }
  }
  // One `meta` value read on a connection the caller holds.
  static std::optional<std::string> get_meta(Connection& conn, std::string_view key);
  // Writes one `meta` value inside the caller's transaction.
  static void put_meta(Connection& conn, std::string_view key, std::string_view value);
  static std::unordered_map<std::string, std::string> load_active_sessions(Connection& conn);

  // ---- Clock and operation log -------------------------------------------
  Hlc tick_hlc() { return clock_->tick(); }
  Hlc merge_hlc(const Hlc& remote) { return clock_->merge(remote); }

  // Appends an applied entry in a transaction of its own. The payload is
  // the caller's own content: on an encrypted database it is sealed whole
  // (oplog_payload.h).
  std::string log_op(std::string_view op_type, const std::optional<std::string>& target_rid,
                     const nlohmann::json& payload,
                     const std::optional<Blob>& embedding_hash = std::nullopt);
  // Appends an applied entry inside the caller's transaction on `conn`.
  std::string log_op_in_tx(Connection& conn, std::string_view op_type,
                           const std::optional<std::string>& target_rid,
                           const nlohmann::json& payload, const std::optional<Blob>& embedding_hash,
                           const std::optional<Blob>& embedding, int64_t applied_generation,
                           const std::optional<std::string>& op_id = std::nullopt);
  // Appends a pending entry inside the caller's transaction on `conn`. Once
  // that transaction has committed, the caller reports it with
  // note_pending_committed().
  std::string log_op_pending_in_tx(Connection& conn, std::string_view op_type,
                                   const std::optional<std::string>& target_rid,
                                   const nlohmann::json& payload);
  // Tells the drain that `count` pending entries were committed. Entries
  // stamped with a fresh clock value sort after everything the drain has
  // seen; an entry that may sort earlier (a peer's older clock value) must
  // pass `may_sort_earlier`, so the next pass looks at the whole log again.
  // Takes no lock.
  void note_pending_committed(uint64_t count, bool may_sort_earlier = false);
  // Tells the drain that `count` pending entries were marked applied by a
  // writer of their own (a forget cancelling a queued write), once that
  // writer's transaction has committed. Takes no lock.
  void note_pending_cancelled(uint64_t count);
  // Asks the next drain pass to look at every pending entry again (for
  // example after an embedder was attached that queued entries waited for).
  void request_drain_rescan();
  // Marks a pending entry applied in a transaction of its own; true when a
  // row changed.
  bool mark_op_applied(const std::string& op_id);
  void bump_visible_seq(const std::string& namespace_, uint64_t seq);
  std::optional<uint64_t> visible_seq(const std::string& namespace_) const;
  // Entries not yet applied (never below zero).
  uint64_t pending_ops() const;
  uint64_t next_delta_seq() { return delta_seq_.fetch_add(1) + 1; }

  // Brings the in-memory state (vector index, scoring cache, graph index,
  // active sessions) up to date with what other engines committed to the
  // same file; see log_follower.h. Called before a recall answers. Takes
  // no lock when nothing is new; must be called with no engine lock held.
  void follow_other_engines();

  // One pass of the drain over pending entries: each entry is applied by
  // the handler registered for its type, exactly once, in the transaction
  // that marks it applied. Returns how many it applied. A pass that finds
  // nothing new since the last one touches no connection.
  size_t apply_pending_ops_once(int64_t limit);
  // Applies `entries`, pending entries the caller read from the log, now
  // and on this thread, as a drain pass applies them: each exactly once, in
  // the transaction that marks it applied (an entry a worker applies
  // meanwhile counts for whichever commits first; one no longer pending is
  // left alone), its in-memory effects published before this returns.
  // Returns how many this call applied. For an operation that must see
  // what some entries leave behind without waiting for the workers. The
  // caller must hold no connection.
  size_t apply_pending_ops_now(const std::vector<PendingEntry>& entries);

  // ---- Search state and embedders ----------------------------------------
  std::shared_ptr<const SearchState> search_state() const { return search_state_->load(); }
  // The published search state's generation, as op-log entries record it.
  int64_t applied_generation() const { return static_cast<int64_t>(search_state()->generation); }
  SearchStateSlot& search_state_slot() { return *search_state_; }
  bool has_embedder() const;
  void set_embedder(std::shared_ptr<Embedder> embedder);
  std::vector<float> embed(std::string_view text);
  static std::array<uint8_t, 32> embedding_hash(std::span<const float> vector);

  std::optional<EmbedderIdentity> embedder_identity();
  static std::optional<EmbedderIdentity> read_embedder_identity(Connection& conn);
  // Writes the identity rows inside the caller's transaction, unless another
  // digest is already recorded.
  static void persist_embedder_identity(Connection& conn, const std::optional<std::string>& name,
                                        const std::string& digest, uint64_t dim);
  void stamp_embedder_identity_once();
  std::string adopt_embedder_identity();
  std::optional<ReembedStatus> reembed_status();

  // ---- Vector index -------------------------------------------------------
  // The index of the stored embeddings of the indexable rows. A damaged
  // embedding is left out (logged as an error with its rid) and the rest is
  // indexed; a row of the wrong column types fails the build.
  static HnswIndex build_vec_index_with_enc(Connection& conn, size_t dim,
                                            const EncryptionProvider* provider);
  size_t rebuild_vec_index();
  // Stored embeddings by rid, decrypted and decompressed; rows without an
  // embedding are left out, and so are rows whose embedding is damaged
  // (does not decrypt or decompress; logged as an error with its rid).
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
    std::shared_lock<RankedSharedMutex> lock(graph_mu_);
    return fn(static_cast<const GraphIndex&>(graph_));
  }
  template <typename Fn>
  auto with_graph_write(Fn&& fn) {
    std::unique_lock<RankedSharedMutex> lock(graph_mu_);
    return fn(graph_);
  }

  // The active-session map (namespace -> session id) that the write path
  // stamps new memories with; guarded by sessions_mu_, taken after the
  // writer when both are held.
  std::optional<std::string> active_session(const std::string& namespace_) const;
  void set_active_sessions(std::unordered_map<std::string, std::string> sessions);
  // Points the namespace at this session, replacing whichever it held.
  void set_active_session(const std::string& namespace_, const std::string& session_id);
  // Erases every entry that points at this session, whatever its namespace.
  void forget_active_session(const std::string& session_id);

  WriteRouter& write_router() { return *write_router_; }

  // Activity counters since the engine was opened.
  std::atomic<uint64_t>& superseded_served_counter() { return superseded_served_; }
  // Writes the write path's provenance gate flagged (warn mode); a writer adds
  // its flagged write once it has committed.
  std::atomic<uint64_t>& provenance_flagged_counter() { return provenance_flagged_; }
  // Even, except while a correction holds the writer and may be changing
  // rows, the delta index and the caches (a PublicationWindow, below, is
  // open). Recall reads it to detect a correction that overlapped a search.
  std::atomic<uint64_t>& publication_seq() { return publication_seq_; }

  Stats stats(const std::optional<std::string>& namespace_);

  // The checkpointer of the write-ahead log; null for a database of
  // SQLite's own in-memory forms, which keep no log.
  const std::shared_ptr<WalCheckpointer>& checkpointer() const { return checkpointer_; }

  // ---- Subsystem state ----------------------------------------------------
  SubsystemState<PackMounts>& pack_mounts() { return pack_mounts_; }
  SubsystemState<RecallState>& recall_state() { return recall_state_; }

 private:
  friend class DrainState;

  VexlorDB();
  class OpenPhases;  // open.cc: how long each step of an open took
  static std::shared_ptr<VexlorDB> open_impl(const std::string& path, size_t embedding_dim,
                                             std::optional<SecretKey> master_key,
                                             OpenPhases& phases);
  void finish_construction(OpenPhases& phases);

  std::string db_path_;
  std::string actor_id_;
  size_t embedding_dim_ = 0;

  std::unique_ptr<ConnectionPool> pool_;
  ScoringCache scoring_cache_;

  mutable RankedMutex visible_seq_mu_{LockRank::kVisibleSeq};
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> visible_seq_;
  std::condition_variable_any visible_seq_signal_;

  mutable RankedSharedMutex graph_mu_{LockRank::kGraph};
  GraphIndex graph_;  // guarded by graph_mu_

  std::optional<EncryptionProvider> encryption_;

  mutable RankedSharedMutex sessions_mu_{LockRank::kSessions};
  std::unordered_map<std::string, std::string> active_sessions_;  // guarded by sessions_mu_

  std::shared_ptr<WriteRouter> write_router_ = std::make_shared<WriteRouter>();
  std::unique_ptr<SearchStateSlot> search_state_;

  std::unique_ptr<HybridClock> clock_;
  std::unique_ptr<DrainState> drain_;
  std::shared_ptr<WalCheckpointer> checkpointer_;

  SubsystemState<PackMounts> pack_mounts_{nullptr, nullptr};
  SubsystemState<RecallState> recall_state_{nullptr, nullptr};

  std::atomic<uint64_t> delta_seq_{0};
  std::atomic<int64_t> pending_ops_{0};
  // Raised with every committed pending entry; the drain compares it with
  // the value it last saw to know whether anything new arrived.
  std::atomic<uint64_t> pending_epoch_{0};
  std::atomic<bool> drain_rescan_requested_{false};
  std::atomic<uint64_t> superseded_served_{0};
  std::atomic<uint64_t> provenance_flagged_{0};
  std::atomic<uint64_t> publication_seq_{0};

  std::atomic<bool> status_read_policy_{false};
  std::atomic<uint8_t> provenance_gate_mode_{0};
  std::atomic<bool> identity_stamped_{false};
};

// Keeps the engine's publication_seq odd for its lifetime: raised once when
// it is made and once when it ends, whichever way the work inside ends.
// Made right after the writer is taken and ended before it is released
// (declare it after the WriteScope), around work that changes what a search
// of an existing record finds (a correction's row, vector and cache entry),
// so that a recall overlapping it sees the sequence move and runs again.
class PublicationWindow {
 public:
  explicit PublicationWindow(VexlorDB& db) : seq_(db.publication_seq()) { seq_.fetch_add(1); }
  ~PublicationWindow() { seq_.fetch_add(1); }
  PublicationWindow(const PublicationWindow&) = delete;
  PublicationWindow& operator=(const PublicationWindow&) = delete;

 private:
  std::atomic<uint64_t>& seq_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_ENGINE_H_
