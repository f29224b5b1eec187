// SQL that a host runs on the engine's writer connection (the Python
// module's SQL proxy), and what that connection refuses of it.
//
// The host's SQL runs beside the engine's own statements on one
// connection, so it must not be able to corrupt the file, crash the
// process, or change what the engine's statements reach:
//  - the connection runs in SQLite's defensive mode (writable_schema,
//    writes to shadow tables and sqlite_dbpage, journal_mode=OFF and
//    schema_version writes are refused) with the FTS3 tokenizer function
//    off (guard_connection);
//  - while a HostSqlScope is open, the connection's authorizer refuses
//    what would hide or hijack the database's tables. The engine's
//    statements name tables without a schema, and the temp schema is
//    searched first, so a TEMP table, view or virtual table named like a
//    table or view of the database would receive the engine's reads and
//    writes (and lose the writes at close). A temporary trigger on a table
//    of the database runs inside the engine's writes; the engine keeps its
//    own there (they keep its in-memory indexes in step), and a host may
//    neither add one nor drop one of the engine's. A temporary table may
//    not be altered (a rename could give it such a name). fts3_tokenizer()
//    is refused however its arguments are given (a bound argument passes
//    the tokenizer switch).
// Everything else a host may run, including DDL on tables of the database
// and TEMP objects under names of their own.

#ifndef VEXLORDB_ENGINE_HOST_SQL_H_
#define VEXLORDB_ENGINE_HOST_SQL_H_

#include <string>
#include <unordered_set>

#include "base/sqlite.h"

namespace vexlordb {

// Readies the writer connection for host SQL: defensive mode, the FTS3
// tokenizer function off and the authorizer that HostSqlScope arms. The
// authorizer allows everything while no scope is open on the calling
// thread, so the engine's own statements are never refused. Throws
// Database when SQLite refuses an option.
void guard_connection(Connection& conn);

// Marks the SQL that the calling thread prepares on `conn` while the scope
// lives as a host's, which the authorizer of guard_connection then checks.
// Taken by the holder of the connection's mutex, around the host's
// statements only. The tables and views of the main schema are read when
// the scope opens.
class HostSqlScope {
 public:
  explicit HostSqlScope(Connection& conn);
  ~HostSqlScope();
  HostSqlScope(const HostSqlScope&) = delete;
  HostSqlScope& operator=(const HostSqlScope&) = delete;

  // Why the authorizer refused a statement of this scope (which then
  // failed with SQLite's "not authorized"); empty when it refused none.
  const std::string& refusal() const { return refusal_; }

 private:
  friend void guard_connection(Connection& conn);

  static int authorize(void* db, int action, const char* arg1, const char* arg2,
                       const char* db_name, const char* context);
  int decide(int action, const char* arg1, const char* arg2, const char* db_name);
  int refuse(std::string reason);
  bool names_main_table(const char* name) const;

  sqlite3* db_;
  HostSqlScope* outer_;
  std::unordered_set<std::string> main_tables_;  // lower case
  // A trigger being created on a table of the main schema, until the rows
  // its CREATE writes to the schema tables show the trigger's schema.
  struct PendingTrigger {
    std::string table;
    int schema_rows = 0;  // rows still to come
  };
  PendingTrigger trigger_;
  std::string refusal_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_HOST_SQL_H_
