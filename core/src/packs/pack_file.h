// Reading pack files, which are untrusted input: a pack may come from
// anywhere, and its SQLite file may have been crafted to attack the reader.
//
// A pack is opened read-only (never created, the path never read as a URI),
// with the connection set to refuse writes (query_only), to refuse the SQL
// features that can corrupt or misuse a file (the defensive flag), to run no
// function of the file's schema that is not marked harmless (trusted_schema
// off), and to check cell sizes as it reads. Every table the engine reads
// must be a real table, not a view with the same name; the file may hold
// nothing but the tables of the pack format (and the indexes SQLite keeps
// for their keys); and the memories table is integrity-checked and its rows
// counted before anything reads it whole.

#ifndef VEXLORDB_PACKS_PACK_FILE_H_
#define VEXLORDB_PACKS_PACK_FILE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sqlite.h"
#include "packs/manifest.h"

namespace vexlordb::packs {

// The tables of the pack format. A pack file holds these and nothing else
// (some may be missing from a pack sealed by an older schema).
inline constexpr std::array<std::string_view, 7> kPackTables = {
    "memories", "memory_entities", "claims", "entity_aliases", "entities", "record_links", "meta"};

// `identifier` quoted for SQL.
std::string sql_identifier(std::string_view identifier);

// The most memories a pack may hold: mounting indexes every row.
inline constexpr int64_t kMaxPackRows = 2'000'000;

// Opens the pack file at `path` as described above. Throws PackOpen (naming
// `shown_path` when given) when SQLite cannot open it, Database when a
// setting cannot be applied.
Connection open_pack_file(const std::string& path, std::string_view shown_path = {});

// The same settings on a connection that may write (signing a pack), for
// an existing file only.
Connection open_pack_file_for_update(const std::string& path);

// PackManifestMalformed unless `table` is a real table; a missing table is
// left for the statement that reads it to report.
void require_real_table(Connection& conn, std::string_view path, std::string_view table);

// The memories table is a real table, the file holds no table, index, view
// or trigger but the pack format's tables and their key indexes, memories
// holds at most kMaxPackRows rows, and it passes SQLite's quick integrity
// check (with the meta table). Throws PackManifestMalformed or Database.
void vet_pack_structure(Connection& conn, std::string_view path);

// The manifest stored in the pack on `conn`: PackNotSealed when there is
// none, PackManifestMalformed when it does not read, Database when the meta
// table cannot be read.
PackManifest read_manifest_on(Connection& conn, std::string_view path);

// The manifest of the pack file at `path`, read as read_manifest_on does on
// a connection of its own.
PackManifest read_manifest(const std::string& path);

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_PACK_FILE_H_
