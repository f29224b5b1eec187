// The consolidation functions of the module, in their module order:
// consolidate and find_consolidation_candidates (over a VexlorDB), and the
// stateless helpers _cosine_similarity, _extractive_summary and
// _find_clusters over plain Python data.
//
// Memories travel as dicts of one shape both ways, so the output of
// find_consolidation_candidates can be fed back into the helpers: "rid",
// "type", "text", "embedding" (list of float), "created_at", "importance",
// "valence", "half_life", "last_access", "metadata". Reading a dict, an
// absent key takes its default; a key present with None or a value of the
// wrong kind raises that value's conversion error (only "metadata" maps
// None to JSON null). The namespace is not part of the dict: read memories
// are in "default".
//
// The functions over a database borrow the VexlorDB shared for the call and
// run the engine work with the interpreter lock released; they read
// sim_threshold on the database's reference scale and merge only texts the
// pair judgement takes for the same thing. _find_clusters has no database:
// it compares the raw cosine of the vectors it is given and judges no text.
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cognition/consolidation.h"
#include "cognition/pattern_support.h"
#include "cognition/patterns.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

using cognition::MemoryWithEmbedding;

// A sequence (not a str) of dicts, as a private list of the same objects.
void dict_sequence_value(PyObject* obj, Value& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected a sequence of dict, got ", type_name(obj)));
  }
  nb::object list = checked(PySequence_List(obj));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError, str_cat("expected a sequence of dict, item ", i, " is ",
                                     type_name(item)));
    }
  }
  out = std::move(list);
}
constexpr Converter kDicts = Converter::of<nb::object>(&dict_sequence_value);

// The dict's own entry for `key`, or null when absent.
PyObject* entry(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr && PyErr_Occurred()) raise_current();
  return value;
}

template <class T>
T converted(PyObject* value, void (*convert)(PyObject*, Value&)) {
  Value v;
  convert(value, v);
  return std::get<T>(std::move(v));
}

void read_str_entry(PyObject* dict, const char* key, std::string& out) {
  if (PyObject* v = entry(dict, key)) out = converted<std::string>(v, &conv::str_value);
}

void read_f64_entry(PyObject* dict, const char* key, double& out) {
  if (PyObject* v = entry(dict, key)) out = converted<double>(v, &conv::f64_value);
}

MemoryWithEmbedding dict_to_mem_with_embedding(PyObject* dict) {
  MemoryWithEmbedding m;
  m.memory_type = "episodic";
  read_str_entry(dict, "rid", m.rid);
  read_str_entry(dict, "text", m.text);
  read_str_entry(dict, "type", m.memory_type);
  if (PyObject* v = entry(dict, "embedding")) m.embedding = read_f32_vector(v);
  read_f64_entry(dict, "created_at", m.created_at);
  m.importance = 0.5;
  read_f64_entry(dict, "importance", m.importance);
  read_f64_entry(dict, "valence", m.valence);
  m.half_life = 604800.0;
  read_f64_entry(dict, "half_life", m.half_life);
  read_f64_entry(dict, "last_access", m.last_access);
  m.metadata = nlohmann::json::object();
  if (PyObject* v = entry(dict, "metadata")) m.metadata = py_to_json(v, "metadata");
  m.namespace_ = "default";
  return m;
}

std::vector<MemoryWithEmbedding> read_memories(const nb::object& list) {
  std::vector<MemoryWithEmbedding> out;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(dict_to_mem_with_embedding(PyList_GET_ITEM(list.ptr(), i)));
  }
  return out;
}

nb::object mem_with_emb_to_dict(const MemoryWithEmbedding& m) {
  nb::list embedding;
  for (float x : m.embedding) embedding.append(static_cast<double>(x));
  nb::dict d;
  d["rid"] = py_str(m.rid);
  d["type"] = py_str(m.memory_type);
  d["text"] = py_str(m.text);
  d["embedding"] = embedding;
  d["created_at"] = m.created_at;
  d["importance"] = m.importance;
  d["valence"] = m.valence;
  d["half_life"] = m.half_life;
  d["last_access"] = m.last_access;
  d["metadata"] = json_to_py(m.metadata);
  return d;
}

// The open engine behind `db`, borrowed shared while it lives: TypeError
// naming "db" for anything but a VexlorDB, the class's own errors for an
// object inherited from a parent process, borrowed exclusively or closed.
class BorrowedDb {
 public:
  explicit BorrowedDb(const nb::object& db) : self_(checked_self(db)), guard_(self_, Decl{}) {}
  VexlorDB& engine() const { return self_.engine(); }

 private:
  static PyVexlorDB& checked_self(const nb::object& db) {
    if (!nb::isinstance<PyVexlorDB>(db)) {
      raise(PyExc_TypeError,
            str_cat("argument 'db': expected VexlorDB, got ", type_name(db.ptr())));
    }
    return *nb::inst_ptr<PyVexlorDB>(db);
  }
  PyVexlorDB& self_;
  detail::CallGuard<PyVexlorDB> guard_;
};

constexpr Param kConsolidateParams[] = {{"db", conv::any},
                                        {"sim_threshold", conv::bound, 0.6},
                                        {"time_window_days", conv::bound, 7.0},
                                        {"min_cluster_size", conv::u64, 2},
                                        {"limit", conv::u64, 100},
                                        {"dry_run", conv::boolean, false}};

