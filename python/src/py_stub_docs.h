// The docstrings of the type stub (python/vexlordb/__init__.pyi), compiled
// into the module: see "Docstrings" in py_frame.h.
#ifndef VEXLORDB_PY_STUB_DOCS_H_
#define VEXLORDB_PY_STUB_DOCS_H_

#include <string_view>

namespace vexlordb::py {

// The stub's docstring of `key` ("VexlorDB", "VexlorDB.recall",
// "consolidate", "Backpressure"), or null when the stub documents no such
// name.
const char* stub_docstring(std::string_view key);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_STUB_DOCS_H_
