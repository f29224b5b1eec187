#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/memory_vfs.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/schema.h"

namespace vexlordb {
namespace {

using testing::error_text;
using testing::meta;
using testing::query_int;
using testing::ScopedEnv;
using testing::TempDir;

std::map<std::string, std::string> meta_rows(VexlorDB& db) {
  std::map<std::string, std::string> rows;
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT key, value FROM meta");
  while (st.step()) rows[st.column_text(0)] = st.column_text(1);
  return rows;
}

// A database file made by open at `dim`, then changed by `sql` run on a
// connection of its own.
std::string file_changed_by(TempDir& dir, const std::string& name, std::string_view sql,
                            size_t dim = 8) {
  const std::string path = dir.file(name);
  { auto db = VexlorDB::open(path, dim); }
  Connection c = Connection::open(path);
  c.exec(sql);
  return path;
}

TEST(EngineOpenTest, NewFileGetsExactlyTheDefaultMetaRowsAndReopenKeepsThem) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  std::map<std::string, std::string> first;
  {
    auto db = VexlorDB::open(path, 384);
    first = meta_rows(*db);
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : first) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"schema_version", "status_read_policy",
                                         "provenance_gate_mode", "active_generation", "actor_id",
                                         "node_id", "recall_demand_figure", "recall_evidence_scale",
                                         "entity_links_capitals_checked",
                                         "supersedes_chains_folded", "replicated_rows_settled",
                                         "summaries_settled", "write_count"}));
  EXPECT_EQ(first["schema_version"], "44");
  EXPECT_EQ(first["status_read_policy"], "exclude_superseded");
  EXPECT_EQ(first["provenance_gate_mode"], "enforce");
  EXPECT_EQ(first["active_generation"], "0");
  EXPECT_EQ(first["recall_demand_figure"], "best_similarity");
  EXPECT_EQ(first["actor_id"].size(), 36u);
  auto db = VexlorDB::open(path, 384);
  EXPECT_EQ(meta_rows(*db), first);
  EXPECT_EQ(db->actor_id(), first["actor_id"]);
  EXPECT_TRUE(db->status_read_policy());
  EXPECT_EQ(db->provenance_gate_mode(), GateMode::Enforce);
}

TEST(EngineOpenTest, ReadPoolSizeFromEnvironment) {
  TempDir dir;
  struct Case {
    const char* value;
    size_t pool;
  };
  const std::vector<Case> cases = {{nullptr, 4}, {"0", 0}, {"-1", 4}, {" 8", 4},
                                   {"word", 4},  {"+3", 3}, {"2", 2}};
  for (const auto& c : cases) {
    ScopedEnv env("VEXLORDB_READ_POOL", c.value);
    auto db = VexlorDB::open(dir.file("pool.db"), 384);
    EXPECT_EQ(db->read_pool_size(), c.pool) << (c.value ? c.value : "unset");
  }
}

TEST(EngineOpenTest, DeltaSettingsFromEnvironment) {
  {
    ScopedEnv max("VEXLORDB_DELTA_MAX", nullptr);
    ScopedEnv age("VEXLORDB_MAX_DIRTY_AGE_SECS", "+30");
    auto db = VexlorDB::open(":memory:", 8);
    EXPECT_EQ(db->search_state()->delta->capacity(), 256u);
    EXPECT_EQ(db->search_state()->delta->max_age(), std::chrono::seconds(30));
  }
  ScopedEnv max("VEXLORDB_DELTA_MAX", "12");
  ScopedEnv age("VEXLORDB_MAX_DIRTY_AGE_SECS", "word");
  auto db = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(db->search_state()->delta->capacity(), 12u);
  EXPECT_EQ(db->search_state()->delta->max_age(), std::chrono::seconds(60));
}

