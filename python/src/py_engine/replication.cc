// The replication members of the Python class VexlorDB: exporting the
// operation log after a cursor, applying a peer's entries, and the per-peer
// watermarks. The host carries the op dicts between databases by any
// transport; the binding keeps no replication state.
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"
#include "replication/apply.h"
#include "replication/export.h"

namespace vexlordb::py {

namespace {

using replication::OplogEntry;

nb::object py_bytes(const std::vector<uint8_t>& bytes) {
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

nb::object py_opt_bytes(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? py_bytes(*bytes) : nb::none();
}

// The payload of an exported entry, parsed by the interpreter's own JSON
// reader (the payloads are compact JSON text already, and it builds the
// objects directly); text that is not JSON is an empty object.
nb::object payload_to_py(const replication::ExportedEntry& x, nb::handle loads) {
  nb::object payload = nb::steal(PyObject_CallOneArg(loads.ptr(), py_str(x.payload_json).ptr()));
  if (!payload.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_current();
    PyErr_Clear();
    payload = nb::dict();
  }
  if (PyDict_Check(payload.ptr())) {
    if (x.vector_identity) {
      payload[replication::kVectorIdentityMember] = py_str(*x.vector_identity);
    } else if (PyDict_DelItemString(payload.ptr(), replication::kVectorIdentityMember) != 0) {
      PyErr_Clear();
    }
  }
  return payload;
}

nb::object entry_to_dict(const replication::ExportedEntry& x, nb::handle loads) {
  const OplogEntry& e = x.entry;
  nb::dict d;
  d["op_id"] = py_str(e.op_id);
  d["op_type"] = py_str(e.op_type);
  d["timestamp"] = nb::float_(e.timestamp);
  d["target_rid"] = py_opt_str(e.target_rid);
  d["payload"] = payload_to_py(x, loads);
  d["actor_id"] = py_str(e.actor_id);
  d["hlc"] = py_bytes(e.hlc);
  d["embedding_hash"] = py_opt_bytes(e.embedding_hash);
  d["origin_actor"] = py_str(e.origin_actor);
  d["embedding"] = py_opt_bytes(e.embedding);
  return d;
}

// ---- Op dicts to entries ------------------------------------------------------

// The value under `key`, or null when the dict has none (a borrowed
// reference).
PyObject* item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr && PyErr_Occurred()) raise_current();
  return v;
}

PyObject* required(PyObject* dict, const char* key) {
  PyObject* v = item(dict, key);
  if (v == nullptr) raise(PyExc_ValueError, str_cat("Each op must have '", key, "'"));
  return v;
}

// A present value of the wrong kind (None included) raises the frame's
// conversion error for it.
std::string text(PyObject* v) { return read_str(v); }

double number(PyObject* v) {
  Value out;
  conv::f64_value(v, out);
  return std::get<double>(out);
}

std::optional<std::string> opt_text(PyObject* dict, const char* key) {
  PyObject* v = item(dict, key);
  if (v == nullptr || v == Py_None) return std::nullopt;
  return read_str(v);
}

std::optional<std::vector<uint8_t>> opt_bytes(PyObject* dict, const char* key) {
  PyObject* v = item(dict, key);
  if (v == nullptr || v == Py_None) return std::nullopt;
  return read_byte_vector(v);
}

// Reads the keys in the order of the op dict; the first failure raises.
OplogEntry entry_from_dict(PyObject* d) {
  OplogEntry e;
  e.op_id = text(required(d, "op_id"));
  e.op_type = text(required(d, "op_type"));
  e.timestamp = number(required(d, "timestamp"));
  e.target_rid = opt_text(d, "target_rid");
  PyObject* payload = item(d, "payload");
  e.payload = payload == nullptr ? nlohmann::json::object() : py_to_json(payload, "payload");
  e.actor_id = text(required(d, "actor_id"));
  e.hlc = read_byte_vector(required(d, "hlc"));
  e.embedding_hash = opt_bytes(d, "embedding_hash");
  e.origin_actor = text(required(d, "origin_actor"));
  e.embedding = opt_bytes(d, "embedding");
  return e;
}

// A list or tuple (any sequence but text and bytes) whose items are dicts.
void op_sequence(PyObject* obj, Value& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyDict_Check(obj) ||
      !PySequence_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected a sequence of op dicts, got ", type_name(obj)));
  }
  nb::object seq = nb::steal(PySequence_Fast(obj, "expected a sequence of op dicts"));
  if (!seq.is_valid()) raise_current();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyDict_Check(items[i])) {
      raise(PyExc_TypeError,
            str_cat("expected a sequence of op dicts, item ", i, " is ", type_name(items[i])));
    }
  }
  out = seq;
}

