#include "engine/host_sql.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "engine/connections.h"
#include "engine/savepoint.h"
#include "engine/schema.h"
#include "engine/write_count.h"

namespace vexlordb {

namespace {

// The scope open on this thread, if any.
thread_local HostSqlScope* t_scope = nullptr;

// Virtual machine instructions between two looks at a scope's interrupt
// (a look is one atomic load; a million instructions take about a
// millisecond).
constexpr int kInterruptCheckInstructions = 1000;

// Names the savepoint a host's ALTER of a temporary table runs in.
constexpr std::string_view kTempAlterSavepoint = "host_temp_alter";

bool is_temp_schema(const char* db_name) {
  return db_name != nullptr && ascii_lower(db_name) == "temp";
}

// The schema tables a CREATE writes its row into.
bool is_schema_table(const char* name) {
  if (name == nullptr) return false;
  const std::string lower = ascii_lower(name);
  return lower == "sqlite_master" || lower == "sqlite_temp_master" || lower == "sqlite_schema" ||
         lower == "sqlite_temp_schema";
}

std::string_view kind_of(int action) {
  switch (action) {
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      return "view";
    case SQLITE_CREATE_VTABLE:
      return "virtual table";
    default:
      return "table";
  }
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// The values (lower case, as SQLite reads them) that each guarded pragma
// takes. Only plain spellings are taken: SQLite reads a number it cannot
// parse, or a word it does not know, as some value of its own choosing.
bool keeps_normal_locking(std::string_view v) { return v == "normal"; }
bool keeps_wal(std::string_view v) { return v == "wal"; }
bool is_off(std::string_view v) { return is_one_of(v, {"0", "false", "no", "off"}); }
bool is_on(std::string_view v) { return is_one_of(v, {"1", "true", "yes", "on"}); }
// NORMAL, the engine's, or stronger.
bool keeps_durability(std::string_view v) {
  return is_one_of(v, {"1", "2", "3", "normal", "full", "extra", "true", "yes", "on"});
}
// A decimal count of milliseconds from the engine's wait up to the largest
// SQLite takes (beyond 32 bits SQLite reads 0: no wait at all).
bool keeps_busy_wait(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return false;
  int64_t ms = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return false;
    ms = ms * 10 + (c - '0');
  }
  return ms >= kBusyTimeoutMs && ms <= std::numeric_limits<int32_t>::max();
}
bool takes_none(std::string_view /*v*/) { return false; }
static_assert(kBusyTimeoutMs == 5000, "the refusal of a shorter busy_timeout names 5000 ms");

// A pragma a host may read but may set only to a value `takes` accepts:
// any other would take the file from the engine or break what it promises.
struct GuardedPragma {
  std::string_view name;
  bool (*takes)(std::string_view value);
  // Set for one schema (main, or none named: all of them), else for the
  // whole connection (or the whole process).
  bool per_schema;
  std::string_view why;
};

constexpr GuardedPragma kGuardedPragmas[] = {
    {"locking_mode", keeps_normal_locking, true,
     "an exclusive lock would shut the engine's read connections, and every other connection, "
     "out of the file"},
    {"journal_mode", keeps_wal, true,
     "the engine's connections share the file through its write-ahead log"},
    {"query_only", is_off, false, "the engine writes through this connection"},
    {"busy_timeout", keeps_busy_wait, false,
     "the engine waits up to 5000 ms for a lock another connection holds, and a shorter wait "
     "would make its calls fail with \"database is locked\" (5000 or more is taken)"},
    {"synchronous", keeps_durability, true,
     "a commit would no longer be durable against a crash of the process (NORMAL, the "
     "engine's, FULL and EXTRA are taken)"},
    {"wal_autocheckpoint", takes_none, false,
     "the engine checkpoints the write-ahead log itself, off the writers' path and within a "
     "bound on its size, and this pragma would replace that (0 would let the log grow without "
     "bound)"},
    {"foreign_keys", is_on, false, "the schema's REFERENCES clauses would no longer be kept"},
    {"ignore_check_constraints", is_off, false,
     "the schema's CHECK constraints would no longer be kept"},
    {"trusted_schema", is_on, false,
     "SQLite would refuse functions the schema calls, and the engine's statements would fail"},
    {"max_page_count", takes_none, true,
     "the engine's writes would fail once the file reached that size"},
    {"hard_heap_limit", [](std::string_view v) { return v == "0"; }, false,
     "it limits SQLite's memory in the whole process, and the engine's statements would fail "
     "once it is reached"},
};

}  // namespace

void guard_connection(Connection& conn) {
  conn.set_flag(SQLITE_DBCONFIG_DEFENSIVE, true);
  conn.set_flag(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, false);
  const int rc = sqlite3_set_authorizer(conn.handle(), &HostSqlScope::authorize, conn.handle());
  if (rc != SQLITE_OK) throw_sqlite(conn.handle(), rc);
}

const std::unordered_set<std::string>& engine_table_names() {
  static const std::unordered_set<std::string> names = [] {
    Connection scratch = Connection::open(":memory:");
    schema::apply_schema_script(scratch);
    std::unordered_set<std::string> found;
    Statement st = scratch.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')");
    while (st.step()) found.insert(ascii_lower(st.column_text(0)));
    return found;
  }();
  return names;
}

HostSqlScope::HostSqlScope(Connection& conn, const Interrupt* interrupt)
    : conn_(conn),
      db_(conn.handle()),
      outer_(t_scope),
      interrupted_by_(interrupt),
      engine_tables_(engine_table_names()) {
  if (interrupted_by_ != nullptr) {
    sqlite3_progress_handler(db_, kInterruptCheckInstructions, &HostSqlScope::interrupted,
                             const_cast<Interrupt*>(interrupted_by_));
  }
  t_scope = this;
}

HostSqlScope::~HostSqlScope() {
  t_scope = outer_;
  if (interrupted_by_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int HostSqlScope::interrupted(void* interrupt) {
  return static_cast<const Interrupt*>(interrupt)->requested() ? 1 : 0;
}

int HostSqlScope::prepare(std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
  altered_temp_table_.clear();
  temp_alter_ = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, tail);
  if (rc == SQLITE_OK && !altered_temp_table_.empty()) temp_alter_ = *stmt;
  return rc;
}

int HostSqlScope::step(sqlite3_stmt* stmt) {
  // A statement that may write raises the file's write count before it
  // runs (in the host's transaction when one is open), so whatever was
  // saved beside the file at the count before is never taken for current.
  if (stmt != nullptr && !sqlite3_stmt_readonly(stmt) && !sqlite3_stmt_busy(stmt)) {
    try {
      WriteCount::raise(conn_);
      ++own_changes_;
    } catch (const VexlorDbError& e) {
      failure_ = str_cat("the write count could not be raised: ", e.message());
      return SQLITE_ERROR;
    }
  }
  if (stmt == nullptr || stmt != std::exchange(temp_alter_, nullptr)) return sqlite3_step(stmt);
  SavepointGuard savepoint(conn_, kTempAlterSavepoint);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    failure_ = sqlite3_errmsg(db_);  // the savepoint's rollback replaces the connection's message
    return rc;
  }
  if (const std::string name = temp_object_named_like_engine_table(); !name.empty()) {
    failure_ = str_cat("the temporary table ", altered_temp_table_, " may not be renamed ", name,
                       ": a table or view of the database has that name, and the engine's "
                       "statements would reach the temporary one instead");
    return SQLITE_AUTH;
  }
  savepoint.release();
  return rc;
}

std::string HostSqlScope::temp_object_named_like_engine_table() const {
  Statement st = conn_.prepare("SELECT name FROM temp.sqlite_master WHERE type IN ('table', 'view')");
  while (st.step()) {
    std::string name = st.column_text(0);
    if (names_engine_table(name.c_str())) return name;
  }
  return {};
}

int HostSqlScope::authorize(void* db, int action, const char* arg1, const char* arg2,
                            const char* db_name, const char* /*context*/) {
  HostSqlScope* scope = t_scope;
  if (scope == nullptr || scope->db_ != db) return SQLITE_OK;
  return scope->decide(action, arg1, arg2, db_name);
}

bool HostSqlScope::names_engine_table(const char* name) const {
  return name != nullptr && engine_tables_.contains(ascii_lower(name));
}

int HostSqlScope::refuse(std::string reason) {
  failure_ = std::move(reason);
  return SQLITE_DENY;
}

// Must not touch the connection (SQLite's rule for authorizers): it reads
// only the engine's names, read before the scope opened. A refusal fails
// the statement's prepare.
int HostSqlScope::decide(int action, const char* arg1, const char* arg2, const char* db_name) {
  // A trigger's schema is known only from the rows its CREATE writes to
  // the schema tables, which the authorizer sees right after the CREATE
  // itself (first the table's schema, then the trigger's): "CREATE
  // TRIGGER temp.t ON memories" reports the table's schema, not the
  // trigger's.
  PendingTrigger trigger = std::exchange(trigger_, {});
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:  // arg1 the name, db_name its schema
      if (is_temp_schema(db_name) && names_engine_table(arg1)) {
        return refuse(str_cat("a temporary ", kind_of(action), " may not be named ", arg1,
                              ": a table or view of the database has that name, and the "
                              "engine's statements would reach the temporary one instead"));
      }
      return SQLITE_OK;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:  // arg1 the trigger, arg2 its table
      if (names_engine_table(arg2)) trigger_ = {arg2, 2};
      return SQLITE_OK;
    case SQLITE_INSERT:
      if (trigger.schema_rows == 0 || !is_schema_table(arg1)) return SQLITE_OK;
      if (is_temp_schema(db_name)) {
        return refuse(str_cat("a temporary trigger may not be created on ", trigger.table,
                              ", a table of the engine's: it would run inside the engine's own "
                              "writes"));
      }
      if (--trigger.schema_rows > 0) trigger_ = std::move(trigger);
      return SQLITE_OK;
    case SQLITE_DROP_TEMP_TRIGGER:  // arg1 the trigger, arg2 its table
      // A host cannot make one on a table of the engine's: it is the
      // engine's.
      if (names_engine_table(arg2)) {
        return refuse(str_cat("the trigger ", arg1, " on ", arg2,
                              " belongs to the engine and may not be dropped"));
      }
      return SQLITE_OK;
    case SQLITE_ALTER_TABLE:  // arg1 the schema, arg2 the table
      // Which name a rename gives is known only once it ran: step() checks.
      if (is_temp_schema(arg1) && arg2 != nullptr) altered_temp_table_ = arg2;
      return SQLITE_OK;
    case SQLITE_PRAGMA:  // arg1 the pragma, arg2 the value set (null: read)
      return decide_pragma(arg1, arg2, db_name);
    case SQLITE_FUNCTION:  // arg2 the function
      if (arg2 != nullptr && ascii_lower(arg2) == "fts3_tokenizer") {
        return refuse("fts3_tokenizer() is not available on the database's connection");
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

int HostSqlScope::decide_pragma(const char* name, const char* value, const char* db_name) {
  if (name == nullptr || value == nullptr) return SQLITE_OK;  // a read
  const std::string pragma = ascii_lower(name);
  const std::string set_to = ascii_lower(value);
  for (const GuardedPragma& guarded : kGuardedPragmas) {
    if (pragma != guarded.name) continue;
    // Set for another schema than main (temp, or an attached database of
    // the host's) it does not reach the engine's file.
    if (guarded.per_schema && db_name != nullptr && ascii_lower(db_name) != "main") {
      return SQLITE_OK;
    }
    if (guarded.takes(set_to)) return SQLITE_OK;
    return refuse(str_cat("PRAGMA ", guarded.name, " may not be set to ", value,
                          " on the database's connection: ", guarded.why,
                          "; it can still be read"));
  }
  return SQLITE_OK;
}

}  // namespace vexlordb
