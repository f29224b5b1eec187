// The database schema: the schema script, the stored schema version and the
// sequence that brings any openable file to the current version.
//
// A file records its version in the meta row "schema_version". Opening a file
// runs, in this order: the migration steps the file still needs (only when
// its version can be read, see migration.h), the whole schema script, the
// seed writers of the subsystems that own seed rows, and finally the version
// write. bring_schema_up_to_date() is that sequence.

#ifndef VEXLORDB_ENGINE_SCHEMA_H_
#define VEXLORDB_ENGINE_SCHEMA_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/sqlite.h"
#include "engine/migration.h"

namespace vexlordb::schema {

// The version this engine writes and the newest it can open.
inline constexpr int32_t kSchemaVersion = 44;

// The schema script: every table, index, trigger, view and seed row of the
// current version, each statement idempotent.
std::string_view schema_script();

// Runs the whole schema script as one unit (inside a savepoint): creates what
// is missing, alters nothing, leaves existing rows alone. Throws Database.
void apply_schema_script(Connection& conn);

// Drops the indexes earlier builds created that the schema no longer has
// (DROP INDEX IF EXISTS each): idx_memory_entities_rid repeated the leading
// column of memory_entities' primary key, which serves the same lookups.
// Leaving the version alone keeps such a file openable by those builds,
// whose schema script creates the index again. Throws Database.
void drop_retired_indexes(Connection& conn);

// The stored version, or nullopt when it cannot be read: no meta table, no
// schema_version row, or a value that is not text (a new file reads so).
// The text parses as a signed 32-bit decimal (optional sign, digits only).
// Throws Database when the text is there but is not such a number: the
// file's shape is then unknown, and running every migration step over it
// could drop or rebuild current tables.
std::optional<int32_t> get_schema_version(Connection& conn);

// Throws Database when the stored version is newer than kSchemaVersion: this
// engine does not know that file format and must not write to it.
void check_schema_version_supported(int32_t stored_version);

// Stores `version` as decimal text in the meta row "schema_version", the one
// place that row is written. Throws Database.
void write_schema_version(Connection& conn, int64_t version);

// Writes the larger of the stored version (0 when unreadable) and
// kSchemaVersion into meta, unless the stored version is that already (the
// file is then not written at all). Throws Database.
void record_schema_version(Connection& conn, std::optional<int32_t> stored_version);

// Writes seed rows owned by another subsystem (the substitution categories,
// the move-type and inference-basis registries). Runs after the schema script
// and before the version write, on every open; must be idempotent. An error
// it throws ends the open unchanged.
using SeedWriter = std::function<void(Connection&)>;

// The schema part of the open sequence: reads the stored version (refusing an
// unparsable one), refuses a newer version, runs the migration steps when
// the version was readable, runs the schema script, drops the retired
// indexes unless the file was at the current version already (the open
// drops them from such a file with its own rows, once it has succeeded, so
// that a refused open leaves it unchanged), runs the seed writers in order
// and records the version. Returns the version as it was read, nullopt
// for an unreadable one. `before_statement` is passed to run_migrations().
std::optional<int32_t> bring_schema_up_to_date(Connection& conn,
                                               std::span<const SeedWriter> seed_writers = {},
                                               const StatementHook& before_statement = {});

}  // namespace vexlordb::schema

#endif  // VEXLORDB_ENGINE_SCHEMA_H_