constexpr Converter kOps = Converter::of<nb::object>(&op_sequence);

// ---- Members --------------------------------------------------------------------

constexpr Param kExtractParams[] = {{"since_hlc", conv::opt_bytes, kNone},
                                    {"since_op_id", conv::opt_str, kNone},
                                    {"exclude_actor", conv::opt_str, kNone},
                                    {"limit", conv::u64, 1000}};

nb::object extract_ops_since(PyVexlorDB& self, ArgsOf<kExtractParams> a) {
  const std::optional<std::vector<uint8_t>> since_hlc = a.opt<std::vector<uint8_t>, "since_hlc">();
  const std::optional<std::string> since_op_id = a.opt_str<"since_op_id">();
  const std::optional<std::string> exclude_actor = a.opt_str<"exclude_actor">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  const std::vector<replication::ExportedEntry> entries = engine_call([&] {
    ConnectionGuard conn = engine.writer();
    return replication::export_entries(engine, *conn, since_hlc, since_op_id, exclude_actor, limit);
  });
  const nb::object loads = nb::module_::import_("json").attr("loads");
  // Thousands of small dicts would set off the cyclic collector again and
  // again; none of them can be part of a cycle.
  const int collecting = PyGC_Disable();
  nb::list out;
  try {
    for (const replication::ExportedEntry& x : entries) out.append(entry_to_dict(x, loads));
  } catch (...) {
    if (collecting) PyGC_Enable();
    throw;
  }
  if (collecting) PyGC_Enable();
  return out;
}

constexpr Param kApplyParams[] = {{"ops", kOps}};

nb::object apply_ops(PyVexlorDB& self, ArgsOf<kApplyParams> a) {
  const nb::object ops = a.object<"ops">();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(ops.ptr());
  PyObject** items = PySequence_Fast_ITEMS(ops.ptr());
  std::vector<OplogEntry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) entries.push_back(entry_from_dict(items[i]));
  VexlorDB& engine = self.engine();
  const replication::ApplyResult result =
      engine_call([&] { return replication::apply_ops(engine, entries); });
  nb::dict d;
  d["ops_applied"] = result.applied;
  d["ops_skipped"] = result.skipped;
  return d;
}

constexpr Param kPeerParams[] = {{"peer_actor", conv::str}};

nb::object get_peer_watermark(PyVexlorDB& self, ArgsOf<kPeerParams> a) {
  const std::string& peer = a.str<"peer_actor">();
  VexlorDB& engine = self.engine();
  const auto mark = engine_call([&] {
    ConnectionGuard conn = engine.writer();
    return replication::get_peer_watermark(*conn, peer);
  });
  if (!mark) return nb::none();
  nb::dict d;
  d["hlc"] = py_bytes(mark->first);
  d["op_id"] = py_str(mark->second);
  return d;
}

constexpr Param kSetPeerParams[] = {
    {"peer_actor", conv::str}, {"hlc", conv::bytes}, {"op_id", conv::str}};

nb::object set_peer_watermark(PyVexlorDB& self, ArgsOf<kSetPeerParams> a) {
  const std::string& peer = a.str<"peer_actor">();
  const std::vector<uint8_t> hlc = a.get<std::vector<uint8_t>, "hlc">();
  const std::string& op_id = a.str<"op_id">();
  VexlorDB& engine = self.engine();
  engine_call([&] {
    engine.write([&](Connection& c) { replication::set_peer_watermark(c, peer, hlc, op_id); });
  });
  return nb::none();
}

const Registration kReplicationMembers(
    "VexlorDB",
    {
        method<extract_ops_since>({.name = "extract_ops_since"}),
        method<apply_ops>({.name = "apply_ops"}),
        method<get_peer_watermark>({.name = "get_peer_watermark"}),
        method<set_peer_watermark>({.name = "set_peer_watermark"}),
    });

}  // namespace

}  // namespace vexlordb::py
