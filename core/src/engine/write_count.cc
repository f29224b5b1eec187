#include "engine/write_count.h"

#include "base/statement_cache.h"

namespace vexlordb {

uint64_t WriteCount::raise(Connection& conn) {
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO meta (key, value) VALUES ('write_count', '1') ON CONFLICT (key) DO UPDATE "
      "SET value = CAST(value AS INTEGER) + 1 RETURNING CAST(value AS INTEGER)");
  return st->step() ? static_cast<uint64_t>(st->column_int64(0)) : 0;
}

uint64_t WriteCount::read(Connection& conn) {
  CachedStatement st = cached_statement(
      conn, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'write_count'");
  return st->step() ? static_cast<uint64_t>(st->column_int64(0)) : 0;
}

}  // namespace vexlordb
