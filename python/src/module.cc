// The extension module vexlordb._vexlordb_native.
//
// Initialisation fills the module in a fixed order: the classes VexlorDB
// and TenantManager, then the ten exception types, then the class Trigger
// with the three trigger-check functions, then the other registered
// module-level functions (those under "module", then the consolidation
// functions). The classes of later method families are added at their
// place in that order by their own initialisers.

#include <nanobind/nanobind.h>

#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_log.h"
#include "py_sql_proxy.h"

namespace nb = nanobind;

namespace vexlordb::py {
void add_tenant_manager_class(nb::module_& m);
void add_testing_module(nb::module_& m);
void add_trigger_api(nb::module_& m);  // py_triggers.cc
void configure_leak_report(nb::module_& m);  // py_leak_report.cc
}  // namespace vexlordb::py

NB_MODULE(_vexlordb_native, m) {
  namespace py = vexlordb::py;
  m.doc() = "Native core of vexlordb, an in-process memory database for AI agents.";
  m.attr("__version__") = "0.1.0";
  // nanobind's report of instances alive at exit: off, but for the tests.
  py::configure_leak_report(m);
  // The engine's log events go to Python's logging from here on.
  py::install_log_bridge(m);
  py::add_vexlordb_class(m);
  py::add_tenant_manager_class(m);
  py::add_exception_types(m);
  py::add_trigger_api(m);
  py::add_functions(m, "module");
  py::add_functions(m, "consolidation");
  py::add_sql_proxy_classes(m);
  py::add_testing_module(m);
}
