// The extension module vexlordb._vexlordb_native.

#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_vexlordb_native, m) {
  m.doc() = "Native core of vexlordb, an in-process memory database for AI agents.";
  m.attr("__version__") = "0.1.0";
}
