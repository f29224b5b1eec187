#include "engine/schema.h"

#include <algorithm>
#include <charconv>

#include "base/error.h"
#include "base/resource.h"
#include "base/strings.h"
#include "engine/savepoint.h"

VEXLORDB_DECLARE_RESOURCE(schema_sql);

namespace vexlordb::schema {
namespace {

constexpr std::string_view kScriptSavepoint = "schema_script";

// Signed 32-bit decimal: an optional "+" or "-", then one or more digits and
// nothing else.
std::optional<int32_t> parse_version(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but not a "+".
  std::string_view number = text.front() == '+' ? digits : text;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The stored text as shown in an error: at most 40 bytes.
std::string shown(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return str_cat(text.substr(0, kMax), "...");
}

}  // namespace

std::string_view schema_script() { return VEXLORDB_RESOURCE(schema_sql); }

void apply_schema_script(Connection& conn) {
  SavepointGuard savepoint(conn, kScriptSavepoint);
  conn.exec(schema_script());
  savepoint.release();
}

void drop_retired_indexes(Connection& conn) {
  conn.exec("DROP INDEX IF EXISTS idx_memory_entities_rid");
}

std::optional<int32_t> get_schema_version(Connection& conn) {
  std::string text;
  try {
    Statement st = conn.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (!st.step() || st.column_type(0) != SQLITE_TEXT) return std::nullopt;
    text = st.column_text(0);
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
  std::optional<int32_t> version = parse_version(text);
  if (!version) {
    throw VexlorDbError::Database(
        str_cat("stored schema_version \"", shown(text),
                "\" is not a number; refusing to open a database whose schema version is "
                "unknown"));
  }
  return version;
}

void check_schema_version_supported(int32_t stored_version) {
  if (stored_version > kSchemaVersion) {
    throw VexlorDbError::Database(
        str_cat("schema version ", stored_version, " of this database is newer than version ",
                kSchemaVersion, ", the newest this engine can open; open it with a newer "
                "vexlordb"));
  }
}

void write_schema_version(Connection& conn, int64_t version) {
  conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)",
               str_cat(version));
}

void record_schema_version(Connection& conn, std::optional<int32_t> stored_version) {
  const int32_t version = std::max(stored_version.value_or(0), kSchemaVersion);
  // A file already at its version is not written, so that an open refused
  // later leaves it byte for byte as it was.
  if (stored_version == version) return;
  write_schema_version(conn, version);
}

std::optional<int32_t> bring_schema_up_to_date(Connection& conn,
                                               std::span<const SeedWriter> seed_writers,
                                               const StatementHook& before_statement) {
  std::optional<int32_t> stored = get_schema_version(conn);
  if (stored) run_migrations(conn, *stored, before_statement);
  apply_schema_script(conn);
  if (stored != kSchemaVersion) drop_retired_indexes(conn);
  // The seed rows and the version are one unit: a failing seed writer
  // leaves neither half-written seeds nor a version claiming they are there.
  SavepointGuard seeds(conn, "schema_seeds");
  for (const SeedWriter& write_seeds : seed_writers) write_seeds(conn);
  record_schema_version(conn, stored);
  seeds.release();
  return stored;
}

}  // namespace vexlordb::schema
