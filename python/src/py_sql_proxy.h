// The SQL connection proxy handed out by VexlorDB._conn, and the cursor
// proxy its execute() returns. Neither class is a module attribute.
#ifndef VEXLORDB_PY_SQL_PROXY_H_
#define VEXLORDB_PY_SQL_PROXY_H_

#include <memory>

#include <nanobind/nanobind.h>

#include "engine/engine.h"

namespace vexlordb::py {

namespace nb = nanobind;

// A new ConnectionProxy holding its own strong reference to the engine.
nb::object make_connection_proxy(std::shared_ptr<VexlorDB> engine);

// Creates the two proxy classes (called once by module initialisation; the
// classes are not left as module attributes).
void add_sql_proxy_classes(nb::module_& m);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_SQL_PROXY_H_