// The settings every connection of a file database runs with, writer and
// readers alike.
TEST(EngineOpenTest, ConnectionSettings) {
  TempDir dir;
  ScopedEnv env("VEXLORDB_READ_POOL", "1");
  auto db = VexlorDB::open(dir.file("settings.db"), 8);
  auto pragma = [](Connection& c, const char* name) {
    Statement st = c.prepare(std::string("PRAGMA ") + name);
    st.step();
    return st.column_text(0);
  };
  for (bool writer : {true, false}) {
    ConnectionGuard c = writer ? db->writer() : db->reader();
    EXPECT_EQ(pragma(*c, "journal_mode"), "wal") << writer;
    EXPECT_EQ(pragma(*c, "synchronous"), "1") << writer;      // NORMAL
    EXPECT_EQ(pragma(*c, "foreign_keys"), "1") << writer;
    EXPECT_EQ(pragma(*c, "temp_store"), "2") << writer;       // MEMORY
    EXPECT_EQ(pragma(*c, "busy_timeout"), "5000") << writer;
  }
}

// ":memory:" is a database of its own in the process's memory files, in
// write-ahead-log mode with a read pool as a file has; SQLite's own
// in-memory forms have no pool and read through the writer.
TEST(EngineOpenTest, InMemoryForms) {
  ScopedEnv env("VEXLORDB_READ_POOL", "4");
  for (const char* path : {":memory:", "file::memory:", "file::memory:?cache=shared",
                           "file:vexlordb-engine-test?mode=memory&cache=shared"}) {
    const bool memory_files = std::string(path) == ":memory:";
    ScopedLogCapture logs;
    auto db = VexlorDB::open(path, 8);
    EXPECT_EQ(db->read_pool_size(), memory_files ? 4u : 0u) << path;
    // A read sees what the writer committed.
    db->log_op("note", std::nullopt, nlohmann::json::object());
    {
      ConnectionGuard r = db->reader();
      Statement st = r->prepare("SELECT COUNT(*) FROM oplog");
      st.step();
      EXPECT_EQ(st.column_int64(0), 1) << path;
      Statement mode = r->prepare("PRAGMA journal_mode");
      mode.step();
      EXPECT_EQ(mode.column_text(0), memory_files ? "wal" : "memory") << path;
    }
    auto warnings = logs.with_message("SQLite journal_mode pragma did not take effect");
    EXPECT_EQ(warnings.size(), memory_files ? 0u : 1u) << path;
    // No file of the file system has its name.
    EXPECT_EQ(db->writer()->filename(), "") << path;
  }
}

