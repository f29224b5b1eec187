// The open sequence, finishing and closing of the engine.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/encryption.h"
#include "base/free_memory.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/memory_vfs.h"
#include "base/parallelism.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time.h"
#include "embedder/builtin_model.h"
#include "embedder/bundled_embedder.h"
#include "engine/checkpointer.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "engine/graph_index_rows.h"
#include "engine/host_sql.h"
#include "engine/saved_graph.h"
#include "engine/saved_images.h"
#include "engine/schema.h"
#include "engine/settings.h"
#include "engine/subsystems.h"
#include "engine/write_count.h"

namespace vexlordb {

namespace {

constexpr const char* kEngineTarget = "vexlordb::engine";
constexpr size_t kSqliteHeaderSize = 100;

// Tables whose values are sealed when encryption at rest is on.
constexpr std::array<const char*, 3> kSealedTables = {"memories", "conversation_turns", "tasks"};

void put_meta_default(Connection& conn, std::string_view key, std::string_view value) {
  conn.execute("INSERT OR IGNORE INTO meta (key, value) VALUES (?1, ?2)", key, value);
}

uint32_t random_u32() {
  uint32_t value = 0;
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value));
  return value;
}

// True when the query succeeds and finds no table: decided before anything
// is created.
bool is_new_file(Connection& conn) {
  try {
    Statement st = conn.prepare(
        "SELECT COUNT(*) = 0 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite_%'");
    return st.step() && st.column_int64(0) != 0;
  } catch (const VexlorDbError&) {
    return false;
  }
}

bool has_table(Connection& conn, std::string_view table) {
  Statement st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, table);
  return st.step();
}

// A meta value of a file that may not have the meta table yet (a new file,
// or one the schema has not reached).
std::optional<std::string> meta_if_present(Connection& conn, std::string_view key) {
  if (!has_table(conn, "meta")) return std::nullopt;
  return VexlorDB::get_meta(conn, key);
}

// A database file holds whole pages. One cut short inside a page (a copy
// or a disk that stopped mid-write) would open and read the missing bytes
// as zeros; it is refused before anything touches it. Only a plain path to
// an existing SQLite file is checked: anything else is for SQLite to judge.
void refuse_a_file_cut_short(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size < kSqliteHeaderSize) return;
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, kSqliteHeaderSize> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return;
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return;
  // Bytes 16 and 17 hold the page size, big-endian; 1 stands for 65536.
  const uint32_t stored = (uint32_t{header[16]} << 8) | header[17];
  const uint32_t page_size = stored == 1 ? 65536 : stored;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return;
  if (size % page_size != 0) {
    throw VexlorDbError::Database(str_cat("database file is cut short: ", size,
                                          " bytes is not a whole number of ", page_size,
                                          "-byte pages"));
  }
}

void warn_unless_wal(Connection& conn, const std::string& path) {
  std::string mode;
  try {
    Statement st = conn.prepare("PRAGMA journal_mode");
    if (st.step()) mode = st.column_text(0);
  } catch (const VexlorDbError&) {
  }
  if (mode != "wal" && path != ":memory:") {
    LOG_WARN(kEngineTarget, "SQLite journal_mode pragma did not take effect",
             {{"expected", "wal"}, {"actual", mode}, {"path", path}});
  }
}

