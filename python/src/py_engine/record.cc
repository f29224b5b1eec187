// The memory family's record and single-read methods of the Python class
// VexlorDB: record, record_text, record_batch, get and embed.
//
// Where a vector comes from: the caller's `embedding` when given (any
// sequence of numbers; numpy arrays and other buffers are read from their
// buffer), else the engine's own embedder, else the host's embedder object
// (its encode() runs before the engine work, with the interpreter lock
// held). A keyed write never takes its vector from the host's embedder: a
// retry would embed again, and a vector that drifted would turn an honest
// retry into a conflict.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "memories/batch.h"
#include "memories/memory.h"
#include "memories/record.h"
#include "py_engine/py_vexlordb.h"
#include "py_engine/record_args.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

constexpr const char* kHostKeyRefusal =
    "idempotency_key with a Python-side fallback embedder is not supported: the wrapper "
    "generates the vector outside the engine, so a drift across retries would fake a conflict. "
    "Pass an explicit `embedding`, or attach an engine embedder (bundled/named).";

constexpr const char* kBatchKeyRefusal =
    "idempotency_key on a record_batch item requires an explicit 'embedding': the batch digest "
    "includes the caller's vector (API-byte identity), and a wrapper-generated vector would "
    "make an honest retry a false conflict. Pass the embedding, or use record(text, "
    "idempotency_key=...) for an engine-embedded keyed write.";

// ---------------------------------------------------------------------------
// record

constexpr Param kRecordParams[] = {
    {"text", conv::str},
    {"memory_type", conv::str, "episodic"},
    {"importance", conv::f64, 0.5},
    {"valence", conv::f64, 0.0},
    {"half_life", conv::f64, 604800.0},
    {"metadata", conv::opt_dict, kNone},
    {"embedding", conv::opt_vector, kNone},
    {"namespace", conv::str, "default"},
    {"certainty", conv::f64, 0.8},
    {"domain", conv::str, "general"},
    {"source", conv::str, "user"},
    {"emotional_state", conv::opt_str, kNone},
    {"idempotency_key", conv::opt_str, kNone},
};

nb::object record(PyVexlorDB& self, ArgsOf<kRecordParams> a) {
  memories::RecordInput in = input_of(a);
  in.metadata = metadata_of(a.object<"metadata">());
  in.idempotency_key = a.opt_str<"idempotency_key">();
  VexlorDB& engine = self.engine();
  std::string rid;
  if (std::optional<std::vector<float>> vector = a.opt<std::vector<float>, "embedding">()) {
    in.embedding = std::move(*vector);
    rid = engine_call([&] { return memories::record(engine, in); });
  } else if (engine.has_embedder()) {
    rid = engine_call([&] { return memories::record_text(engine, in); });
  } else {
    if (in.idempotency_key) raise(PyExc_ValueError, kHostKeyRefusal);
    in.embedding = embed_text(self, in.text);
    rid = engine_call([&] { return memories::record(engine, in); });
  }
  return py_str(rid);
}

// ---------------------------------------------------------------------------
// record_text

constexpr Param kRecordTextParams[] = {
    {"text", conv::str},
    {"memory_type", conv::str, "episodic"},
    {"importance", conv::f64, 0.5},
    {"valence", conv::f64, 0.0},
    {"half_life", conv::f64, 604800.0},
    {"metadata", conv::opt_dict, kNone},
    {"namespace", conv::str, "default"},
    {"certainty", conv::f64, 0.8},
    {"domain", conv::str, "general"},
    {"source", conv::str, "user"},
    {"emotional_state", conv::opt_str, kNone},
};

nb::object record_text(PyVexlorDB& self, ArgsOf<kRecordTextParams> a) {
  memories::RecordInput in = input_of(a);
  in.embedding = embed_text(self, in.text);  // before the metadata is converted
  in.metadata = metadata_of(a.object<"metadata">());
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return memories::record(engine, in); }));
}

// ---------------------------------------------------------------------------
// record_batch

constexpr Param kRecordBatchParams[] = {{"inputs", kDictSequence}};

// Items converted between two chances for a returning engine caller to take
// the interpreter lock (yield_interpreter()), and for the signal handlers to
// run (the conversion holds the lock, and embedding a text with the engine's
// embedder runs no Python code, so nothing else runs them).
constexpr Py_ssize_t kBatchConvertChunk = 16;

// Items from which a batch's write runs where a signal handler can end it
// (interruptible_engine_call(), which costs a thread). A shorter batch takes
// a few tens of milliseconds at most.
constexpr Py_ssize_t kInterruptibleBatch = 256;