// Each open of ":memory:" is a database of its own, and its memory is
// given back when the engine closes.
TEST(EngineOpenTest, EachInMemoryOpenIsItsOwnAndLeavesNothing) {
  const memory_vfs::Usage before = memory_vfs::usage();
  {
    auto a = VexlorDB::open(":memory:", 8);
    auto b = VexlorDB::open(":memory:", 8);
    a->log_op("note", std::nullopt, nlohmann::json::object());
    EXPECT_EQ(query_int(*a, "SELECT COUNT(*) FROM oplog"), 1);
    EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM oplog"), 0);
    EXPECT_GT(memory_vfs::usage().bytes, before.bytes);
    a->close();
    b->close();
  }
  EXPECT_EQ(memory_vfs::usage().files, before.files);
  EXPECT_EQ(memory_vfs::usage().bytes, before.bytes);
  auto c = VexlorDB::open(":memory:", 8);
  EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(EngineOpenTest, SchemaVersionAboveCurrentIsRefused) {
  TempDir dir;
  const std::string path = file_changed_by(
      dir, "future.db", "UPDATE meta SET value = '45' WHERE key = 'schema_version'");
  std::string text = error_text([&] { VexlorDB::open(path, 8); });
  EXPECT_NE(text.find("45"), std::string::npos) << text;
  EXPECT_NE(text.find("44"), std::string::npos) << text;
}

TEST(EngineOpenTest, StoredNodeIdStampsTheClock) {
  TempDir dir;
  const std::string path = dir.file("node.db");
  std::optional<std::string> stored;
  {
    auto db = VexlorDB::open(path, 8);
    stored = meta(*db, "node_id");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::to_string(db->tick_hlc().node_id), *stored);
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(meta(*db, "node_id"), stored);
  EXPECT_EQ(std::to_string(db->tick_hlc().node_id), *stored);
}

TEST(EngineOpenTest, UnparsableNodeIdUsesARandomIdAndKeepsTheText) {
  TempDir dir;
  const std::string path =
      file_changed_by(dir, "node.db", "UPDATE meta SET value = 'abc' WHERE key = 'node_id'");
  uint32_t first_node = 0;
  {
    auto a = VexlorDB::open(path, 8);
    EXPECT_EQ(meta(*a, "node_id"), "abc");
    first_node = a->tick_hlc().node_id;
  }
  // A fresh random id on every open (equal ones are a 1 in 2^32 chance).
  auto b = VexlorDB::open(path, 8);
  EXPECT_EQ(meta(*b, "node_id"), "abc");
  EXPECT_NE(b->tick_hlc().node_id, first_node);
}

TEST(EngineOpenTest, ReembedRecoveryTable) {
  struct Case {
    const char* active_generation;
    const char* phase;
    const char* decision;
  };
  for (const Case& c : {Case{"3", "Completed", "completed_durable"},
                        Case{"2", "Aborted", "discarded_staging"}}) {
    TempDir dir;
    const std::string path = dir.file("reembed.db");
    { auto db = VexlorDB::open(path, 8); }
    {
      Connection conn = Connection::open(path);
      conn.execute("UPDATE meta SET value = ?1 WHERE key = 'active_generation'",
                   c.active_generation);
      conn.exec("INSERT INTO meta VALUES ('reembed_state', '{\"generation\": 3}')");
      conn.exec(
          "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
          "last_access, embedding_new) VALUES ('r1', 'episodic', 't', 0, 0, 0.5, 1, 0, x'00')");
    }
    auto db = VexlorDB::open(path, 8);
    EXPECT_EQ(meta(*db, "reembed_state"), std::nullopt);
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM memories WHERE embedding_new IS NOT NULL"), 0);
    ConnectionGuard conn = db->writer();
    Statement st = conn->prepare("SELECT generation, phase, payload_json FROM reembed_events");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0), 3);
    EXPECT_EQ(st.column_text(1), c.phase);
    const nlohmann::json payload = nlohmann::json::parse(st.column_text(2));
    EXPECT_EQ(payload.at("recovery").get<std::string>(), c.decision);
    EXPECT_EQ(payload.at("active_generation_after").dump(), c.active_generation);
    EXPECT_NE(payload.at("reason").get<std::string>().find("crash at phase Probing"),
              std::string::npos);
    EXPECT_FALSE(st.step());
  }
}

TEST(EngineOpenTest, UnusableReembedStateIsLeftInPlace) {
  TempDir dir;
  const std::string path = dir.file("reembed-bad.db");
  { auto db = VexlorDB::open(path, 8); }
  for (const char* value : {"not json", "{\"generation\": -1}", "{\"phase\": \"Probing\"}"}) {
    {
      Connection conn = Connection::open(path);
      conn.execute("INSERT OR REPLACE INTO meta VALUES ('reembed_state', ?1)", value);
    }
    auto db = VexlorDB::open(path, 8);
    EXPECT_EQ(meta(*db, "reembed_state"), value);
  }
}

TEST(EngineOpenTest, StoredIdentityOfAnotherDimensionIsIgnored) {
  TempDir dir;
  const std::string path = file_changed_by(
      dir, "identity.db",
      "INSERT INTO meta VALUES ('embedder_digest', 'blake3:x'), ('embedder_dim', '384')", 384);
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(db->search_state()->provenance, EmbeddingProvenance::unidentified(8));
}

TEST(EngineOpenTest, BuiltInEmbedderOnlyAtDimension64) {
  EXPECT_TRUE(VexlorDB::with_default(":memory:")->has_embedder());
  EXPECT_TRUE(VexlorDB::open(":memory:", 64)->has_embedder());
  EXPECT_FALSE(VexlorDB::open(":memory:", 384)->has_embedder());
}