// Crash recovery of an interrupted re-embed cutover recorded in meta.
void recover_interrupted_reembed(Connection& conn, uint64_t active_generation) {
  std::optional<std::string> text;
  try {
    text = VexlorDB::get_meta(conn, "reembed_state");
  } catch (const VexlorDbError&) {
    return;
  }
  if (!text) return;
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return;
  auto gen_it = state.find("generation");
  if (gen_it == state.end() || !gen_it->is_number_unsigned()) return;
  const uint64_t in_flight = gen_it->get<uint64_t>();
  auto phase_it = state.find("phase");
  const std::string phase =
      phase_it != state.end() && phase_it->is_string() ? phase_it->get<std::string>() : "Probing";
  const double now = now_secs();

  std::string decision, written_phase, reason, summary;
  if (active_generation >= in_flight) {
    decision = "completed_durable";
    written_phase = "Completed";
    reason = str_cat("crash at phase ", phase, "; SQL swap committed (active_generation=",
                     active_generation, " >= in_flight_generation=", in_flight,
                     "); search index rebuilt at the new generation");
    summary = str_cat("completed_durable (gen ", in_flight, " phase ", phase, ")");
  } else {
    decision = "discarded_staging";
    written_phase = "Aborted";
    reason = str_cat("crash at phase ", phase, "; SQL swap not committed (active_generation=",
                     active_generation, " < in_flight_generation=", in_flight, ")");
    summary = str_cat("discarded_staging (in-flight gen ", in_flight, " phase ", phase, ")");
  }
  conn.execute(
      "UPDATE memories SET embedding_new = NULL, embedding_new_model = NULL WHERE embedding_new "
      "IS NOT NULL");
  conn.execute("DELETE FROM meta WHERE key = 'reembed_state'");
  nlohmann::json payload = {{"recovery", decision},
                            {"reason", reason},
                            {"active_generation_after", active_generation}};
  conn.execute(
      "INSERT INTO reembed_events (generation, phase, timestamp, payload_json) VALUES (?1, ?2, "
      "?3, ?4)",
      static_cast<int64_t>(in_flight), written_phase, now, payload.dump());
  LOG_WARN("vexlordb::reembed::recovery",
           "open(): in-flight reembed detected; applied crash-recovery decision",
           {{"summary", summary}});
}

// Whether any table holding sealed values has rows stored in the clear.
bool holds_plaintext_records(Connection& conn) {
  for (const char* table : kSealedTables) {
    if (!has_table(conn, table)) continue;
    Statement st = conn.prepare(str_cat("SELECT EXISTS (SELECT 1 FROM ", table, ")"));
    if (st.step() && st.column_int64(0) != 0) return true;
  }
  return false;
}

// Whether the first memory's text and metadata have the sealed text form.
// A plain memory's metadata is a JSON object, which never has it; a sealed
// memory's two always do. One row, read by its rowid: cheap on any file. A
// file whose memories cannot be read so (an older schema) shows nothing.
bool first_memory_is_sealed(Connection& conn) {
  if (!has_table(conn, "memories")) return false;
  try {
    Statement st = conn.prepare("SELECT text, metadata FROM memories ORDER BY rowid LIMIT 1");
    if (!st.step() || st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) {
      return false;
    }
    return has_text_form_shape(st.column_text(0)) && has_text_form_shape(st.column_text(1));
  } catch (const VexlorDbError&) {
    return false;
  }
}

// The outcome of the key setup: the provider, and the key rows still to be
// stored once the open has succeeded (for a first keyed open the wrapped
// data key and the flag; for a file that lost its flag, the flag).
struct KeySetup {
  std::optional<EncryptionProvider> provider;
  std::optional<std::string> wrapped_dek_to_store;
  bool store_flag = false;
};

// Reads only: it runs before anything is written, so a refused key leaves
// the file as it was. A file holding sealed values never opens without its
// key, whether or not its flag row is there: a wrapped data key is stored
// only by a keyed open, and sealed memories show their form.
KeySetup set_up_encryption(Connection& conn, const std::optional<SecretKey>& master_key) {
  KeySetup setup;
  const bool flagged = meta_if_present(conn, "encryption_enabled") == "1";
  std::optional<std::string> stored = meta_if_present(conn, "encrypted_dek");
  if (!master_key) {
    if (flagged || stored || first_memory_is_sealed(conn)) {
      throw VexlorDbError::Encryption(
          "database is encrypted but no master_key provided; pass its 32-byte key as "
          "encryption_key: VexlorDB(path, encryption_key=key), or register it with "
          "TenantManager.register_tenant(tenant_id, encryption_key=key)");
    }
    return setup;
  }
  if (stored) {
    std::string error;
    auto wrapped = base64_decode(*stored, &error);
    if (!wrapped) throw VexlorDbError::Encryption(str_cat("DEK base64: ", error));
    setup.provider = EncryptionProvider::from_dek(unwrap_dek(*master_key, *wrapped));
    setup.store_flag = !flagged;
    return setup;
  }
  if (first_memory_is_sealed(conn)) {
    throw VexlorDbError::Encryption(
        "database holds sealed values but its wrapped data key (meta key encrypted_dek) is "
        "gone: no encryption_key can open them");
  }
  // A key given for a database that already holds records stored in the
  // clear would leave those records unreadable through every decrypting
  // path: refuse before anything is written.
  if (holds_plaintext_records(conn)) {
    throw VexlorDbError::Encryption(
        "database already holds records stored without encryption; it cannot be opened with "
        "an encryption key");
  }
  SecretKey dek = generate_key();
  setup.wrapped_dek_to_store = base64_encode(wrap_dek(*master_key, dek));
  setup.store_flag = true;
  setup.provider = EncryptionProvider::from_dek(dek);
  return setup;
}

