// The Python class VexlorDB: construction, close, deallocation and the core
// members (statistics, raw log append, SQL proxy, identity, embedders and
// the two policies).
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/provenance.h"
#include "base/strings.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_sql_proxy.h"
#include "py_types.h"

namespace vexlordb::py {

// ---------------------------------------------------------------------------
// The binding object

PyVexlorDB::PyVexlorDB(std::shared_ptr<VexlorDB> engine, nb::object host_embedder)
    : inner(std::move(engine)) {
  if (host_embedder.is_valid() && !host_embedder.is_none()) embedder = std::move(host_embedder);
  workers = workers::spawn_all_workers(inner, workers::recommended_worker_count());
}

PyVexlorDB::~PyVexlorDB() {
  inner.reset();          // may destroy the engine here
  embedder = nb::object();
  workers.reset();        // stops and joins every background thread
}

nb::object from_engine(std::shared_ptr<VexlorDB> engine, nb::object embedder) {
  return new_instance<PyVexlorDB>(std::move(engine), std::move(embedder));
}

std::vector<float> embed_text(VexlorDB* engine, nb::handle embedder, std::string_view text) {
  if (engine != nullptr && engine->has_embedder()) return engine->embed(text);
  if (embedder.is_valid()) {
    nb::object result = embedder.attr("encode")(py_str(text));
    return read_f32_vector_or_tolist(result.ptr());
  }
  throw VexlorDbError::NoEmbedder();
}

namespace {

constexpr const char* kClassDoc = "Python wrapper for the VexlorDB engine.";

// ---------------------------------------------------------------------------
// Construction and close

PyVexlorDB construct(const Args& a) {
  const std::string& path = a.str(0);
  const uint64_t dim = a.u64(1);
  const std::optional<std::vector<uint8_t>> key = a.opt<std::vector<uint8_t>>(3);
  if (key && key->size() != 32) {
    raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
  }
  std::shared_ptr<VexlorDB> engine = key ? VexlorDB::open_encrypted(path, dim, *key)
                                         : VexlorDB::open(path, dim);
  if (a.has(4)) {
    engine.reset();  // released, not closed: the file stays as the open left it
    raise(PyExc_RuntimeError,
          "model_dir needs a local model runtime, which this build does not include; use "
          "VexlorDB.with_default(path) for the built-in model or pass an embedder object");
  }
  return PyVexlorDB(std::move(engine), a.object(2));
}

nb::object with_default(const Args& a) {
  return from_engine(VexlorDB::with_default(a.str(0)), nb::none());
}

nb::object close(PyVexlorDB& self, const Args&) {
  std::shared_ptr<VexlorDB> engine = std::move(self.inner);  // leaves inner null
  // Only the last strong holder closes the connections; otherwise the
  // engine lives on for its other holders (SQL proxies, a worker's pass)
  // and is destroyed, without close(), when the last of them lets go.
  if (engine != nullptr && engine.use_count() == 1) engine->close();
  return nb::none();
}

// ---------------------------------------------------------------------------
// Core members

nb::object stats(PyVexlorDB& self, const Args& a) {
  return stats_to_dict(self.engine().stats(a.opt_str(0)));
}

nb::object log_op(PyVexlorDB& self, const Args& a) {
  const nlohmann::json payload = py_to_json(a.object(2).ptr());
  return py_str(self.engine().log_op(a.str(0), a.opt_str(1), payload));
}

nb::object conn(PyVexlorDB& self) { return make_connection_proxy(self.inner); }

nb::object actor_id(PyVexlorDB& self) { return py_str(self.engine().actor_id()); }

nb::object is_encrypted(PyVexlorDB& self) { return nb::bool_(self.engine().is_encrypted()); }

nb::object has_embedder(PyVexlorDB& self, const Args&) {
  return nb::bool_(self.embedder.is_valid() || self.engine().has_embedder());
}

constexpr const char* kProbeText = "__vexlordb_probe__";

nb::object set_embedder(PyVexlorDB& self, const Args& a) {
  nb::object embedder = a.object(0);
  nb::object probe;
  try {
    probe = embedder.attr("encode")(kProbeText);
  } catch (nb::python_error& e) {
    raise(PyExc_TypeError,
          str_cat("embedder must implement encode(text: str) -> list[float] (calling "
                  ".encode('__vexlordb_probe__') raised: ",
                  type_name(e.value().ptr()), ": ", display_text(e.value().ptr()),
                  "). Hint: pass a sentence-transformers SentenceTransformer or any object with "
                  "a compatible encode() method, OR use VexlorDB.with_default(path) for the "
                  "bundled embedder."));
  }
  try {
    read_f32_vector_or_tolist(probe.ptr());  // the probe vector itself is discarded
  } catch (nb::python_error&) {
    raise(PyExc_TypeError,
          "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
          "Common cause: passing a str (str.encode is a charset codec, not an embedder).");
  }
  self.embedder = std::move(embedder);
  return nb::none();
}

nb::object set_embedder_named(PyVexlorDB& self, const Args& a) {
  const std::string& name = a.str(0);
  // The workers hold the engine for their passes: stop them so that this
  // object can be the engine's only holder while the embedder changes.
  self.workers.reset();
  const bool exclusive = self.inner.use_count() == 1;
  std::exception_ptr failure;
  if (exclusive) {
    try {
      self.inner->set_embedder_named(name);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  self.workers =
      workers::spawn_all_workers(self.inner, workers::recommended_worker_count());
  if (!exclusive) {
    raise(PyExc_RuntimeError,
          "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy "
          "/ cloned VexlorDB references before calling");
  }
  if (failure) std::rethrow_exception(failure);
  return nb::none();
}

nb::object status_read_policy(PyVexlorDB& self, const Args&) {
  return nb::bool_(self.engine().status_read_policy());
}

nb::object set_status_read_policy(PyVexlorDB& self, const Args& a) {
  self.engine().set_status_read_policy(a.flag(0));
  return nb::none();
}

nb::object provenance_gate_mode(PyVexlorDB& self, const Args&) {
  return py_str(self.engine().provenance_gate_mode().as_str());
}

// A gate mode word, parsed at conversion (so before the closed check);
// stored as the mode's ordinal.
void gate_mode_value(PyObject* obj, Value& out) {
  const std::string text = read_str(obj);
  try {
    out = static_cast<int64_t>(GateMode::parse(text).value());
  } catch (const VexlorDbError& e) {
    raise_engine_error(e);
  }
}
constexpr Converter kGateMode{&gate_mode_value};

nb::object set_provenance_gate_mode(PyVexlorDB& self, const Args& a) {
  self.engine().set_provenance_gate_mode(static_cast<GateMode::Value>(a.i64(0)));
  return nb::none();
}

const Registration kCoreMembers(
    "VexlorDB",
    {
        constructor<construct>(
            {.name = "VexlorDB",
             .params = {{"db_path", conv::str, ":memory:"},
                        {"embedding_dim", conv::u64, 384},
                        {"embedder", conv::opt_any, kNone},
                        {"encryption_key", conv::opt_bytes, kNone},
                        {"model_dir", conv::opt_str, kNone}}}),
        static_method<with_default>(
            {.name = "with_default",
             .params = {{"db_path", conv::str}},
             .doc = "Open a database of dimension 64 with the built-in embedder attached."}),
        method<close>({.name = "close",
                       .doc = "Give up this object's hold on the engine; the last holder closes "
                              "the database. Calling it again does nothing.",
                       .borrow = Borrow::Exclusive,
                       .needs_open = false}),
        method<stats>({.name = "stats",
                       .params = {{"namespace", conv::opt_str, kNone}},
                       .doc = "Counts of records, graph, log, conflicts, triggers and patterns, "
                              "index and cache sizes, and the read and write policies, as a "
                              "dict. A namespace narrows the four record counts."}),
        method<log_op>({.name = "_log_op",
                        .params = {{"op_type", conv::str},
                                   {"target_rid", conv::opt_str},
                                   {"payload", conv::dict}},
                        .doc = "Append an applied operation-log entry; returns its op id."}),
        property<conn>({.name = "_conn",
                        .doc = "A ConnectionProxy over the engine's own connection, for callers "
                               "that expect a database connection."}),
        property<actor_id>({.name = "actor_id", .doc = "This database's actor id."}),
        property<is_encrypted>(
            {.name = "is_encrypted", .doc = "True when the database was opened with a key."}),
        method<has_embedder>(
            {.name = "has_embedder",
             .doc = "True when a host embedder is set or the engine has an embedder attached."}),
        method<set_embedder>(
            {.name = "set_embedder",
             .params = {{"embedder", conv::any}},
             .doc = "Set the host embedder: any object whose encode(text) returns a vector of "
                    "floats. The engine's own embedder, when attached, is preferred.",
             .borrow = Borrow::Exclusive,
             .needs_open = false}),
        method<set_embedder_named>(
            {.name = "set_embedder_named",
             .params = {{"name", conv::str}},
             .doc = "Attach a downloadable model by name. Needs exclusive access to the engine.",
             .borrow = Borrow::Exclusive}),
        method<status_read_policy>(
            {.name = "status_read_policy",
             .doc = "True when superseded records are excluded from reads."}),
        method<set_status_read_policy>(
            {.name = "set_status_read_policy",
             .params = {{"exclude_superseded", conv::boolean}},
             .doc = "Durably set whether superseded records are excluded from reads."}),
        method<provenance_gate_mode>(
            {.name = "provenance_gate_mode",
             .doc = "The provenance write gate's mode: 'off', 'warn' or 'enforce'."}),
        method<set_provenance_gate_mode>(
            {.name = "set_provenance_gate_mode",
             .params = {{"mode", kGateMode}},
             .doc = "Durably set the provenance write gate's mode ('off', 'warn' or "
                    "'enforce'; case and surrounding space are ignored)."}),
    });

// The host embedder is the only Python object the binding object holds, so
// it is all the garbage collector needs to see (an embedder that refers back
// to its database forms a cycle).
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<PyVexlorDB>(self)->embedder.ptr());
  return 0;
}

int clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<PyVexlorDB>(self)->embedder = nb::object();
  return 0;
}

}  // namespace

void add_vexlordb_class(nb::module_& m) {
  define_class<PyVexlorDB>(m, "VexlorDB", "VexlorDB", kClassDoc,
                           {{Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(&clear)}});
}

}  // namespace vexlordb::py