// A graph large enough to be read on a thread of its own, beside the other
// caches, holds what the tables hold: its nodes, and links only for
// memories that are not forgotten; a bad row still fails the open.
TEST(EngineOpenTest, LargeGraphIndexIsReadWhole) {
  TempDir dir;
  const std::string path = dir.file("g.db");
  { auto db = VexlorDB::open(path, 8); }
  {
    Connection c = Connection::open(path);
    c.exec("BEGIN");
    c.exec(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
        "('alice', 'person', 0, 0, 3), ('paris', 'place', 0, 0, 1)");
    c.exec(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
        "consolidation_status) VALUES ('m1', 't', 0, 0, 0, 'active'), ('m2', 't', 0, 0, 0, "
        "'tombstoned')");
    // Links far apart in rowids, past the size read on a thread.
    c.exec(
        "INSERT INTO memory_entities (rowid, memory_rid, entity_name) VALUES (1, 'm1', "
        "'alice'), (5000, 'm1', 'paris'), (9000, 'm2', 'alice')");
    c.exec("COMMIT");
  }
  {
    auto db = VexlorDB::open(path, 8);
    db->with_graph_read([](const GraphIndex& g) {
      EXPECT_EQ(g.node_count(), 2u);
      const std::vector<std::string_view> linked = g.entities_for_memory("m1");
      EXPECT_EQ(std::set<std::string_view>(linked.begin(), linked.end()),
                (std::set<std::string_view>{"alice", "paris"}));
      EXPECT_TRUE(g.entities_for_memory("m2").empty());
    });
  }
  {
    Connection c = Connection::open(path);
    c.exec("UPDATE entities SET mention_count = -1 WHERE name = 'alice'");
  }
  // A change written behind the engines moves no write count: without the
  // caches saved at the close, the open reads the damaged row.
  std::filesystem::remove(path + "-img");
  EXPECT_THROW(VexlorDB::open(path, 8), VexlorDbError);
}

// The graph index as its own orders hold it: each node's memories in rank
// order, each memory's entities in link order.
std::vector<std::string> graph_dump(const GraphIndex& g, const std::vector<std::string>& rids) {
  std::vector<std::string> lines;
  for (uint32_t id = 0; id < g.node_count(); ++id) {
    std::string line = str_cat(g.node_name(id), ":");
    for (std::string_view rid : g.node_memories(id)) line += str_cat(rid, ",");
    lines.push_back(line);
  }
  for (const std::string& rid : rids) {
    std::string line = str_cat(rid, ":");
    for (std::string_view name : g.entities_for_memory(rid)) line += str_cat(name, ",");
    lines.push_back(line);
  }
  return lines;
}

// The open reads the memories and the links of the graph index in rowid
// ranges, on connections of their own, beside the other caches: the index
// is the one a build from the rows on one connection gives, and the open
// logs how long each of its steps took.
TEST(EngineOpenTest, GraphIndexReadInPartsAndStepsLogged) {
  TempDir dir;
  const std::string path = dir.file("parts.db");
  { auto db = VexlorDB::open(path, 8); }
  std::vector<std::string> rids;
  {
    Connection c = Connection::open(path);
    c.exec("BEGIN");
    for (int e = 0; e < 40; ++e) {
      c.execute(
          "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
          "VALUES (?1, 'unknown', 0, 0, 1)",
          str_cat("entity ", e));
    }
    // 4,000 memories of ten links each, a link's rowids spread wide enough
    // to be read in several ranges; some memories forgotten.
    for (int m = 0; m < 4000; ++m) {
      rids.push_back(str_cat("m", m));
      c.execute(
          "INSERT INTO memories (rid, text, created_at, updated_at, last_access, importance, "
          "consolidation_status) VALUES (?1, 't', 0, 0, 0, ?2, ?3)",
          rids.back(), (m % 7) / 7.0, m % 13 == 0 ? "tombstoned" : "active");
      for (int k = 0; k < 10; ++k) {
        c.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                  rids.back(), str_cat("entity ", (m * 7 + k * 3) % 40));
      }
    }
    c.exec("COMMIT");
  }
  std::vector<std::string> expected;
  {
    Connection c = Connection::open(path);
    expected = graph_dump(GraphIndex::build_from_db(c), rids);
  }
  ScopedLogCapture logs;
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(db->with_graph_read([&](const GraphIndex& g) { return graph_dump(g, rids); }),
            expected);
  const std::vector<LogEvent> opened = logs.with_message("database opened");
  ASSERT_EQ(opened.size(), 1u);
  for (const char* step : {"total ms", "schema ms", "scoring cache ms", "graph index ms",
                           "vector index ms", "read pool ms"}) {
    const std::string* ms = opened[0].field(step);
    ASSERT_NE(ms, nullptr) << step;
    EXPECT_GE(std::stod(*ms), 0.0) << step;
  }
}