// The largest clock value stored in the operation log, to seed the clock.
// One far ahead of the wall clock is kept (new entries must still sort
// after it) but reported.
Hlc largest_stored_hlc(Connection& conn) {
  Statement st = conn.prepare("SELECT MAX(hlc) FROM oplog WHERE length(hlc) = 16");
  if (!st.step() || st.is_null(0)) return {};
  const Hlc largest = Hlc::from_bytes(st.column_blob(0)).value_or(Hlc{});
  const uint64_t wall = wall_clock_ms();
  if (largest.wall_ms > wall && largest.wall_ms - wall > kMaxRemoteSkewMs) {
    LOG_WARN(kEngineTarget,
             "the operation log holds a clock value far ahead of the wall clock; new entries "
             "are stamped after it",
             {{"stored_wall_ms", std::to_string(largest.wall_ms)},
              {"wall_clock_ms", std::to_string(wall)}});
  }
  return largest;
}

std::vector<Connection> open_read_pool(const std::string& path, const char* vfs, size_t size) {
  std::vector<Connection> readers;
  readers.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    Connection reader = Connection::open(path, kOpenFlags, vfs);
    reader.exec(kReaderPragmas);
    readers.push_back(std::move(reader));
  }
  if (size > 0) {
    LOG_INFO(kEngineTarget, "vexlordb-core: read connection pool initialized",
             {{"pool_size", std::to_string(size)}});
  }
  return readers;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The graph index as the open read it, and how long that took.
struct OpenedGraph {
  GraphIndex index;
  double seconds = 0;
};

// The graph index read on `conn` (on half the processors: the vector index
// is read on the other half meanwhile), timed.
OpenedGraph read_timed_graph_index(Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  GraphIndex index = read_graph_index(conn);
  return {std::move(index), seconds_since(start)};
}

