// A thin RAII layer over the SQLite C API.
//
// Connection owns one sqlite3 handle; Statement owns one prepared statement.
// Every failure is thrown as VexlorDbError::Database carrying SQLite's
// message. A Connection is not synchronised: the engine guards each one with
// its own mutex and hands the open Connection to internal routines.

#ifndef VEXLORDB_BASE_SQLITE_H_
#define VEXLORDB_BASE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlordb {

using Blob = std::vector<uint8_t>;

// Throws Database with the connection's current error message.
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);

// An unsigned count bound as a LIMIT: SQLite binds signed 64-bit integers,
// so a count above the largest of them means "no bound" and must not wrap
// to a negative LIMIT.
inline int64_t sql_limit(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(n);
}

// Statement executions started in this process (all connections, every
// engine), counted at the first step after a prepare, reset or completion;
// for benchmarks and tests.
uint64_t statements_executed();

// What a checked read (Statement::checked_text, ...) throws for a stored
// value of another storage class than the read requires (a NULL where a
// value belongs included): a Database error, "Invalid column type <class>
// at index: <i>, name: <n>", that also names the result column and the
// class found. It is thrown too for a value of the right class whose
// content its column cannot hold (ill_formed: text that is not UTF-8,
// metadata that is not JSON). A statement that runs but yields such a
// value has read a damaged row, not failed: a caller reading many rows can
// leave that row out, and one reading a single row can say which row it is
// (renamed()).
class WrongStorageClass : public VexlorDbError {
 public:
  WrongStorageClass(std::string_view column, int index, std::string_view found);

  // A value of column `column` whose class is right and whose content is
  // not: `fault` says what is wrong as a damaged row's message puts it
  // after the column ("is not valid UTF-8 ..."). found() is "Text".
  static WrongStorageClass ill_formed(std::string_view column, std::string_view fault);

  // The result column's name, and the class found ("Null", "Integer",
  // "Real", "Text" or "Blob").
  const std::string& column() const noexcept { return column_; }
  const std::string& found() const noexcept { return found_; }
  // What is wrong with the value, worded to follow "its stored <column>":
  // "has the wrong storage class (<class>)", or an ill-formed value's fault.
  const std::string& fault() const noexcept { return fault_; }
  // True once renamed(): the caller has said whose value it is.
  bool named() const noexcept { return named_; }
  // The same damage described by `message` (a Database error's text).
  WrongStorageClass renamed(std::string_view message) const;

 private:
  WrongStorageClass(const VexlorDbError& error, std::string column, std::string found,
                    std::string fault)
      : VexlorDbError(error),
        column_(std::move(column)),
        found_(std::move(found)),
        fault_(std::move(fault)) {}

  std::string column_;
  std::string found_;
  std::string fault_;
  bool named_ = false;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }

  // Binding; indexes start at 1 as in SQLite.
  Statement& bind_null(int idx);
  Statement& bind(int idx, int64_t value);
  Statement& bind(int idx, int value) { return bind(idx, static_cast<int64_t>(value)); }
  Statement& bind(int idx, uint32_t value) { return bind(idx, static_cast<int64_t>(value)); }
  Statement& bind(int idx, double value);
  Statement& bind(int idx, bool value) { return bind(idx, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int idx, std::string_view text);
  Statement& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Statement& bind(int idx, std::span<const uint8_t> blob);
  Statement& bind(int idx, const Blob& blob) { return bind(idx, std::span<const uint8_t>(blob)); }
  Statement& bind(int idx, std::nullptr_t) { return bind_null(idx); }
  template <typename T>
  Statement& bind(int idx, const std::optional<T>& value) {
    return value ? bind(idx, *value) : bind_null(idx);
  }
  // Binds args to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int idx = 0;
    (bind(++idx, args), ...);
    return *this;
  }

  // Advances; true when a row is available, false when done.
  bool step();
  // Steps to completion; returns sqlite3_changes() of the connection.
  int64_t run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int column_type(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<double> column_opt_double(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const;
  Blob column_blob(int col) const;
  // The column's bytes without a copy; valid until the statement steps,
  // resets or reads the column as another type.
  std::span<const uint8_t> column_blob_view(int col) const;
  std::optional<Blob> column_opt_blob(int col) const;
  // The column's bytes as text without a copy (whatever its class), valid
  // as column_blob_view's.
  std::string_view column_text_view(int col) const;
  std::string column_name(int col) const;
  // The index of the result column named `name`; Database when there is none.
  int column_index(std::string_view name) const;

  // Reads that check the storage class. A NULL or a value of another class
  // throws WrongStorageClass; an integer widens to a double; the optional
  // forms map NULL to none. The class check is one call into SQLite, as
  // the read itself; a text is scanned once more for UTF-8. A text is well-formed UTF-8 too, as every text the engine
  // writes is: one that is not throws WrongStorageClass::ill_formed ("is not
  // valid UTF-8 ..."), so a text no reader could hand out is damage alike.
  std::string checked_text(int col) const;
  double checked_double(int col) const;
  int64_t checked_int64(int col) const;
  Blob checked_blob(int col) const;
  std::optional<std::string> checked_opt_text(int col) const;
  std::optional<double> checked_opt_double(int col) const;
  // A BLOB's bytes without a copy (as column_blob_view), none for NULL.
  std::optional<std::span<const uint8_t>> checked_opt_blob_view(int col) const;

 private:
  [[noreturn]] void wrong_column_type(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Sets the process's SQLite up for the engine once, before its first
  // use by the engine: turns the library's allocation statistics off where
  // that is safe (see sqlite.cc). Connection::open calls it; an open that
  // starts threads of its own before its first connection calls it first.
  static void prepare_library();

  // Opens (creating when missing) with SQLITE_OPEN_URI, through the file
  // system named `vfs` (null: SQLite's default). Throws Database;
  // InvalidInput for a path holding a NUL character, which SQLite would
  // silently cut short.
  static Connection open(const std::string& path,
                         int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                         const char* vfs = nullptr);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();
  // Forgets the handle without closing it. For a connection inherited by a
  // forked child, which must not close (and so checkpoint or delete) what
  // belongs to its parent.
  void abandon() { db_ = nullptr; }

  // Runs one or more statements with sqlite3_exec.
  void exec(std::string_view sql);
  // Sets an on/off option of sqlite3_db_config (SQLITE_DBCONFIG_...).
  // Throws Database when SQLite refuses it or reports another setting.
  void set_flag(int option, bool on);
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }

  // Prepares, binds and runs a statement; returns the number of changed rows.
  template <typename... Args>
  int64_t execute(std::string_view sql, const Args&... args) {
    Statement st(db_, sql);
    st.bind_all(args...);
    return st.run();
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  // The file name SQLite resolved for the main database; empty for any
  // in-memory or temporary database (a database of base/memory_vfs.h
  // included: no file of the file system has its name).
  std::string filename() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A read transaction, rolled back (nothing is written in it) when the
// object goes away: every statement inside it reads one state of the
// database. On a connection already inside a transaction (without a read
// pool the reader is the writer, where a host may have opened one) it
// does nothing: that transaction reads one state already.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& conn_;
  bool began_ = false;
};

// Reads the first column of the first row, or nothing when there is no row.
std::optional<std::string> query_opt_text(Connection& conn, std::string_view sql,
                                          std::string_view param);
std::optional<int64_t> query_opt_int64(Connection& conn, std::string_view sql);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_SQLITE_H_