// The key objects of an item's keys, interned once and kept for the
// process's life (never released: the interpreter may be gone by the time
// static objects are destroyed). Made under the interpreter lock.
PyObject* item_key(const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) raise_current();
  return key;
}

struct ItemKeys {
  PyObject* text = item_key("text");
  PyObject* memory_type = item_key("memory_type");
  PyObject* importance = item_key("importance");
  PyObject* valence = item_key("valence");
  PyObject* half_life = item_key("half_life");
  PyObject* metadata = item_key("metadata");
  PyObject* embedding = item_key("embedding");
  PyObject* namespace_ = item_key("namespace");
  PyObject* certainty = item_key("certainty");
  PyObject* domain = item_key("domain");
  PyObject* source = item_key("source");
  PyObject* emotional_state = item_key("emotional_state");
  PyObject* idempotency_key = item_key("idempotency_key");
};

const ItemKeys& item_keys() {
  static const ItemKeys* keys = new ItemKeys();
  return *keys;
}

// One key of an item: the value, or null when the key is missing.
PyObject* item_value(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) raise_current();
  return value;
}

// The value when present and not None.
PyObject* item_present(PyObject* dict, PyObject* key) {
  PyObject* value = item_value(dict, key);
  return value == Py_None ? nullptr : value;
}

double item_float(PyObject* dict, PyObject* key, double fallback) {
  PyObject* value = item_value(dict, key);
  if (value == nullptr) return fallback;
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) raise_current();
  return d;
}

std::string item_str(PyObject* dict, PyObject* key, const char* fallback) {
  PyObject* value = item_value(dict, key);
  return value == nullptr ? std::string(fallback) : read_str(value);
}

// The keys an item may have, the arguments of record(), as a frozenset made
// once under the interpreter lock and kept for the process's life (as
// ItemKeys): one hash lookup a key, interned or not.
PyObject* item_key_set() {
  static PyObject* const keys = [] {
    PyObject* out = PyFrozenSet_New(nullptr);
    if (out == nullptr) raise_current();
    for (const auto& param : kRecordParams) {
      PyObject* key = item_key(param.name);
      const int added = PySet_Add(out, key);  // allowed on a frozenset not yet shared
      Py_DECREF(key);
      if (added < 0) raise_current();
    }
    return out;
  }();
  return keys;
}

bool is_item_key(PyObject* key) {
  const int found = PySet_Contains(item_key_set(), key);
  if (found < 0) raise_current();
  return found == 1;
}

// The names of the keys an item may have (the arguments of record()), for
// the refusal of one it may not.
std::span<const std::string_view> item_key_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Param& p : kRecordParams) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

// Refuses the batch when any item has a key that is no argument of
// record(), before any item is converted or embedded: a misspelt key would
// otherwise store its item under that argument's default. The TypeError
// names the item's index and the key, and the nearest argument when one is
// close.
void check_item_keys(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* dict = PyList_GET_ITEM(list, i);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (is_item_key(key)) continue;
      refuse_unknown_key(key, str_cat("record_batch() inputs[", i, "]"), item_key_names(),
                         "an item takes only the arguments of record()");
    }
  }
}

// One RecordInput from input dict number `index`, its keys read in a fixed
// order; an item without a vector is embedded here, before its next key is
// read.
memories::RecordInput batch_item(const PyVexlorDB& self, PyObject* dict, Py_ssize_t index) {
  const ItemKeys& k = item_keys();
  memories::RecordInput in;
  PyObject* text = item_value(dict, k.text);
  if (text == nullptr) raise(PyExc_ValueError, "Each input must have a 'text' key");
  in.text = read_str(text);
  in.memory_type = item_str(dict, k.memory_type, "episodic");
  in.importance = item_float(dict, k.importance, 0.5);
  in.valence = item_float(dict, k.valence, 0.0);
  in.half_life = item_float(dict, k.half_life, 604800.0);
  if (PyObject* metadata = item_value(dict, k.metadata)) {
    in.metadata = py_to_json(metadata, str_cat("inputs[", index, "]['metadata']"));
  }
  const bool keyed = item_present(dict, k.idempotency_key) != nullptr;
  if (PyObject* embedding = item_present(dict, k.embedding)) {
    in.embedding = read_f32_vector(embedding);
  } else if (keyed) {
    raise(PyExc_ValueError, kBatchKeyRefusal);
  } else {
    in.embedding = embed_text(self, in.text);
  }
  in.namespace_ = item_str(dict, k.namespace_, "default");
  in.certainty = item_float(dict, k.certainty, 0.8);
  in.domain = item_str(dict, k.domain, "general");
  in.source = item_str(dict, k.source, "user");
  if (PyObject* emotional = item_present(dict, k.emotional_state)) {
    in.emotional_state = read_str(emotional);
  }
  if (PyObject* key = item_present(dict, k.idempotency_key)) in.idempotency_key = read_str(key);
  return in;
}

