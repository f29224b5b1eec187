// Prepared statements kept per SQLite connection.
//
// Preparing the statements of one record costs about as much as running
// them: the memory INSERT alone compiles the full-text trigger and the
// updates of every index of `memories`. The write path and recall therefore
// keep their statements prepared, one set per connection, and the cache
// finalises them when the connection closes. The cache hears of the close through SQLite's
// SQLITE_TRACE_CLOSE trace event, which SQLite raises before it looks for
// unfinished statements, so the connection closes as if nothing had been
// cached (its log checkpointed and removed). This cache owns the trace
// callback of the connections it caches statements for.
//
// Invariants:
//  - A connection's statements are used only by the holder of that
//    connection's mutex, so one cache is never used by two threads at once.
//  - A statement handed out is reset, bindings cleared, when its
//    CachedStatement ends, so a cached statement never holds a read
//    snapshot or a value between uses.
//  - The registry of caches is guarded by its own mutex, a leaf lock taken
//    only while a connection's mutex is held (by a writer, or by the close
//    that raises the event).

#ifndef VEXLORDB_BASE_STATEMENT_CACHE_H_
#define VEXLORDB_BASE_STATEMENT_CACHE_H_

#include <cstdint>
#include <string_view>

#include "base/sqlite.h"

namespace vexlordb {

// One use of a cached statement.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& st) : st_(&st) {}
  ~CachedStatement() { st_->reset(); }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement& operator*() const { return *st_; }
  Statement* operator->() const { return st_; }

 private:
  Statement* st_;
};

// The statement `sql` prepared on `conn` (the first use prepares it),
// ready to bind. The caller holds the connection's mutex for as long as it
// uses the statement. Throws Database when the statement does not prepare.
CachedStatement cached_statement(Connection& conn, std::string_view sql);

// Runs the cached statement `sql` with `args` bound in order; returns the
// rows it changed. Throws Database.
template <typename... Args>
int64_t run_cached(Connection& conn, std::string_view sql, const Args&... args) {
  CachedStatement st = cached_statement(conn, sql);
  st->bind_all(args...);
  return st->run();
}

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_STATEMENT_CACHE_H_