TEST(EngineOpenTest, CloseMakesEveryConnectionRefuse) {
  auto db = VexlorDB::open(":memory:", 8);
  db->close();
  EXPECT_THROW(db->writer(), VexlorDbError);
  EXPECT_THROW(db->log_op("x", std::nullopt, nlohmann::json::object()), VexlorDbError);
  db->close();
}

// A transaction a host began on the writer (through the SQL proxy) and left
// open is rolled back at close, with a warning; nothing holds the file
// afterwards.
TEST(EngineOpenTest, CloseRollsBackATransactionLeftOpenOnTheWriter) {
  TempDir dir;
  const std::string path = dir.file("host.db");
  auto db = VexlorDB::open(path, 8);
  {
    ConnectionGuard writer = db->writer();
    writer->exec("CREATE TABLE notes (b TEXT)");
    writer->exec("BEGIN");
    writer->exec("INSERT INTO notes VALUES ('pending')");
  }
  ScopedLogCapture logs;
  db->close();
  const std::vector<LogEvent> warned = logs.with_message(
      "a transaction begun through the SQL proxy (VexlorDB._conn) was still open at close(); it "
      "was rolled back");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("path"), path);
  Connection other = Connection::open(path);
  other.exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE; INSERT INTO notes VALUES ('other'); COMMIT");
  Statement rows = other.prepare("SELECT group_concat(b) FROM notes");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_text(0), "other");
}

// Another connection (another process's engine, a host's sqlite3) in the
// middle of a write when the file is opened: the open waits for it under the
// busy timeout instead of failing at once with "database is locked", in each
// of the schema steps: the script and the seeds (a file at the current
// version) and a migration step (a file one version behind).
TEST(EngineOpenTest, OpenWaitsForAnotherConnectionsWrite) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"current", ""},
      {"one version behind", "UPDATE meta SET value = '40' WHERE key = 'schema_version'"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = file_changed_by(dir, "busy.db", c.sql);
    Connection other = Connection::open(path);
    other.exec(
        "PRAGMA busy_timeout=5000; BEGIN IMMEDIATE; "
        "UPDATE meta SET value = value WHERE key = 'node_id'");
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      other.exec("COMMIT");
    });
    std::shared_ptr<VexlorDB> db;
    try {
      db = VexlorDB::open(path, 8);
    } catch (const VexlorDbError& e) {
      ADD_FAILURE() << c.name << ": " << e.message();
    }
    writer.join();
    if (db) {
      EXPECT_EQ(meta(*db, "schema_version"), "44") << c.name;
    }
  }
}

// ---- Encryption at rest --------------------------------------------------

std::vector<uint8_t> key_of(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

TEST(EngineEncryptionTest, OpenTable) {
  TempDir dir;
  const std::string path = dir.file("enc.db");
  {
    auto db = VexlorDB::open_encrypted(path, 8, key_of(1));
    EXPECT_TRUE(db->is_encrypted());
    EXPECT_EQ(meta(*db, "encryption_enabled"), "1");
    EXPECT_EQ(meta(*db, "encrypted_dek")->size(), 80u);
  }
  EXPECT_EQ(error_text([&] { VexlorDB::open(path, 8); }),
            "encryption error: database is encrypted but no master_key provided; pass its "
            "32-byte key as encryption_key: VexlorDB(path, encryption_key=key), or register it "
            "with TenantManager.register_tenant(tenant_id, encryption_key=key)");
  EXPECT_EQ(error_text([&] { VexlorDB::open_encrypted(path, 8, key_of(2)); }),
            "encryption error: decrypt failed (wrong key?)");
  EXPECT_TRUE(VexlorDB::open_encrypted(path, 8, key_of(1))->is_encrypted());
}

// A database file of dimension 8 (sealed under `key` when given) holding
// one memory, "r1", with its vector.
std::string file_with_one_memory(TempDir& dir, const std::string& name,
                                 const std::optional<std::vector<uint8_t>>& key = std::nullopt) {
  const std::string path = dir.file(name);
  auto db = key ? VexlorDB::open_encrypted(path, 8, *key) : VexlorDB::open(path, 8);
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(8));
  testing::queue_record(*db, {{"rid", "r1"}, {"text", "hello"}});
  EXPECT_EQ(db->apply_pending_ops_once(64), 1u);
  return path;
}

