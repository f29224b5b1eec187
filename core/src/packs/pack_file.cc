#include "packs/pack_file.h"

#include <algorithm>

#include "base/strings.h"
#include "engine/engine.h"

namespace vexlordb::packs {

namespace {

constexpr std::string_view kSqlitePrefix = "database error: ";

// The SQLite text of a Database error.
std::string sqlite_text(const VexlorDbError& e) {
  std::string_view text = e.message();
  if (text.starts_with(kSqlitePrefix)) text.remove_prefix(kSqlitePrefix.size());
  return std::string(text);
}

Connection open_guarded(const std::string& path, std::string_view shown_path, int flags) {
  Connection conn;
  try {
    // No SQLITE_OPEN_URI: a path is a file name, whatever it looks like.
    conn = Connection::open(path, flags | SQLITE_OPEN_NOMUTEX);
  } catch (const VexlorDbError& e) {
    if (e.kind() != ErrorKind::Database) throw;
    throw VexlorDbError::PackOpen(shown_path.empty() ? path : shown_path, sqlite_text(e));
  }
  conn.set_flag(SQLITE_DBCONFIG_DEFENSIVE, true);
  conn.set_flag(SQLITE_DBCONFIG_TRUSTED_SCHEMA, false);
  conn.exec("PRAGMA cell_size_check = 1; PRAGMA mmap_size = 0;");
  // The schema is read (and checked) here, so that a schema that would run
  // functions is refused as such. An ordinary database of this engine is
  // one: its memories table computes columns from the metadata.
  try {
    conn.exec("SELECT COUNT(*) FROM sqlite_master");
  } catch (const VexlorDbError& e) {
    const std::string text = sqlite_text(e);
    if (!text.starts_with("malformed database schema")) throw;
    const std::string_view shown = shown_path.empty() ? std::string_view(path) : shown_path;
    throw VexlorDbError::PackManifestMalformed(
        shown, str_cat("its schema uses SQL functions, which a pack's schema may not (", text,
                       "); a plain database is not a sealed pack"));
  }
  return conn;
}

}  // namespace

std::string sql_identifier(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

Connection open_pack_file(const std::string& path, std::string_view shown_path) {
  Connection conn = open_guarded(path, shown_path, SQLITE_OPEN_READONLY);
  conn.exec("PRAGMA query_only = 1;");
  return conn;
}

Connection open_pack_file_for_update(const std::string& path) {
  return open_guarded(path, {}, SQLITE_OPEN_READWRITE);
}

void require_real_table(Connection& conn, std::string_view path, std::string_view table) {
  Statement st = conn.prepare("SELECT type FROM sqlite_master WHERE name = ?1");
  st.bind(1, table);
  if (!st.step()) return;
  const std::string type = st.column_text(0);
  if (type != "table") {
    throw VexlorDbError::PackManifestMalformed(
        path, str_cat("'", table, "' is a ", type,
                      ", not a table \u2014 a pack must not shadow the engine's storage with "
                      "publisher-authored SQL"));
  }
}

namespace {

// PackManifestMalformed when the file holds anything but the pack format's
// tables and the indexes SQLite made for their keys (which have no SQL of
// their own): another table, a virtual table, an index, a view or a
// trigger.
void refuse_other_objects(Connection& conn, std::string_view path) {
  Statement st = conn.prepare("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master");
  while (st.step()) {
    const std::string type = st.column_text(0);
    const std::string name = st.column_text(1);
    const std::string table = st.column_text(2);
    const bool virtual_table = type == "table" && st.column_int64(3) == 0;
    const bool of_pack_table =
        std::find(kPackTables.begin(), kPackTables.end(), table) != kPackTables.end();
    if (of_pack_table && type == "table" && name == table && !virtual_table) continue;
    if (of_pack_table && type == "index" && name.starts_with("sqlite_autoindex_") &&
        st.is_null(4)) {
      continue;
    }
    throw VexlorDbError::PackManifestMalformed(
        path, str_cat("it holds the ", virtual_table ? "virtual table" : type, " '", name,
                      "', which is not part of a pack: a pack holds its tables and nothing else"));
  }
}

}  // namespace

void vet_pack_structure(Connection& conn, std::string_view path) {
  {
    Statement st = conn.prepare("SELECT type FROM sqlite_master WHERE name = 'memories'");
    if (!st.step()) throw VexlorDbError::PackManifestMalformed(path, "no 'memories' table");
  }
  require_real_table(conn, path, "memories");
  require_real_table(conn, path, "meta");
  refuse_other_objects(conn, path);
  int64_t rows = 0;
  {
    Statement st = conn.prepare("SELECT COUNT(*) FROM memories");
    st.step();
    rows = st.column_int64(0);
  }
  if (rows > kMaxPackRows) {
    throw VexlorDbError::PackManifestMalformed(
        path, str_cat(rows, " rows exceeds the ", kMaxPackRows,
                      "-row mount limit; mounting builds a vector index over every row, so an "
                      "oversized pack is a denial of service against the host"));
  }
  for (std::string_view table : {"memories", "meta"}) {
    Statement st = conn.prepare(str_cat("PRAGMA quick_check(", table, ")"));
    if (!st.step()) continue;
    const std::string verdict = st.column_text(0);
    if (verdict != "ok") {
      throw VexlorDbError::PackManifestMalformed(
          path, str_cat("the file fails its integrity check: ", verdict));
    }
  }
}

PackManifest read_manifest_on(Connection& conn, std::string_view path) {
  require_real_table(conn, path, "meta");
  std::optional<std::string> text = VexlorDB::get_meta(conn, "pack_manifest");
  if (!text) throw VexlorDbError::PackNotSealed(path);
  try {
    return manifest_from_json(*text);
  } catch (const ManifestJsonError& e) {
    throw VexlorDbError::PackManifestMalformed(path, e.what());
  }
}

PackManifest read_manifest(const std::string& path) {
  Connection conn = open_pack_file(path);
  return read_manifest_on(conn, path);
}

}  // namespace vexlordb::packs