nb::object consolidate(ArgsOf<kConsolidateParams> a) {
  BorrowedDb db(a.object<"db">());
  const double sim_threshold = a.f64<"sim_threshold">();
  const double time_window_days = a.f64<"time_window_days">();
  const uint64_t min_cluster_size = a.u64<"min_cluster_size">();
  const uint64_t limit = a.u64<"limit">();
  const bool dry_run = a.flag<"dry_run">();
  VexlorDB& engine = db.engine();
  const std::vector<nlohmann::json> clusters = engine_call([&] {
    return cognition::consolidate(engine, min_cluster_size, limit, /*entity_overlap=*/true,
                                  dry_run, sim_threshold, time_window_days);
  });
  nb::list out;
  for (const nlohmann::json& c : clusters) out.append(json_to_py(c));
  return out;
}

constexpr Param kCandidatesParams[] = {{"db", conv::any},
                                       {"sim_threshold", conv::bound, 0.6},
                                       {"time_window_days", conv::bound, 7.0},
                                       {"min_cluster_size", conv::u64, 2},
                                       {"limit", conv::u64, 100}};

nb::object find_consolidation_candidates(ArgsOf<kCandidatesParams> a) {
  BorrowedDb db(a.object<"db">());
  const double sim_threshold = a.f64<"sim_threshold">();
  const double time_window_days = a.f64<"time_window_days">();
  const uint64_t min_cluster_size = a.u64<"min_cluster_size">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = db.engine();
  const std::vector<std::vector<MemoryWithEmbedding>> clusters = engine_call([&] {
    return cognition::find_consolidation_candidates(engine, min_cluster_size, limit,
                                                    /*entity_overlap=*/true, sim_threshold,
                                                    time_window_days);
  });
  nb::list out;
  for (const std::vector<MemoryWithEmbedding>& cluster : clusters) {
    nb::list members;
    for (const MemoryWithEmbedding& m : cluster) members.append(mem_with_emb_to_dict(m));
    out.append(members);
  }
  return out;
}

constexpr Param kCosineParams[] = {{"a", conv::vector}, {"b", conv::vector}};

nb::object cosine_similarity(ArgsOf<kCosineParams> a) {
  return nb::float_(cognition::cosine_similarity(a.get<std::vector<float>, "a">(),
                                                 a.get<std::vector<float>, "b">()));
}

constexpr Param kSummaryParams[] = {{"memories", kDicts}};

nb::object extractive_summary(ArgsOf<kSummaryParams> a) {
  const std::vector<MemoryWithEmbedding> memories = read_memories(a.object<"memories">());
  return py_str(cognition::extractive_summary(memories));
}

constexpr Param kClustersParams[] = {{"memories", kDicts},
                                     {"sim_threshold", conv::bound, 0.6},
                                     {"time_window_days", conv::bound, 7.0},
                                     {"min_cluster_size", conv::u64, 2},
                                     {"max_cluster_size", conv::u64, 10}};

nb::object find_clusters(ArgsOf<kClustersParams> a) {
  const nb::object dicts = a.object<"memories">();
  const double sim_threshold = a.f64<"sim_threshold">();
  const double time_window_days = a.f64<"time_window_days">();
  const uint64_t min_cluster_size = a.u64<"min_cluster_size">();
  const uint64_t max_cluster_size = a.u64<"max_cluster_size">();
  const std::vector<MemoryWithEmbedding> memories = read_memories(dicts);
  const std::vector<cognition::Cluster> clusters =
      engine_call([&] {
        return cognition::find_clusters(memories, nullptr, min_cluster_size, max_cluster_size,
                                        sim_threshold, time_window_days);
      });
  nb::list out;
  for (const cognition::Cluster& cluster : clusters) {
    nb::list members;
    for (size_t i : cluster) {
      members.append(nb::borrow(PyList_GET_ITEM(dicts.ptr(), static_cast<Py_ssize_t>(i))));
    }
    out.append(members);
  }
  return out;
}

// Registered under their own key: the module adds them after the functions
// that precede them in the module (module.cc).
const Registration kConsolidationFunctions(
    "consolidation",
    {
        function<consolidate>({.name = "consolidate"}),
        function<find_consolidation_candidates>({.name = "find_consolidation_candidates"}),
        function<cosine_similarity>({.name = "_cosine_similarity"}),
        function<extractive_summary>({.name = "_extractive_summary"}),
        function<find_clusters>({.name = "_find_clusters"}),
    });

// A private hook for benchmarks: one pattern-mining run with the think
// cycle's settings; returns (inserted, updated, expired).
constexpr Param kMineParams[] = {{"db", conv::any}};

nb::object mine_patterns_hook(ArgsOf<kMineParams> a) {
  BorrowedDb db(a.object<"db">());
  VexlorDB& engine = db.engine();
  const cognition::MiningCounts counts =
      engine_call([&] { return cognition::mine_patterns(engine, cognition::PatternConfig{}); });
  return nb::make_tuple(counts.inserted, counts.updated, counts.expired);
}

// A private hook for benchmarks: the longest time a consolidation, mining or
// personality step kept the writer since the last call, in milliseconds.
nb::object writer_hold_hook() {
  return nb::float_(static_cast<double>(cognition::WriterHold::take_longest_ns()) / 1e6);
}

const Registration kMiningTestingHooks(
    "_testing",
    {
        function<mine_patterns_hook>(
            {.name = "mine_patterns",
             .doc = "One pattern-mining run with the think cycle's settings."}),
        function<writer_hold_hook>(
            {.name = "cognition_writer_hold_ms",
             .doc = "The longest writer hold of a cognition step since the last call (ms)."}),
    });

}  // namespace

}  // namespace vexlordb::py