TEST(EngineEncryptionTest, KeyForADatabaseWithPlainRecordsIsRefusedAndWritesNothing) {
  TempDir dir;
  const std::string path = file_with_one_memory(dir, "plain.db");
  std::string text = error_text([&] { VexlorDB::open_encrypted(path, 8, key_of(1)); });
  EXPECT_EQ(text.rfind("encryption error: ", 0), 0u) << text;
  // No key rows were stored: the file still opens without a key.
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(meta(*db, "encrypted_dek"), std::nullopt);
  EXPECT_EQ(meta(*db, "encryption_enabled"), std::nullopt);
}

// A file that lost its flag row still holds its wrapped key: it opens with
// its key, which stores the flag again, and never without.
TEST(EngineEncryptionTest, AKeyedOpenStoresALostFlagAgain) {
  TempDir dir;
  const std::string path = file_with_one_memory(dir, "enc.db", key_of(1));
  Connection(Connection::open(path)).exec("DELETE FROM meta WHERE key = 'encryption_enabled'");
  {
    auto db = VexlorDB::open_encrypted(path, 8, key_of(1));
    EXPECT_EQ(meta(*db, "encryption_enabled"), "1");
    ConnectionGuard c = db->writer();
    EXPECT_EQ(db->encryption()->decrypt_string(
                  *query_opt_text(*c, "SELECT text FROM memories WHERE rid = ?1", "r1")),
              "hello");
  }
  EXPECT_EQ(error_text([&] { VexlorDB::open(path, 8); }).rfind(
                "encryption error: database is encrypted but no master_key provided", 0),
            0u);
}

// The bytes of every file of a database (main file, log, shared memory) by
// name; a file that is not there is absent from the map.
std::map<std::string, std::string> file_bytes(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (std::filesystem::exists(path + suffix)) {
      files[suffix] = testing::read_file(path + suffix);
    }
  }
  return files;
}

// The index on memory_entities(memory_rid) as earlier builds created it.
constexpr const char* kRetiredIndex =
    "CREATE INDEX idx_memory_entities_rid ON memory_entities(memory_rid)";

// An open drops the retired index from a file already at the current
// version and leaves the version alone (a higher one would lock the earlier
// builds out); the links stay readable.
TEST(EngineOpenTest, AnOpenDropsTheRetiredIndexAndKeepsTheVersion) {
  TempDir dir;
  const std::string path = file_with_one_memory(dir, "retired.db");
  const std::string index_count =
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memory_entities_rid'";
  {
    Connection c = Connection::open(path);
    c.exec(kRetiredIndex);
    c.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r1', 'hello')");
  }
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(query_int(*db, index_count), 0);
  EXPECT_EQ(meta(*db, "schema_version"), std::to_string(schema::kSchemaVersion));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r1'"), 1);
}

