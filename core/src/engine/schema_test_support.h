// Helpers shared by the schema and migration tests: connections, the oldest
// file shape the migration steps start from, and comparable descriptions of a
// database's schema and rows.

#ifndef VEXLORDB_ENGINE_SCHEMA_TEST_SUPPORT_H_
#define VEXLORDB_ENGINE_SCHEMA_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/strings.h"
#include "engine/migration.h"
#include "engine/schema.h"

namespace vexlordb::schema::testing {

// The writer connection's settings that matter to the schema.
inline void configure(Connection& conn) { conn.exec("PRAGMA foreign_keys=ON;"); }

inline Connection open_memory() {
  Connection conn = Connection::open(":memory:");
  configure(conn);
  return conn;
}

// A new in-memory database holding the current schema.
inline Connection new_database() {
  Connection conn = open_memory();
  bring_schema_up_to_date(conn);
  return conn;
}

// Removes, at process exit, the database files this process was handed.
class TempDbFiles {
 public:
  static TempDbFiles& instance() {
    static TempDbFiles files;
    return files;
  }
  static void remove_all_of(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path + suffix, ignored);
    }
  }
  void add(const std::string& path) { paths_.push_back(path); }
  ~TempDbFiles() {
    for (const std::string& path : paths_) remove_all_of(path);
  }

 private:
  std::vector<std::string> paths_;
};

// A fresh path under the test temporary directory; any old file is removed.
// The name carries the process id, so two builds' test runs at once never
// share a file; the files are removed when the process exits.
inline std::string temp_db_path(const std::string& name) {
  const char* dir = std::getenv("VEXLORDB_TEST_TMP");
  std::filesystem::path base = dir != nullptr ? dir : ::testing::TempDir();
  std::filesystem::create_directories(base);
  const std::string path = (base / str_cat("schema_", name, "_", ::getpid(), ".db")).string();
  TempDbFiles::remove_all_of(path);
  TempDbFiles::instance().add(path);
  return path;
}

inline Connection open_file(const std::string& path) {
  Connection conn = Connection::open(path);
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
  configure(conn);
  return conn;
}

inline std::optional<std::string> meta_value(Connection& conn, const std::string& key) {
  return query_opt_text(conn, "SELECT value FROM meta WHERE key = ?1", key);
}

inline int64_t count(Connection& conn, const std::string& sql) {
  return query_opt_int64(conn, sql).value_or(-1);
}

inline bool has_object(Connection& conn, const std::string& name) {
  return count(conn, str_cat("SELECT COUNT(*) FROM sqlite_master WHERE name = '", name, "'")) == 1;
}