nb::object record_batch(PyVexlorDB& self, ArgsOf<kRecordBatchParams> a) {
  nb::object list = a.object<"inputs">();
  check_item_keys(list.ptr());
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  std::vector<memories::RecordInput> inputs;
  inputs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Between chunks of items, a thread waiting to take the interpreter
    // lock back after its engine call (a recall with its results) goes
    // first, so it does not wait for the whole conversion. The list is
    // private and each item is read whole before the lock is let go.
    if (i > 0 && i % kBatchConvertChunk == 0) {
      yield_interpreter();
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    inputs.push_back(batch_item(self, PyList_GET_ITEM(list.ptr(), i), i));
  }
  VexlorDB& engine = self.engine();
  // The result list is allocated before the engine call and the inputs are
  // freed inside it, with the interpreter lock let go: after the batch's
  // engine work the allocator can take milliseconds to serve or take back
  // a large block, and the lock would be held through it. A signal handler
  // that raises during a long write (Ctrl-C) ends it before its commit, with
  // nothing of the batch stored, and its exception is raised.
  nb::list out = sized_list(static_cast<size_t>(n));
  auto write = [&](const Interrupt* interrupt) {
    const std::vector<memories::RecordInput> batch = std::move(inputs);
    return memories::record_batch(engine, batch, interrupt);
  };
  const std::vector<std::string> rids =
      n < kInterruptibleBatch
          ? engine_call([&] { return write(nullptr); })
          : interruptible_engine_call([&](const Interrupt& interrupt) { return write(&interrupt); });
  return set_str_items(std::move(out), rids);  // one rid per input
}

// ---------------------------------------------------------------------------
// get and embed

constexpr Param kGetParams[] = {{"rid", conv::str}};

nb::object get(PyVexlorDB& self, ArgsOf<kGetParams> a) {
  const std::string& rid = a.str<"rid">();
  VexlorDB& engine = self.engine();
  const std::optional<memories::Memory> memory =
      engine_call([&] { return memories::get(engine, rid); });
  return memory ? memory_to_dict(*memory) : nb::none();
}

constexpr Param kEmbedParams[] = {{"text", conv::str}};

nb::object embed(PyVexlorDB& self, ArgsOf<kEmbedParams> a) {
  const std::vector<float> vector = embed_text(self, a.str<"text">());
  nb::list out;
  for (float x : vector) out.append(nb::float_(static_cast<double>(x)));
  return out;
}

const Registration kRecordMembers(
    "VexlorDB",
    {
        method<record>({.name = "record"}),
        method<record_text>({.name = "record_text"}),
        method<record_batch>({.name = "record_batch"}),
        method<get>({.name = "get"}),
        method<embed>({.name = "embed",
                       .needs_open = false}),
    });

// ---------------------------------------------------------------------------
// A private hook for the tests: the nearest records of a vector in the
// published vector index (delta list over the cold index), until the recall
// methods exist.

constexpr Param kNearestParams[] = {
    {"db", conv::any}, {"vector", conv::vector}, {"k", conv::u64, 1}};

nb::object nearest_hook(ArgsOf<kNearestParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  PyVexlorDB& self = *nb::inst_ptr<PyVexlorDB>(db);
  if (self.closed()) raise(PyExc_RuntimeError, PyVexlorDB::kClosedMessage);
  const std::vector<float>& vector = a.get<std::vector<float>, "vector">();
  const auto k = static_cast<size_t>(a.u64<"k">());
  std::shared_ptr<VexlorDB> engine = self.inner;
  const std::vector<VectorHit> hits =
      engine_call([&] { return engine->search_state()->delta->search(vector, k); });
  nb::list out;
  for (const VectorHit& hit : hits) out.append(nb::make_tuple(py_str(hit.rid), hit.distance));
  return out;
}

const Registration kRecordTestingHooks(
    "_testing",
    {
        function<nearest_hook>(
            {.name = "nearest",
             .doc = "The k nearest (rid, distance) pairs of a vector in the vector index."}),
    });

}  // namespace

}  // namespace vexlordb::py