// Every refused open leaves the files byte-identical: the key and the
// schema version are checked before anything is written.
TEST(EngineOpenTest, RefusedOpensLeaveTheFilesByteIdentical) {
  TempDir dir;
  const std::string encrypted = dir.file("enc.db");
  { auto db = VexlorDB::open_encrypted(encrypted, 8, key_of(1)); }
  const std::string plain = file_with_one_memory(dir, "plain.db");
  const std::string sealed = file_with_one_memory(dir, "sealed.db", key_of(1));
  const std::string future = file_changed_by(
      dir, "future.db", "UPDATE meta SET value = '45' WHERE key = 'schema_version'");
  const std::string garbled = file_changed_by(
      dir, "garbled.db", "UPDATE meta SET value = 'x9' WHERE key = 'schema_version'");
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::vector<uint8_t>> key;
    std::string error_start;
    size_t dim = 8;
  };
  // Sealed files that lost their key rows: read plainly, a sealed vector
  // of dimension 8 would pass for one of dimension 15.
  const std::string unflagged = file_with_one_memory(dir, "unflagged.db", key_of(1));
  Connection(Connection::open(unflagged)).exec("DELETE FROM meta WHERE key = 'encryption_enabled'");
  const std::string keyless = file_with_one_memory(dir, "keyless.db", key_of(1));
  Connection(Connection::open(keyless))
      .exec("DELETE FROM meta WHERE key IN ('encryption_enabled', 'encrypted_dek')");
  // A file an earlier build left with an index the schema has since
  // retired: the open drops it only once it has succeeded.
  const std::string retired = file_with_one_memory(dir, "retired.db");
  Connection(Connection::open(retired)).exec(kRetiredIndex);
  const std::string other_dimension =
      "invalid input: this database cannot be opened at embedding dimension 16: its vectors "
      "have dimension 8 (1 memory). Open it with embedding_dim=8 and an embedder of that "
      "dimension";
  const std::vector<Case> cases = {
      {"no key", encrypted, std::nullopt, "encryption error: database is encrypted"},
      {"wrong key", encrypted, key_of(2), "encryption error: decrypt failed"},
      {"key for plain records", plain, key_of(1), "encryption error: database already holds"},
      {"newer schema", future, std::nullopt, "database error: schema version 45"},
      {"unparsable schema", garbled, std::nullopt, "database error:"},
      {"vectors of another dimension", plain, std::nullopt, other_dimension, 16},
      {"sealed vectors of another dimension", sealed, key_of(1), other_dimension, 16},
      {"vectors of another dimension, retired index", retired, std::nullopt, other_dimension, 16},
      {"no key, flag row gone", unflagged, std::nullopt, "encryption error: database is encrypted"},
      {"no key, flag row gone, the sealed vectors' length", unflagged, std::nullopt,
       "encryption error: database is encrypted", 15},
      {"no key, key rows gone", keyless, std::nullopt, "encryption error: database is encrypted",
       15},
      {"key, key rows gone", keyless, key_of(1),
       "encryption error: database holds sealed values but its wrapped data key"},
  };
  for (const Case& c : cases) {
    const auto before = file_bytes(c.path);
    const std::string text = error_text([&] {
      if (c.key) {
        VexlorDB::open_encrypted(c.path, c.dim, *c.key);
      } else {
        VexlorDB::open(c.path, c.dim);
      }
    });
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << c.name << ": " << text;
    EXPECT_TRUE(file_bytes(c.path) == before) << c.name << ": the files changed";
  }
}

// A file that an open at the wrong dimension left with vectors of two
// dimensions opens at its first vector's (whatever the stored identity
// names), with the others reported and left out of the index; an open at
// the other dimension is refused naming both.
TEST(EngineOpenTest, AFileHoldingTwoDimensionsOpensAtItsFirstVectors) {
  TempDir dir;
  const std::string path = file_with_one_memory(dir, "mixed.db");
  {
    Connection c = Connection::open(path);
    c.exec(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, embedding) VALUES ('r2', 'episodic', 't', 0, 0, 0.5, 1, 0, "
        "zeroblob(64)), ('r3', 'episodic', 't', 0, 0, 0.5, 1, 0, zeroblob(64));"
        "INSERT OR REPLACE INTO meta VALUES ('embedder_digest', 'blake3:x'), "
        "('embedder_dim', '16')");
  }
  EXPECT_EQ(error_text([&] { VexlorDB::open(path, 16); }),
            "invalid input: this database cannot be opened at embedding dimension 16: its "
            "vectors have dimension 8 (1 memory); it also holds 2 memories at dimension 16, "
            "stored by an earlier open at the wrong dimension. Open it with embedding_dim=8 and "
            "an embedder of that dimension");
  ScopedLogCapture logs;
  auto db = VexlorDB::open(path, 8);
  EXPECT_EQ(db->stats(std::nullopt).vec_index_entries, 1u);
  const std::vector<LogEvent> reported = logs.with_message(
      "memories stored at another embedding dimension than the database's are left out of "
      "vector recall; record each again (get, forget, record_text) to index it");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, LogLevel::Error);
  EXPECT_EQ(*reported[0].field("dim"), "8");
  EXPECT_EQ(*reported[0].field("other"), "2 memories at dimension 16");
  EXPECT_EQ(*reported[0].field("rids"), "r2, r3");
}

