#include "engine/host_sql.h"

#include <string_view>
#include <utility>

#include "base/strings.h"

namespace vexlordb {

namespace {

// The scope open on this thread, if any.
thread_local HostSqlScope* t_scope = nullptr;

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

}  // namespace

void guard_connection(Connection& conn) {
  conn.set_flag(SQLITE_DBCONFIG_DEFENSIVE, true);
  conn.set_flag(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, false);
  const int rc = sqlite3_set_authorizer(conn.handle(), &HostSqlScope::authorize, conn.handle());
  if (rc != SQLITE_OK) throw_sqlite(conn.handle(), rc);
}

HostSqlScope::HostSqlScope(Connection& conn) : db_(conn.handle()), outer_(t_scope) {
  Statement st = conn.prepare("SELECT name FROM main.sqlite_master WHERE type IN ('table', 'view')");
  while (st.step()) main_tables_.insert(ascii_lower(st.column_text(0)));
  t_scope = this;
}

HostSqlScope::~HostSqlScope() { t_scope = outer_; }

int HostSqlScope::authorize(void* db, int action, const char* arg1, const char* arg2,
                            const char* db_name, const char* /*context*/) {
  HostSqlScope* scope = t_scope;
  if (scope == nullptr || scope->db_ != db) return SQLITE_OK;
  return scope->decide(action, arg1, arg2, db_name);
}

bool HostSqlScope::names_main_table(const char* name) const {
  return name != nullptr && main_tables_.contains(ascii_lower(name));
}

int HostSqlScope::refuse(std::string reason) {
  refusal_ = std::move(reason);
  return SQLITE_DENY;
}

// Must not touch the connection (SQLite's rule for authorizers): it reads
// only the names taken when the scope opened. A refusal fails the
// statement's prepare.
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
      if (is_temp_schema(db_name) && names_main_table(arg1)) {
        return refuse(str_cat("a temporary ", kind_of(action), " may not be named ", arg1,
                              ": a table or view of the database has that name, and the "
                              "engine's statements would reach the temporary one instead"));
      }
      return SQLITE_OK;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:  // arg1 the trigger, arg2 its table
      if (names_main_table(arg2)) trigger_ = {arg2, 2};
      return SQLITE_OK;
    case SQLITE_INSERT:
      if (trigger.schema_rows == 0 || !is_schema_table(arg1)) return SQLITE_OK;
      if (is_temp_schema(db_name)) {
        return refuse(str_cat("a temporary trigger may not be created on ", trigger.table,
                              ", a table of the database: it would run inside the engine's own "
                              "writes"));
      }
      if (--trigger.schema_rows > 0) trigger_ = std::move(trigger);
      return SQLITE_OK;
    case SQLITE_DROP_TEMP_TRIGGER:  // arg1 the trigger, arg2 its table
      // A host cannot make one on a table of the database: it is the
      // engine's.
      if (names_main_table(arg2)) {
        return refuse(str_cat("the trigger ", arg1, " on ", arg2,
                              " belongs to the engine and may not be dropped"));
      }
      return SQLITE_OK;
    case SQLITE_ALTER_TABLE:  // arg1 the schema, arg2 the table
      if (is_temp_schema(arg1)) {
        return refuse(str_cat("the temporary table ", arg2 != nullptr ? arg2 : "",
                              " may not be altered (a new name could hide a table of the "
                              "database); create a new table instead"));
      }
      return SQLITE_OK;
    case SQLITE_FUNCTION:  // arg2 the function
      if (arg2 != nullptr && ascii_lower(arg2) == "fts3_tokenizer") {
        return refuse("fts3_tokenizer() is not available on the database's connection");
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace vexlordb
