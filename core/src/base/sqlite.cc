#include "base/sqlite.h"

#include <dirent.h>

#include <atomic>
#include <utility>

#include "base/memory_vfs.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb {

void throw_sqlite(sqlite3* db, int rc) {
  const char* msg = (db != nullptr && sqlite3_errcode(db) == rc) ? sqlite3_errmsg(db)
                                                                 : sqlite3_errstr(rc);
  throw VexlorDbError::Database(msg != nullptr ? msg : "unknown error");
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_sqlite(db, rc);
  }
  if (stmt_ == nullptr) throw VexlorDbError::Database("empty statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::bind_null(int idx) {
  int rc = sqlite3_bind_null(stmt_, idx);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int idx, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, idx, value);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int idx, double value) {
  int rc = sqlite3_bind_double(stmt_, idx, value);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int idx, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int idx, std::span<const uint8_t> blob) {
  // A zero-length blob must stay a blob, not NULL: SQLite binds NULL for a
  // null data pointer, so give it a valid one.
  static const uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, idx, data, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

namespace {
std::atomic<uint64_t> g_statements_executed{0};
}  // namespace

uint64_t statements_executed() { return g_statements_executed.load(std::memory_order_relaxed); }

bool Statement::step() {
  if (!sqlite3_stmt_busy(stmt_)) g_statements_executed.fetch_add(1, std::memory_order_relaxed);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Keep the statement reusable after an error.
  sqlite3_reset(stmt_);
  throw_sqlite(db_, rc);
}

int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<double> Statement::column_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_double(col);
}

int Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  throw VexlorDbError::Database(str_cat("no result column named ", name));
}

WrongStorageClass::WrongStorageClass(std::string_view column, int index, std::string_view found)
    : WrongStorageClass(VexlorDbError::Database(str_cat("Invalid column type ", found,
                                                        " at index: ", index, ", name: ", column)),
                        std::string(column), std::string(found),
                        str_cat("has the wrong storage class (", found, ")")) {}

WrongStorageClass WrongStorageClass::ill_formed(std::string_view column, std::string_view fault) {
  return WrongStorageClass(
      VexlorDbError::Database(str_cat("Ill-formed value: ", column, " ", fault)),
      std::string(column), "Text", std::string(fault));
}

WrongStorageClass WrongStorageClass::renamed(std::string_view message) const {
  WrongStorageClass out(VexlorDbError::Database(message), column_, found_, fault_);
  out.named_ = true;
  return out;
}

void Statement::wrong_column_type(int col) const {
  const char* kind = "non-matching";
  switch (column_type(col)) {
    case SQLITE_NULL: kind = "Null"; break;
    case SQLITE_INTEGER: kind = "Integer"; break;
    case SQLITE_FLOAT: kind = "Real"; break;
    case SQLITE_TEXT: kind = "Text"; break;
    case SQLITE_BLOB: kind = "Blob"; break;
  }
  throw WrongStorageClass(column_name(col), col, kind);
}

Blob Statement::checked_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) wrong_column_type(col);
  return column_blob(col);
}

std::string Statement::checked_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) wrong_column_type(col);
  std::string text = column_text(col);
  if (std::optional<size_t> bad = invalid_utf8_offset(text)) {
    throw WrongStorageClass::ill_formed(
        column_name(col),
        str_cat("is not valid UTF-8 (an ill-formed sequence at byte ", *bad, ")"));
  }
  return text;
}

double Statement::checked_double(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) wrong_column_type(col);
  return column_double(col);
}

int64_t Statement::checked_int64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) wrong_column_type(col);
  return column_int64(col);
}

std::optional<std::string> Statement::checked_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return checked_text(col);
}

std::optional<double> Statement::checked_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return checked_double(col);
}

std::optional<std::span<const uint8_t>> Statement::checked_opt_blob_view(int col) const {
  const int type = column_type(col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) wrong_column_type(col);
  return column_blob_view(col);
}

std::optional<int64_t> Statement::column_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}

Blob Statement::column_blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? Blob() : Blob(p, p + n);
}

std::span<const uint8_t> Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(p, static_cast<size_t>(n));
}

std::string_view Statement::column_text_view(int col) const {
  const std::span<const uint8_t> bytes = column_blob_view(col);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<Blob> Statement::column_opt_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_blob(col);
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name == nullptr ? std::string() : std::string(name);
}