// The oldest shape the migration steps start from (version 1): memories,
// entities, edges as a table, oplog and meta with the columns no step adds,
// their indexes of that time, and a few rows.
inline void build_v1_fixture(Connection& conn) {
  conn.exec(R"sql(
CREATE TABLE memories (
    rid TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'episodic',
    text TEXT NOT NULL,
    embedding BLOB,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    importance REAL NOT NULL DEFAULT 0.5,
    half_life REAL NOT NULL DEFAULT 604800.0,
    last_access REAL NOT NULL,
    valence REAL NOT NULL DEFAULT 0.0,
    consolidated_into TEXT,
    consolidation_status TEXT DEFAULT 'active',
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX idx_memories_type ON memories(type);
CREATE INDEX idx_memories_created ON memories(created_at);
CREATE INDEX idx_memories_importance ON memories(importance DESC);
CREATE INDEX idx_memories_consolidation ON memories(consolidation_status);
CREATE TABLE entities (
    name TEXT PRIMARY KEY,
    entity_type TEXT DEFAULT 'unknown',
    first_seen REAL NOT NULL,
    last_seen REAL NOT NULL,
    mention_count INTEGER NOT NULL DEFAULT 1,
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX idx_entities_type ON entities(entity_type);
CREATE TABLE edges (
    edge_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    UNIQUE (src, dst, rel_type)
);
CREATE INDEX idx_edges_src ON edges(src);
CREATE INDEX idx_edges_dst ON edges(dst);
CREATE TABLE oplog (
    op_id TEXT PRIMARY KEY,
    op_type TEXT NOT NULL,
    timestamp REAL NOT NULL,
    target_rid TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    actor_id TEXT DEFAULT 'local'
);
CREATE INDEX idx_oplog_timestamp ON oplog(timestamp);
CREATE INDEX idx_oplog_target ON oplog(target_rid);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta (key, value) VALUES ('schema_version', '1');

INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES
    ('m1', 'alice works at acme', 1700000000.25, 1700000000.25, 1700000000.25),
    ('m2', 'bob was born in paris', 1700000100.5, 1700000100.5, 1700000100.5),
    ('m3', 'carol likes tea', 1700000200.0, 1700000200.0, 1700000200.0);
INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES
    ('alice', 'person', 1700000000.0, 1700000000.0),
    ('acme', 'thing', 1700000000.0, 1700000000.0);
INSERT INTO edges (edge_id, src, dst, rel_type, weight, created_at, tombstoned) VALUES
    ('e1', 'alice', 'acme', 'works_at', 0.9, 1700000000.0, 0),
    ('e2', 'bob', 'paris', 'born_in', 1.0, 1700000100.0, 0),
    ('e3', 'carol', 'tea', 'likes', 0.5, 1700000200.0, 1);
INSERT INTO oplog (op_id, op_type, timestamp, target_rid) VALUES
    ('o1', 'record', 1700000000.25, 'm1');
)sql");
}

// Signals the end of a partial migration in migrate_v1_to().
struct StopMigration {};

// Builds the v1 fixture and migrates it until the stored version is
// `version` (1 to 38): the step from `version` is interrupted and rolled back.
// Fails the calling test when the file does not end at `version`.
inline void migrate_v1_to(Connection& conn, int32_t version) {
  build_v1_fixture(conn);
  try {
    run_migrations(conn, 1, [version](uint32_t from_version, std::string_view) {
      if (static_cast<int32_t>(from_version) >= version) throw StopMigration{};
    });
  } catch (const StopMigration&) {
  }
  EXPECT_EQ(meta_value(conn, "schema_version"), str_cat(version)) << "migrated up to " << version;
}

inline std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Every "CHECK (...)" clause of a CREATE TABLE text.
inline std::vector<std::string> check_clauses(const std::string& sql) {
  std::vector<std::string> out;
  for (size_t pos = sql.find("CHECK"); pos != std::string::npos; pos = sql.find("CHECK", pos + 1)) {
    size_t open = sql.find('(', pos);
    int depth = 0;
    for (size_t i = open; i < sql.size(); ++i) {
      if (sql[i] == '(') ++depth;
      if (sql[i] == ')' && --depth == 0) {
        out.push_back(collapse_whitespace(sql.substr(pos, i - pos + 1)));
        break;
      }
    }
  }
  return out;
}

inline std::vector<std::vector<std::string>> rows(Connection& conn, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  Statement st = conn.prepare(sql);
  while (st.step()) {
    std::vector<std::string> row;
    for (int i = 0; i < st.column_count(); ++i) {
      switch (st.column_type(i)) {
        case SQLITE_NULL:
          row.emplace_back("NULL");
          break;
        case SQLITE_BLOB: {
          std::string hex = "x";
          for (uint8_t b : st.column_blob(i)) hex += str_cat(static_cast<int>(b), ".");
          row.push_back(hex);
          break;
        }
        default:
          row.push_back(st.column_text(i));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Schema objects as counted by the tests: no sqlite_ internals and no
// full-text shadow tables.
inline constexpr const char* kObjectsSql =
    "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
    "AND NOT (type = 'table' AND name LIKE 'memories_fts_%') ORDER BY type, name";

// A comparable description of the schema, one entry per fact: for tables each
// column's type, NOT NULL, default, key position and hidden flag, the column
// order, every reference, every key and UNIQUE constraint and every CHECK
// clause; for indexes, triggers, views and the virtual table their SQL text.
// Raw CREATE TABLE texts are left out: ALTER TABLE and RENAME rewrite them
// without changing the table.
inline std::map<std::string, std::string> schema_fingerprint(Connection& conn) {
  std::map<std::string, std::string> fp;
  for (const auto& obj : rows(conn, kObjectsSql)) {
    const std::string& type = obj[0];
    const std::string& name = obj[1];
    const std::string sql = obj[2] == "NULL" ? "" : obj[2];
    const std::string key = str_cat(type, " ", name);
    if (type != "table" || sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
      fp[key] = collapse_whitespace(sql);
      continue;
    }
    std::string order;
    for (const auto& col : rows(conn, str_cat("SELECT name, type, \"notnull\", dflt_value, pk, "
                                              "hidden FROM pragma_table_xinfo('", name, "')"))) {
      fp[str_cat(key, " column ", col[0])] =
          str_cat(col[1], " notnull=", col[2], " default=", col[3], " pk=", col[4],
                  " hidden=", col[5]);
      order += str_cat(order.empty() ? "" : ",", col[0]);
    }
    fp[key + " column order"] = order;
    for (const auto& fk : rows(conn, str_cat("SELECT \"from\", \"table\", \"to\" FROM "
                                             "pragma_foreign_key_list('", name, "')"))) {
      fp[str_cat(key, " reference ", fk[0])] = str_cat(fk[1], "(", fk[2], ")");
    }
    for (const auto& idx : rows(conn, str_cat("SELECT name, origin FROM pragma_index_list('",
                                              name, "') WHERE origin <> 'c'"))) {
      std::string cols;
      for (const auto& c : rows(conn, str_cat("SELECT name FROM pragma_index_info('", idx[0],
                                              "') ORDER BY seqno"))) {
        cols += str_cat(cols.empty() ? "" : ",", c[0]);
      }
      fp[str_cat(key, " key (", cols, ")")] = idx[1];
    }
    for (const std::string& check : check_clauses(sql)) fp[str_cat(key, " ", check)] = "";
  }
  return fp;
}

// Entries of `a` and `b` that differ, as readable lines.
inline std::vector<std::string> fingerprint_diff(const std::map<std::string, std::string>& a,
                                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end()) {
      out.push_back(str_cat("only first: ", key));
    } else if (it->second != value) {
      out.push_back(str_cat("differs: ", key, ": ", value, " | ", it->second));
    }
  }
  for (const auto& [key, value] : b) {
    if (a.find(key) == a.end()) out.push_back(str_cat("only second: ", key));
  }
  return out;
}

// sqlite_master in full, then every row of every stored table.
inline std::vector<std::vector<std::string>> dump_database(Connection& conn) {
  auto out = rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  for (const auto& t : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                  "sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name")) {
    out.push_back({"rows of", t[0]});
    for (auto& row : rows(conn, str_cat("SELECT * FROM \"", t[0], "\""))) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace vexlordb::schema::testing

#endif  // VEXLORDB_ENGINE_SCHEMA_TEST_SUPPORT_H_
