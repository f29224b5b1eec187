// The SQL connection proxy handed out by VexlorDB._conn, and the cursor
// proxy its execute() returns. Neither class is a module attribute.
#ifndef VEXLORDB_PY_SQL_PROXY_H_
#define VEXLORDB_PY_SQL_PROXY_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "engine/engine.h"

namespace vexlordb::py {

namespace nb = nanobind;

// Tells the SQL proxies taken from one VexlorDB object, and their cursors,
// that the object's close() has begun: from then on every call of theirs
// raises RuntimeError naming the database. Set with the interpreter lock
// held, before the engine closes; read with or without it.
struct CloseNotice {
  explicit CloseNotice(std::string database_path) : path(std::move(database_path)) {}
  const std::string path;
  std::atomic<bool> closed{false};
};

// A new ConnectionProxy holding its own strong reference to the engine
// until it is deallocated, and the notice of the object it was taken from.
nb::object make_connection_proxy(std::shared_ptr<VexlorDB> engine,
                                 std::shared_ptr<const CloseNotice> notice);

// Creates the two proxy classes (called once by module initialisation; the
// classes are not left as module attributes).
void add_sql_proxy_classes(nb::module_& m);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_SQL_PROXY_H_