// Two engines open a file that holds no vector at two dimensions: the first
// to commit a vector keeps the file at its dimension, and every later
// write of the other is refused and rolled back.
TEST(EngineOpenTest, TwoEnginesAtTwoDimensionsOnAFileWithoutVectors) {
  for (const auto& [first_dim, second_dim] : {std::pair{8, 16}, std::pair{16, 8}}) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    auto first = VexlorDB::open(path, first_dim);
    auto second = VexlorDB::open(path, second_dim);
    first->set_embedder(std::make_shared<testing::FakeEmbedder>(first_dim));
    second->set_embedder(std::make_shared<testing::FakeEmbedder>(second_dim));
    testing::queue_record(*first, {{"rid", "r1"}, {"text", "hello"}});
    ASSERT_EQ(first->apply_pending_ops_once(64), 1u);

    EXPECT_EQ(error_text([&] { testing::queue_record(*second, {{"rid", "r2"}, {"text", "hi"}}); }),
              str_cat("invalid input: this database now holds vectors of dimension ", first_dim,
                      ", stored through another connection since this one opened it at "
                      "embedding dimension ",
                      second_dim, "; nothing was written. Open it with embedding_dim=",
                      first_dim, " and an embedder of that dimension"));
    EXPECT_EQ(testing::query_int(*first, "SELECT COUNT(*) FROM oplog WHERE target_rid = 'r2'"),
              0);
    // The first goes on writing.
    testing::queue_record(*first, {{"rid", "r3"}, {"text", "again"}});
    EXPECT_EQ(first->apply_pending_ops_once(64), 1u);
    EXPECT_EQ(testing::query_int(*first, "SELECT COUNT(*) FROM memories"), 2);
  }
}

TEST(EngineEncryptionTest, QueuedRecordReadsBackBitIdenticalAfterReopen) {
  TempDir dir;
  const std::string path = dir.file("roundtrip.db");
  auto fake = std::make_shared<testing::FakeEmbedder>(8);
  fake->output = std::vector<float>{1.5f, -0.0f, 3.25f, 1e-30f, -7.0f, 0.1f, 2.0f, 1.0f};
  {
    auto db = VexlorDB::open_encrypted(path, 8, key_of(7));
    db->set_embedder(fake);
    testing::queue_record(*db, {{"rid", "r1"}, {"text", "secret text"}, {"metadata", {{"k", 1}}}});
    ASSERT_EQ(db->apply_pending_ops_once(64), 1u);
    // Stored sealed: no plaintext in the row.
    ConnectionGuard c = db->writer();
    Statement st = c->prepare("SELECT text, metadata FROM memories WHERE rid = 'r1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0).find("secret text"), std::string::npos);
    EXPECT_EQ(db->encryption()->decrypt_string(st.column_text(0)), "secret text");
    EXPECT_EQ(db->encryption()->decrypt_string(st.column_text(1)), "{\"k\":1}");
  }
  auto db = VexlorDB::open_encrypted(path, 8, key_of(7));
  std::vector<std::string> rids = {"r1"};
  auto stored = db->read_embeddings_for_rids(rids);
  ASSERT_EQ(stored.count("r1"), 1u);
  EXPECT_EQ(stored["r1"].bytes, serialize_f32(*fake->output));
  // The cold index was rebuilt from the decrypted vector.
  auto hits = db->search_state()->delta->search(*fake->output, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rid, "r1");
}

}  // namespace
}  // namespace vexlordb