namespace {

// Whether SQLite counts its allocations (its statistics are on): an
// allocation of its own then shows in sqlite3_memory_used().
bool allocations_counted() {
  const sqlite3_int64 before = sqlite3_memory_used();
  void* probe = sqlite3_malloc(8);
  const bool counted = probe != nullptr && sqlite3_memory_used() > before;
  sqlite3_free(probe);
  return counted;
}

// The threads of this process (its tasks under /proc), or 0 when they
// cannot be counted.
size_t process_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// SQLite's allocation statistics take one process-wide mutex on every
// allocation and release, so the connections of different threads (a
// recall's reader, a background commit of the recall bookkeeping on the
// writer) wait on each other for nothing: nothing here reads the
// statistics. Under a stream of recalls each background commit held the
// recalling thread in that mutex for most of the commit's length. Turned
// off before SQLite's first use in the process. When something else has
// started the library first with them on (the host's own sqlite3 module
// does at its import), the setting is refused; the library can then only be
// shut down and started again with the statistics off, which is safe only
// while no other thread can be inside SQLite (a shutdown under another
// thread's call frees what that call uses: one run of many hung so). So the
// restart happens only when this thread is the only one in the process (no
// other can start meanwhile but by this one) and SQLite holds no memory at
// all (a connection, a statement, an extension registered to load, a
// directory set: each holds memory it counts). Otherwise the library is
// left as it is and the statistics stay on, which costs only speed: a
// reading thread then waits in the allocator while another commits.
void disable_allocation_statistics_once() {
  static const bool done = [] {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK) return true;
    if (!allocations_counted() || sqlite3_memory_used() != 0) return true;
    if (process_threads() != 1) return true;
    // What the host set that a restart would lose: the default file system
    // (the library's own becomes the default again) and the heap limits.
    sqlite3_vfs* default_vfs = sqlite3_vfs_find(nullptr);
    const sqlite3_int64 soft_limit = sqlite3_soft_heap_limit64(-1);
    const sqlite3_int64 hard_limit = sqlite3_hard_heap_limit64(-1);
    if (sqlite3_shutdown() != SQLITE_OK) return true;
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_initialize() != SQLITE_OK) return true;
    if (default_vfs != nullptr && sqlite3_vfs_find(nullptr) != default_vfs) {
      sqlite3_vfs_register(default_vfs, 1);
    }
    sqlite3_hard_heap_limit64(hard_limit);  // first: it lowers the soft limit to its own
    sqlite3_soft_heap_limit64(soft_limit);
    return true;
  }();
  (void)done;
}

}  // namespace

void Connection::prepare_library() { disable_allocation_statistics_once(); }

Connection Connection::open(const std::string& path, int flags, const char* vfs) {
  if (path.find('\0') != std::string::npos) {
    throw VexlorDbError::InvalidInput("the database path contains a NUL character");
  }
  disable_allocation_statistics_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    // SQLite's text names no file: the path, and what to look at, follow it.
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      msg = str_cat(msg, ": ", path, " (its folder must exist and be writable)");
    }
    throw VexlorDbError::Database(msg);
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw VexlorDbError::Database(msg);
  }
}

void Connection::set_flag(int option, bool on) {
  const int value = on ? 1 : 0;
  int applied = -1;
  const int rc = sqlite3_db_config(db_, option, value, &applied);
  if (rc != SQLITE_OK || applied != value) throw_sqlite(db_, rc == SQLITE_OK ? SQLITE_ERROR : rc);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

ReadTransaction::ReadTransaction(Connection& conn) : conn_(conn) {
  if (conn_.in_transaction()) return;
  conn_.exec("BEGIN");
  began_ = true;
}

ReadTransaction::~ReadTransaction() {
  if (!began_) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (const VexlorDbError&) {
    // Nothing was written; a failed rollback leaves only a read open, which
    // the connection's next BEGIN or its closing ends.
  }
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || memory_vfs::is_memory_name(name)) return std::string();
  return std::string(name);
}

std::optional<std::string> query_opt_text(Connection& conn, std::string_view sql,
                                          std::string_view param) {
  Statement st = conn.prepare(sql);
  st.bind(1, param);
  if (!st.step()) return std::nullopt;
  return st.column_opt_text(0);
}

std::optional<int64_t> query_opt_int64(Connection& conn, std::string_view sql) {
  Statement st = conn.prepare(sql);
  if (!st.step()) return std::nullopt;
  return st.column_opt_int64(0);
}

}  // namespace vexlordb