// The graph index read on a thread of its own, with a connection of its
// own to the file `conn` has open, when the database has a file and links
// enough memories to entities to repay it; else read on `conn` before this
// returns.
std::future<OpenedGraph> start_graph_index(Connection& conn, const std::string& path) {
  constexpr int64_t kLinksForAThread = 4096;
  if (!conn.filename().empty()) {
    Statement st = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memory_entities");
    if (st.step() && st.column_int64(0) >= kLinksForAThread) {
      try {
        return std::async(std::launch::async, [path] {
          Connection side = Connection::open(path, kOpenFlags);
          side.exec(kScanReaderPragmas);
          return read_timed_graph_index(side);
        });
      } catch (const std::system_error&) {
        // No thread to be had: read it here.
      }
    }
  }
  std::promise<OpenedGraph> done;
  try {
    done.set_value(read_timed_graph_index(conn));
  } catch (...) {
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

}  // namespace

// How long each step of an open took, logged at info level once the open
// has succeeded ("database opened", one field per step in milliseconds), for
// whoever watches opens (bench/open_bench prints them). The vector index and
// the graph index are read on threads of their own while the scoring cache
// is read: their figures are their own readings', and "waiting for the
// indexes" is what the open then waited for them.
class VexlorDB::OpenPhases {
 public:
  using Clock = std::chrono::steady_clock;

  // A step that ran on the open's thread since the last one ended.
  void step(std::string_view name) {
    const Clock::time_point now = Clock::now();
    add(name, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // A step that ran beside the others, which took `seconds`.
  void beside(std::string_view name, double seconds) { add(name, seconds); }

  // The built-in embedder of a database of its dimension, made as the open
  // starts and its model prepared on a thread of its own meanwhile, so that
  // neither the open nor the first query waits for the model; attached at
  // the end (finish_construction). Null for other dimensions.
  std::shared_ptr<BundledEmbedder> builtin_embedder;

  void log(const std::string& path) const {
    if (!log_enabled(LogLevel::Info)) return;
    LogEvent event{LogLevel::Info, kEngineTarget, "database opened", {}};
    event.fields.push_back({"path", path});
    event.fields.push_back({"total ms", format_ms(seconds_since(start_))});
    for (const auto& [name, seconds] : steps_) {
      event.fields.push_back({str_cat(name, " ms"), format_ms(seconds)});
    }
    log_event(event);
  }

 private:
  static std::string format_ms(double seconds) { return format_f64(seconds * 1e3); }
  void add(std::string_view name, double seconds) { steps_.emplace_back(name, seconds); }

  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
  std::vector<std::pair<std::string, double>> steps_;
};

VexlorDB::VexlorDB() : drain_(std::make_unique<DrainState>()) {}

namespace {

// The built-in model, being prepared on a thread of its own. SQLite is set
// up first: its setup may restart the library only while no other thread
// runs, and this starts one.
std::shared_ptr<BundledEmbedder> prepared_builtin_embedder(size_t embedding_dim) {
  Connection::prepare_library();
  if (embedding_dim != kBuiltinModelDim) return nullptr;
  auto embedder = std::make_shared<BundledEmbedder>();
  embedder->prepare_in_background();
  return embedder;
}

}  // namespace

std::shared_ptr<VexlorDB> VexlorDB::open(const std::string& path, size_t embedding_dim) {
  OpenPhases phases;
  phases.builtin_embedder = prepared_builtin_embedder(embedding_dim);
  auto db = open_impl(path, embedding_dim, std::nullopt, phases);
  db->finish_construction(phases);
  phases.log(path);
  return db;
}

std::shared_ptr<VexlorDB> VexlorDB::open_encrypted(const std::string& path, size_t embedding_dim,
                                                   std::span<const uint8_t> master_key) {
  OpenPhases phases;
  phases.builtin_embedder = prepared_builtin_embedder(embedding_dim);
  auto db = open_impl(path, embedding_dim, SecretKey::from_bytes(master_key), phases);
  db->finish_construction(phases);
  phases.log(path);
  return db;
}

std::shared_ptr<VexlorDB> VexlorDB::with_default(const std::string& path) {
  return open(path, 64);
}

// The open sequence. Nothing is written before the key has been checked,
// and the open's own rows (defaults, identities, crash recovery, a new
// wrapped key) are written in one transaction once everything else has
// succeeded; only the schema steps, which every successful open needs,
// commit earlier, and they write nothing to a file that is already at the
// current version, so an open refused later leaves such a file unchanged.
std::shared_ptr<VexlorDB> VexlorDB::open_impl(const std::string& path, size_t embedding_dim,
                                              std::optional<SecretKey> master_key,
                                              OpenPhases& phases) {
  refuse_a_file_cut_short(path);
  // ":memory:" is a database of its own among the process's memory files
  // (base/memory_vfs.h): the writer and the read pool share it as they
  // share a file, so a read never waits for a write (the commit of
  // recalls' bookkeeping above all). SQLite's own in-memory forms
  // ("file::memory:...", "mode=memory") stay one connection, which reads
  // and writes take in turn: a host may share such a database by its name.
  const bool memory_files = path == ":memory:";
  const std::string opened_path = memory_files ? memory_vfs::new_database_name() : path;
  const char* vfs = memory_files ? memory_vfs::vfs_name() : nullptr;
  Connection conn = Connection::open(opened_path, kOpenFlags, vfs);
  // The writer is the connection a host's SQL reaches (the SQL proxy).
  guard_connection(conn);
  conn.exec(kWriterPragmas);
  warn_unless_wal(conn, path);

  KeySetup keys = set_up_encryption(conn, master_key);
  master_key.reset();  // wipes the master key

  const bool new_file = is_new_file(conn);
  std::vector<schema::SeedWriter> seeds;
  for (const subsystems::SeedStep& step : subsystems::seed_steps()) seeds.push_back(step.write);
  const std::optional<int32_t> stored_version = schema::bring_schema_up_to_date(conn, seeds);
  phases.step("schema");

  std::shared_ptr<VexlorDB> db(new VexlorDB());
  db->db_path_ = path;
  db->embedding_dim_ = embedding_dim;
  db->encryption_ = std::move(keys.provider);

  // Settings and identities as stored, or the defaults written below.
  const std::optional<std::string> stored_actor = get_meta(conn, "actor_id");
  db->actor_id_ = stored_actor ? *stored_actor : new_id();
  const std::optional<std::string> stored_node = get_meta(conn, "node_id");
  std::optional<uint64_t> parsed_node = stored_node ? parse_unsigned(*stored_node) : std::nullopt;
  // An unparsable stored id is left as it is; this open uses a random one.
  const uint32_t node_id = parsed_node && *parsed_node <= UINT32_MAX
                               ? static_cast<uint32_t>(*parsed_node)
                               : random_u32();
  const uint64_t active_generation =
      parse_unsigned(get_meta(conn, "active_generation").value_or("0")).value_or(0);
  const std::string policy = get_meta(conn, "status_read_policy")
                                 .value_or(stored_version ? "" : "exclude_superseded");
  const std::string gate_mode_default = new_file ? "enforce" : "warn";
  const GateMode gate_mode =
      GateMode::parse(get_meta(conn, "provenance_gate_mode").value_or(gate_mode_default));
  db->status_read_policy_.store(policy == "exclude_superseded");
  db->provenance_gate_mode_.store(static_cast<uint8_t>(gate_mode.value()));

  // Following other engines starts before anything is loaded: a row they
  // commit meanwhile is followed again rather than missed.
  const bool in_memory = is_in_memory(path, conn);
  if (!in_memory) db->drain_->follower().start(conn);

  // Stamped means a digest is stored, whether or not its dimension is usable;
  // a read identity implies one, so the digest is read again only without.
  std::optional<EmbedderIdentity> identity = read_embedder_identity(conn);
  db->identity_stamped_.store(identity || get_meta(conn, "embedder_digest"));
  if (identity && identity->dim != embedding_dim) identity.reset();
  const EmbeddingProvenance provenance = saved_graph::provenance_of(identity, embedding_dim);

  // The vector index (the saved graph when it matches the rows, else built)
  // and the graph index are read beside the scoring cache. Rows written
  // after the saved graph (a fold a close left unfinished) enter the delta
  // index, up to half of what its list takes (the other half is the
  // writers'), and are linked in the background.
  const uint64_t delta_max = env_unsigned(kEnvDeltaMax, kDefaultDeltaMax);
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(delta_max, SIZE_MAX));
  std::future<saved_graph::OpenedIndex> vector_index = saved_graph::start_open_index(
      conn, path, embedding_dim, db->encryption(),
      {.database_id = db->actor_id_, .generation = active_generation, .provenance = provenance},
      DeltaIndex::max_entries_for(embedding_dim, capacity) / 2);
  // The scoring cache and the graph index: their saved images when they
  // hold what the rows hold (saved_images.h), else read from the rows. The
  // write count read first tells at the end whether anything was written
  // meanwhile; the data version, at a save, whether another connection
  // wrote since.
  const uint64_t count_before = in_memory ? 0 : WriteCount::read(conn);
  const uint64_t data_version = in_memory ? 0 : WriteCount::data_version(conn);
  phases.step("settings");
  std::optional<saved_images::Images> images;
  if (!in_memory) images = saved_images::load(conn, db->actor_id_, db->encryption());
  if (images) {
    db->scoring_cache_.with_write(
        [&](ScoringWriter& rows) { rows.replace_all(std::move(images->scoring)); });
    try {
      db->graph_ = images->graph.get();
      phases.step("saved images");
    } catch (const std::exception& e) {
      LOG_INFO(kEngineTarget, "saved images not used; reading the scoring cache and graph index "
               "from the rows", {{"path", path}, {"reason", e.what()}});
      images.reset();
    }
  }
  if (!images) {
    std::future<OpenedGraph> graph_index = start_graph_index(conn, path);
    db->scoring_cache_.with_write(
        [&](ScoringWriter& rows) { rows.replace_all(load_scoring_cache(conn, db->encryption())); });
    phases.step("scoring cache");
    OpenedGraph graph = graph_index.get();
    db->graph_ = std::move(graph.index);
    phases.beside("graph index", graph.seconds);
  }
  // The graph keeps each entity's memories in importance order, and each
  // cached row knows its memory's slot there: every row is linked now, and
  // every row the cache takes from now on, or whose importance changes, by
  // the listener (the graph ranks after the cache, so it may take its lock).
  db->scoring_cache_.with_write([&](ScoringWriter& rows) { link_graph_slots(rows, db->graph_); });
  db->scoring_cache_.set_row_listener([self = db.get()](ScoringCache::ChangedRows rows) {
    self->with_graph_write([&](GraphIndex& g) {
      for (ScoringMap::value_type* row : rows) link_graph_slot(*row, g);
    });
  });
  // Refuses a file whose vectors have another dimension (nothing is
  // written before this).
  saved_graph::OpenedIndex index = vector_index.get();
  phases.beside("vector index", index.seconds);
  phases.step("waiting for the indexes, graph slots");
  if (!in_memory) {
    db->drain_->follower().vector_dim_guard().arm(
        embedding_dim, db->encryption(), index.stored.counts.contains(embedding_dim));
  }
  db->active_sessions_ = load_active_sessions(conn);

  phases.step("sessions");
  const size_t pool_size =
      in_memory && !memory_files ? 0 : env_unsigned(kEnvReadPool, kDefaultReadPool);
  std::vector<Connection> readers = open_read_pool(opened_path, vfs, pool_size);
  phases.step("read pool");

  {
    Statement st = conn.prepare("SELECT COUNT(*) FROM oplog WHERE applied = 0");
    st.step();
    db->pending_ops_.store(st.column_int64(0));
  }

  const uint64_t max_age_secs = env_unsigned(kEnvMaxDirtyAgeSecs, kDefaultMaxDirtyAgeSecs);
  std::shared_ptr<DeltaIndex> delta = DeltaIndex::from_cold_with_age(
      std::move(index.cold), capacity, std::chrono::seconds(static_cast<int64_t>(
                                            std::min<uint64_t>(max_age_secs, INT32_MAX))));
  // The compactor links a large fold on half the processors, so it keeps up
  // with batch loads; the writers and the drain have the other half. It
  // keeps that count while recalls run: linking on fewer threads then slowed
  // loads by a fifth without lowering the recalls' p99 at every dimension
  // (bench/write_bench.py --recall-load --linking-threads compares settings).
  const size_t linking = std::max<size_t>(1, available_parallelism() / 2);
  delta->set_compaction_threads(linking, linking);
  if (index.cold_is_saved) delta->note_saved_cold(delta->cold());
  // Rows written after the saved graph enter the delta as writes would;
  // the compactor links them once the workers start.
  for (DeltaEntry& entry : index.delta_entries) entry.seq = db->next_delta_seq();
  delta->append_published(std::move(index.delta_entries));

  phases.step("delta index");
  db->clock_ = std::make_unique<HybridClock>(node_id, largest_stored_hlc(conn));

  // The open has succeeded: only now write its rows (and drop the indexes
  // the schema retired from a file already at the current version, see
  // schema.h). A new wrapped data key
  // comes last of all, so a failed first keyed open leaves the file as
  // unencrypted as it was.
  {
    WriteTransaction tx(conn);
    if (!stored_version) put_meta_default(conn, "status_read_policy", "exclude_superseded");
    put_meta_default(conn, "provenance_gate_mode", gate_mode_default);
    put_meta_default(conn, "active_generation", "0");
    if (!stored_actor) put_meta(conn, "actor_id", db->actor_id_);
    if (!stored_node) put_meta(conn, "node_id", std::to_string(node_id));
    recover_interrupted_reembed(conn, active_generation);
    schema::drop_retired_indexes(conn);
    if (keys.wrapped_dek_to_store) put_meta(conn, "encrypted_dek", *keys.wrapped_dek_to_store);
    if (keys.store_flag) put_meta(conn, "encryption_enabled", "1");
    const uint64_t count_after = in_memory ? 0 : WriteCount::read(conn);
    tx.commit();
    // The caches hold the rows at this count unless another writer moved
    // it while they were read.
    WriteCount& count = db->drain_->follower().write_count();
    if (!in_memory && count_after == count_before) count.set_in_step(count_after);
    count.set_data_version_at_open(data_version);
    if (images) count.set_saved_at(images->write_count);
    // From here on the engine's own changes of what the graph index is
    // built from are noted; the index holds the rows until one is.
    if (!in_memory) count.watch_graph_rows(conn);
  }

  SearchState first;
  first.provenance = provenance;
  first.delta = std::move(delta);
  first.generation = active_generation;
  db->search_state_ = std::make_unique<SearchStateSlot>(std::move(first));
  if (!in_memory || memory_files) {
    db->checkpointer_ = std::make_shared<WalCheckpointer>();
    db->checkpointer_->attach(conn);
  }
  db->pool_ = std::make_unique<ConnectionPool>(std::move(conn), std::move(readers));
  phases.step("clock, own rows");
  return db;
}

void VexlorDB::finish_construction(OpenPhases& phases) {
  if (phases.builtin_embedder) {
    try {
      set_embedder(std::move(phases.builtin_embedder));
    } catch (const VexlorDbError&) {
      // The engine then simply has no embedder.
    }
    phases.step("embedder");
  }
  for (const subsystems::AttachStep& step : subsystems::attach_steps()) {
    step.attach(*this);
    phases.step(step.name);
  }
  // The rows read to build the indexes and caches are transient.
  release_free_memory();
}

namespace {

bool any_deferred_pending(VexlorDB& db) {
  for (const subsystems::DeferredWriter& w : subsystems::deferred_writers()) {
    if (w.pending(db)) return true;
  }
  return false;
}

// Runs every deferred writer with something queued on `writer`. A writer
// inside a transaction the host opened through the SQL proxy is left
// alone: the queued writes wait for the next chance instead of joining it.
void flush_deferred_on(VexlorDB& db, Connection& writer, LogFollower* follower) {
  if (writer.in_transaction()) return;
  for (const subsystems::DeferredWriter& w : subsystems::deferred_writers()) {
    if (w.pending(db)) w.flush(db, writer, follower);
  }
}

}  // namespace

ConnectionGuard VexlorDB::writer() {
  ConnectionGuard guard = pool_->writer();
  if (any_deferred_pending(*this)) flush_deferred_on(*this, *guard, &drain_->follower());
  return guard;
}

void VexlorDB::flush_deferred() {
  if (!pool_ || pool_->closed() || pool_->inherited() || !any_deferred_pending(*this)) return;
  ConnectionGuard guard = pool_->writer();
  flush_deferred_on(*this, *guard, &drain_->follower());
}

namespace {

// A transaction open on the writer when the engine closes is a host's,
// begun through the SQL proxy and never ended (the engine's own never
// outlive their call). It is rolled back, and said so: closing the
// connection would roll it back all the same, but the close's own writes
// would first be refused behind it.
void roll_back_host_transaction(ConnectionPool& pool, const std::string& path) {
  try {
    ConnectionGuard writer = pool.writer();
    if (!writer->in_transaction()) return;
    writer->exec("ROLLBACK");
    LOG_WARN(kEngineTarget,
             "a transaction begun through the SQL proxy (VexlorDB._conn) was still open at "
             "close(); it was rolled back",
             {{"path", path}});
  } catch (const VexlorDbError& e) {
    LOG_WARN(kEngineTarget,
             "a transaction begun through the SQL proxy was still open at close() and could not "
             "be rolled back; closing the connection ends it",
             {{"path", path}, {"error", e.what()}});
  }
}

}  // namespace

// A clean close commits the queued writes, then keeps the vector graph
// beside the database.
void VexlorDB::close() {
  if (!pool_) return;
  if (!pool_->closed() && !pool_->inherited()) {
    roll_back_host_transaction(*pool_, db_path_);
    try {
      flush_deferred();
    } catch (const VexlorDbError&) {
      // Queued writes are lost with a connection that cannot be had; the
      // close goes on.
    }
    saved_graph::save_at_close(*this);
    saved_images::save(*this, drain_->follower());
  }
  pool_->close();
}

VexlorDB::~VexlorDB() {
  // Released without close(): the rows are all committed, so this is a
  // clean close too and keeps the graph. Connections close through the
  // pool's destructor (or are abandoned in a forked child); nothing here
  // touches Python or joins a thread.
  if (pool_ && search_state_ && !pool_->closed() && !pool_->inherited()) {
    saved_graph::save_at_close(*this);
    saved_images::save(*this, drain_->follower());
  }
}

}  // namespace vexlordb
