// SQL that a host runs on the engine's writer connection (the Python
// module's SQL proxy), and what that connection refuses of it.
//
// The host's SQL runs beside the engine's own statements on one
// connection, so it must not be able to corrupt the file, crash the
// process, take the file from the engine, or change what the engine's
// statements reach. What it does with names of its own is its business.
//  - The connection runs in SQLite's defensive mode (writable_schema,
//    writes to shadow tables and sqlite_dbpage, journal_mode=OFF and
//    schema_version writes are refused) with the FTS3 tokenizer function
//    off (guard_connection).
//  - While a HostSqlScope is open, the connection's authorizer refuses
//    what would hide or hijack the engine's tables. The engine's names are
//    the tables and views its schema script makes (engine_table_names());
//    tables a host made in the database are not among them. The engine's
//    statements name tables without a schema, and the temp schema is
//    searched first, so a TEMP table, view or virtual table named like one
//    of the engine's would receive the engine's reads and writes (and lose
//    the writes at close); a rename of a TEMP table is checked for the same
//    once it ran (HostSqlScope::step()). A temporary trigger on one of the
//    engine's tables would run inside the engine's writes; the engine keeps
//    its own there (they keep its in-memory indexes in step), and a host
//    may neither add one nor drop one of the engine's. fts3_tokenizer() is
//    refused however its arguments are given (a bound argument passes the
//    tokenizer switch).
//  - Pragmas that would take the file from the engine, or weaken what it
//    promises, may be read but set only to a value that keeps the engine's
//    setting or a stronger one: locking_mode (an exclusive lock shuts the
//    engine's read connections out), journal_mode (the connections share
//    the file through its write-ahead log), query_only (the engine writes
//    through this connection), busy_timeout (not below the engine's wait,
//    or its calls fail busy), synchronous (not below NORMAL: commits stay
//    durable), foreign_keys and ignore_check_constraints (the schema's
//    constraints stay kept), trusted_schema (SQLite would refuse functions
//    the schema calls), wal_autocheckpoint (never: it would replace
//    the engine's own checkpoints and their bound on the log), max_page_count
//    on the engine's file and hard_heap_limit (never: the engine's writes
//    would fail at the limit). Such pragmas act when their statement is
//    prepared, so the refusal comes before anything changed.
// Everything else a host may run, including DDL on the database's tables,
// and TEMP triggers on its own tables and ALTER of its own TEMP tables.

#ifndef VEXLORDB_ENGINE_HOST_SQL_H_
#define VEXLORDB_ENGINE_HOST_SQL_H_

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/interrupt.h"
#include "base/sqlite.h"

namespace vexlordb {

// Readies the writer connection for host SQL: defensive mode, the FTS3
// tokenizer function off and the authorizer that HostSqlScope arms. The
// authorizer allows everything while no scope is open on the calling
// thread, so the engine's own statements are never refused. Throws
// Database when SQLite refuses an option.
void guard_connection(Connection& conn);

// The names (lower case) of the tables and views the schema script makes,
// the full-text index's shadow tables among them. Read once per process
// from a scratch in-memory database the script runs on. Throws Database
// when that fails.
const std::unordered_set<std::string>& engine_table_names();

// Marks the SQL that the calling thread prepares on `conn` while the scope
// lives as a host's, which the authorizer of guard_connection then checks.
// Taken by the holder of the connection's mutex, around the host's
// statements only; the host's statements are prepared and stepped through
// prepare() and step().
class HostSqlScope {
 public:
  // With an `interrupt`, the scope's statements stop once it is requested
  // (they fail with SQLite's "interrupted"; SQLite undoes the statement,
  // and an interrupted write inside a transaction the whole transaction).
  explicit HostSqlScope(Connection& conn, const Interrupt* interrupt = nullptr);
  ~HostSqlScope();
  HostSqlScope(const HostSqlScope&) = delete;
  HostSqlScope& operator=(const HostSqlScope&) = delete;

  // sqlite3_prepare_v2 of the first statement of `sql`: *stmt is null when
  // the text holds only white space or comments, *tail points after the
  // statement. Returns SQLite's result code.
  int prepare(std::string_view sql, sqlite3_stmt** stmt, const char** tail);
  // sqlite3_step of a statement prepare() made. A statement that alters a
  // temporary table runs inside a savepoint; when it leaves a temporary
  // table or view named like one of the engine's (a rename, whose new name
  // is known only once it ran), it is rolled back and refused with
  // SQLITE_AUTH.
  int step(sqlite3_stmt* stmt);

  // Why a statement of this scope failed, where the connection's own error
  // message does not say: the authorizer refused it (SQLite then reports
  // "not authorized"), or step() rolled it back. Empty otherwise.
  const std::string& failure() const { return failure_; }

  // The rows step() changed on its own account (the write count it raises
  // before a statement that may write), which SQLite's change counts of the
  // connection include; a caller reporting the host's changes leaves them
  // out.
  int64_t own_changes() const { return own_changes_; }

 private:
  friend void guard_connection(Connection& conn);

  static int authorize(void* db, int action, const char* arg1, const char* arg2,
                       const char* db_name, const char* context);
  static int interrupted(void* interrupt);
  int decide(int action, const char* arg1, const char* arg2, const char* db_name);
  int decide_pragma(const char* name, const char* value, const char* db_name);
  int refuse(std::string reason);
  bool names_engine_table(const char* name) const;
  // The first temporary table or view named like one of the engine's, or
  // empty.
  std::string temp_object_named_like_engine_table() const;

  Connection& conn_;
  sqlite3* db_;
  HostSqlScope* outer_;
  const Interrupt* interrupted_by_;
  const std::unordered_set<std::string>& engine_tables_;
  // A trigger being created on one of the engine's tables, until the rows
  // its CREATE writes to the schema tables show the trigger's schema.
  struct PendingTrigger {
    std::string table;
    int schema_rows = 0;  // rows still to come
  };
  PendingTrigger trigger_;
  // The temporary table an ALTER being prepared changes (empty when none),
  // and the statement prepare() made of that ALTER until step() runs it.
  std::string altered_temp_table_;
  sqlite3_stmt* temp_alter_ = nullptr;
  std::string failure_;
  int64_t own_changes_ = 0;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_HOST_SQL_H_
