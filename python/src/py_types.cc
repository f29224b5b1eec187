#include "py_types.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/json_nesting.h"
#include "base/strings.h"
#include "py_errors.h"
#include "py_frame.h"

namespace vexlordb::py {

namespace {

using nlohmann::json;

// Guards the C stack against deeply nested containers: past the
// interpreter's recursion limit the conversion raises RecursionError.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) raise_current();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A value JSON cannot hold, met inside the value being converted. `steps`
// say where, from the innermost container out ("[2]", "['tags']"): each
// container on the way back up adds its own. Raised as `type` (TypeError;
// ValueError for nesting past the write bound).
struct NotJson {
  std::string reason;
  PyObject* type = PyExc_TypeError;
  std::vector<std::string> steps;
};

constexpr const char* kJsonValues =
    " (a stored value is None, a bool, an int, a float, a str, a list or tuple of such "
    "values, or a dict of str keys to such values)";

// The steps of a path a message spells out before it elides the rest.
constexpr size_t kPathStepsShown = 16;

// `where` and the steps of `e` (outermost first), the middle elided when
// there are many: "metadata['a'][0][0]...".
std::string path_text(std::string_view where, const NotJson& e) {
  std::string out(where);
  const size_t n = e.steps.size();
  for (size_t i = 0; i < n && i < kPathStepsShown; ++i) out += e.steps[n - 1 - i];
  if (n > kPathStepsShown) out += "...";
  return out;
}

// The name of an object's type for a message: "set", or "numpy.float32"
// for a type outside the builtins.
std::string qualified_type_name(PyObject* obj) {
  const std::string name = type_name(obj);
  nb::object module = nb::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  if (!module.is_valid() || !PyUnicode_Check(module.ptr())) {
    drop_ordinary_error();
    return name;
  }
  const std::string where = read_str(module.ptr());
  return where == "builtins" ? name : str_cat(where, ".", name);
}

// An int, or an object whose __index__ gives one (numpy integers), as a
// JSON integer: unsigned when non-negative, so the full unsigned 64-bit
// range is held; anything outside -2**63 .. 2**64-1 is refused. An error
// raised by __index__ passes.
json integer_to_json(PyObject* obj) {
  nb::object index = checked(PyNumber_Index(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) raise_current();
  if (overflow == 0) return v >= 0 ? json(static_cast<uint64_t>(v)) : json(static_cast<int64_t>(v));
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      return json(static_cast<uint64_t>(u));
    }
    drop_ordinary_error();  // the OverflowError of a value above 2**64-1
  }
  throw NotJson{"int out of range (a stored integer is held in 64 bits: -2**63 to 2**64-1)"};
}

json float_to_json(double d) {
  if (std::isfinite(d)) return json(d);
  throw NotJson{str_cat("float ", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"),
                        " is not a JSON value (JSON holds no NaN or infinity)")};
}

// numpy's attribute `name`, or null when numpy is not loaded (then no
// numpy value exists).
nb::object numpy_attr(const char* name) {
  nb::object numpy = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
  if (!numpy.is_valid()) {
    if (PyErr_Occurred()) raise_current();
    return {};
  }
  return checked(PyObject_GetAttrString(numpy.ptr(), name));
}

// Whether obj is an instance of numpy's type `name` (false without numpy).
bool is_numpy(PyObject* obj, const char* name) {
  nb::object type = numpy_attr(name);
  if (!type.is_valid()) return false;
  const int is = PyObject_IsInstance(obj, type.ptr());
  if (is < 0) raise_current();
  return is == 1;
}

// A numpy scalar that comes back unchanged as a bool or a float: a
// numpy.bool_, or a numpy float of at most 64 bits (float16, float32; a
// float64 is a float already), which a double holds exactly. None for any
// other object; a wider float (longdouble) would come back as another value.
std::optional<json> numpy_scalar_to_json(PyObject* obj) {
  if (is_numpy(obj, "bool_")) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) raise_current();
    return json(truth == 1);
  }
  if (!is_numpy(obj, "floating")) return std::nullopt;
  nb::object itemsize = checked(PyObject_GetAttrString(obj, "itemsize"));
  const long bytes = PyLong_AsLong(itemsize.ptr());
  if (bytes == -1 && PyErr_Occurred()) raise_current();
  if (bytes > 8) return std::nullopt;
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) raise_current();
  return float_to_json(d);
}

json to_json(PyObject* obj, size_t depth);

// Converts `item` of a container `depth` deep, reached from it by `step`;
// a refusal inside it gets the step on its path.
template <class Step>
json item_to_json(PyObject* item, size_t depth, Step&& step) {
  try {
    return to_json(item, depth);
  } catch (NotJson& e) {
    e.steps.push_back(step());
    throw;
  }
}

// A list or tuple `depth` deep: items are read by index each time, since
// converting one (its __index__) may run code that changes a list.
json sequence_to_json(PyObject* seq, size_t depth) {
  json out = json::array();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
    out.push_back(item_to_json(item.ptr(), depth, [i] { return str_cat("[", i, "]"); }));
  }
  return out;
}

// A dict key as repr() writes it ("'key'"), or "?" when repr() fails with
// an ordinary error.
std::string key_text(PyObject* key) {
  try {
    return display_text(checked(PyObject_Repr(key)).ptr());
  } catch (nb::python_error& e) {
    rethrow_unless_ordinary(e);
    return "?";
  }
}

[[noreturn]] void keys_changed() {
  raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
}

// A dict `depth` deep. The keys are read from a snapshot taken first;
// converting a value may run Python code that changes the dict, which is
// detected: a change of size at once, any other change of the key set when
// a snapshot key goes missing (checked at its visit and once more at the
// end).
json dict_to_json(PyObject* dict, size_t depth) {
  json out = json::object();
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  nb::object keys = checked(PyDict_Keys(dict));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
    if (!PyUnicode_Check(key)) {
      throw NotJson{str_cat("dict keys must be str, not ", qualified_type_name(key), " (key ",
                            key_text(key), ")")};
    }
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr) {
      if (PyErr_Occurred()) raise_current();
      keys_changed();
    }
    nb::object held = nb::borrow(value);
    json converted =
        item_to_json(held.ptr(), depth, [key] { return str_cat("[", key_text(key), "]"); });
    if (PyDict_GET_SIZE(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    out[read_str(key)] = std::move(converted);
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    const int present = PyDict_Contains(dict, PyList_GET_ITEM(keys.ptr(), i));
    if (present < 0) raise_current();
    if (present == 0) keys_changed();
  }
  return out;
}

// A container `depth` deep (inside `depth` others): refused past the
// write bound, which keeps every stored value readable.
void check_depth(size_t depth) {
  if (depth < kJsonWriteDepth) return;
  throw NotJson{str_cat("nests deeper than ", kJsonWriteDepth,
                        " levels of lists and dicts (the deepest a stored value nests)"),
                PyExc_ValueError};
}

// Only values that come back as they went in: a bool is not taken as an
// int, and no object is taken through its float conversion (a Decimal
// would come back as another value) or its text; numpy's bool and floats
// of at most 64 bits come back as the same bool and float. `depth` counts
// the containers `obj` is in.
json to_json(PyObject* obj, size_t depth) {
  RecursionGuard guard(" while converting Python to JSON");
  if (obj == Py_None) return json(nullptr);
  if (PyBool_Check(obj)) return json(obj == Py_True);
  if (PyLong_Check(obj)) return integer_to_json(obj);
  if (PyFloat_Check(obj)) return float_to_json(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) return json(read_str(obj));
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    check_depth(depth);
    return sequence_to_json(obj, depth + 1);
  }
  if (PyDict_Check(obj)) {
    check_depth(depth);
    return dict_to_json(obj, depth + 1);
  }
  if (std::optional<json> scalar = numpy_scalar_to_json(obj)) return std::move(*scalar);
  if (PyIndex_Check(obj)) {
    // An array's __index__ fails with an ordinary error when it holds
    // several items: that says the array is no integer. Any other
    // object's __index__ is its own code, whose error passes.
    if (!is_numpy(obj, "ndarray")) return integer_to_json(obj);
    try {
      return integer_to_json(obj);
    } catch (nb::python_error& e) {
      rethrow_unless_ordinary(e);
    }
  }
  throw NotJson{str_cat(qualified_type_name(obj), " is not a JSON value", kJsonValues)};
}

}  // namespace

nb::str py_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (s == nullptr) raise_current();
  return nb::steal<nb::str>(s);
}

namespace {

// A JSON value that holds no other, as a Python object.
nb::object scalar_to_py(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return nb::bool_(value.get<bool>());
    case json::value_t::number_integer:
      return checked(PyLong_FromLongLong(value.get<int64_t>()));
    case json::value_t::number_unsigned:
      return checked(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case json::value_t::number_float:
      return checked(PyFloat_FromDouble(value.get<double>()));
    case json::value_t::string:
      return py_str(value.get_ref<const std::string&>());
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
    }
    default:
      return nb::none();  // null, discarded
  }
}

// An empty list of the array's size (its slots set before it reaches
// Python) or an empty dict.
nb::object empty_container(const json& value) {
  if (value.is_array()) return checked(PyList_New(static_cast<Py_ssize_t>(value.size())));
  return checked(PyDict_New());
}

}  // namespace

// Iterative: a container being filled is a frame of an explicit stack, so
// no nesting depth reaches the C stack (or the interpreter's recursion
// limit). Every list slot is set before the outermost object is returned;
// on an error nothing partial is.
nb::object json_to_py(const json& value) {
  if (!value.is_structured()) return scalar_to_py(value);
  struct Frame {
    const json* value;
    json::const_iterator next;
    PyObject* container;  // owned by its parent, the root by `root`
    Py_ssize_t index = 0;
  };
  nb::object root = empty_container(value);
  std::vector<Frame> stack;
  stack.push_back({&value, value.cbegin(), root.ptr()});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.value->cend()) {
      stack.pop_back();
      continue;
    }
    const json& item = *frame.next;
    nb::object converted = item.is_structured() ? empty_container(item) : scalar_to_py(item);
    PyObject* const child = converted.ptr();
    if (frame.value->is_array()) {
      PyList_SET_ITEM(frame.container, frame.index++, converted.release().ptr());
    } else {
      nb::object key = py_str(frame.next.key());
      if (PyDict_SetItem(frame.container, key.ptr(), child) != 0) raise_current();
    }
    ++frame.next;
    if (item.is_structured()) stack.push_back({&item, item.cbegin(), child});  // frame ends here
  }
  return root;
}

json py_to_json(PyObject* obj, std::string_view where) {
  try {
    return to_json(obj, 0);
  } catch (NotJson& e) {
    const std::string path = path_text(where, e);
    raise(e.type, path.empty() ? e.reason : str_cat(path, ": ", e.reason));
  }
}

// Sized once: a long list grown item by item is reallocated again and
// again, with the interpreter lock held.
nb::list sized_list(size_t n) {
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

nb::list set_str_items(nb::list out, const std::vector<std::string>& texts) {
  if (texts.size() != static_cast<size_t>(PyList_GET_SIZE(out.ptr()))) {
    throw std::logic_error("a sized list filled with another number of items");
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release().ptr());
  }
  return out;
}

nb::list py_str_list(const std::vector<std::string>& texts) {
  return set_str_items(sized_list(texts.size()), texts);
}

nb::object py_opt_str(const std::optional<std::string>& text) {
  return text ? nb::object(py_str(*text)) : nb::none();
}

nb::object py_opt_float(const std::optional<double>& value) {
  return value ? nb::object(nb::float_(*value)) : nb::none();
}

nb::object memory_to_dict(const memories::Memory& m) {
  nb::dict d;
  d["rid"] = py_str(m.rid);
  d["type"] = py_str(m.memory_type);
  d["text"] = py_str(m.text);
  d["created_at"] = m.created_at;
  d["importance"] = m.importance;
  d["valence"] = m.valence;
  d["half_life"] = m.half_life;
  d["last_access"] = m.last_access;
  d["access_count"] = m.access_count;
  d["consolidation_status"] = py_str(m.consolidation_status);
  d["storage_tier"] = py_str(m.storage_tier);
  d["consolidated_into"] = py_opt_str(m.consolidated_into);
  d["metadata"] = json_to_py(m.metadata);
  d["namespace"] = py_str(m.namespace_);
  d["certainty"] = m.certainty;
  d["domain"] = py_str(m.domain);
  d["source"] = py_str(m.source);
  d["emotional_state"] = py_opt_str(m.emotional_state);
  return d;
}

nb::object memories_to_list(const std::vector<memories::Memory>& list) {
  nb::list out;
  for (const memories::Memory& m : list) out.append(memory_to_dict(m));
  return out;
}

namespace {

// Dicts of one fixed set of keys in one order, made many times (a recall's
// results): each is a copy of a template holding the keys (interned once,
// values None), so that filling it neither makes nor hashes a key string
// nor grows the table, and its keys keep the template's order. Made under
// the interpreter lock at first use and kept for the life of the process.
class DictShape {
 public:
  DictShape(std::initializer_list<const char*> keys) {
    nb::object shape = checked(PyDict_New());
    for (const char* k : keys) {
      PyObject* key = PyUnicode_InternFromString(k);
      if (key == nullptr || PyDict_SetItem(shape.ptr(), key, Py_None) != 0) raise_current();
      keys_.push_back(key);
    }
    template_ = shape.release().ptr();
  }
  DictShape(const DictShape&) = delete;
  DictShape& operator=(const DictShape&) = delete;

  nb::dict make() const { return nb::steal<nb::dict>(checked(PyDict_Copy(template_)).release()); }
  // d[key i] = value.
  void set(const nb::dict& d, size_t i, nb::handle value) const {
    if (PyDict_SetItem(d.ptr(), keys_[i], value.ptr()) != 0) raise_current();
  }
  void set(const nb::dict& d, size_t i, double value) const { set(d, i, nb::float_(value)); }

 private:
  std::vector<PyObject*> keys_;  // interned, never released
  PyObject* template_;           // never released
};

}  // namespace

nb::object recall_result_to_dict(const RecallResult& r) {
  enum { kSimilarity, kDecay, kRecency, kImportance, kGraphProximity, kKeyword, kValence,
         kCurrent };
  static const DictShape contributions_shape{"similarity", "decay",          "recency",
                                             "importance", "graph_proximity", "keyword",
                                             "valence",    "current"};
  const ScoreContributions& c = r.scores.contributions;
  nb::dict contributions = contributions_shape.make();
  contributions_shape.set(contributions, kSimilarity, c.similarity);
  contributions_shape.set(contributions, kDecay, c.decay);
  contributions_shape.set(contributions, kRecency, c.recency);
  contributions_shape.set(contributions, kImportance, c.importance);
  contributions_shape.set(contributions, kGraphProximity, c.graph_proximity);
  contributions_shape.set(contributions, kKeyword, c.keyword);
  contributions_shape.set(contributions, kValence, c.valence);
  contributions_shape.set(contributions, kCurrent, c.current);

  enum { kValenceMultiplier = kGraphProximity + 1, kContributions };
  static const DictShape scores_shape{"similarity",      "decay",
                                      "recency",         "importance",
                                      "graph_proximity", "valence_multiplier",
                                      "contributions"};
  nb::dict scores = scores_shape.make();
  scores_shape.set(scores, kSimilarity, r.scores.similarity);
  scores_shape.set(scores, kDecay, r.scores.decay);
  scores_shape.set(scores, kRecency, r.scores.recency);
  scores_shape.set(scores, kImportance, r.scores.importance);
  scores_shape.set(scores, kGraphProximity, r.scores.graph_proximity);
  scores_shape.set(scores, kValenceMultiplier, r.scores.valence_multiplier);
  scores_shape.set(scores, kContributions, contributions);

  enum {
    kRid, kType, kText, kCreatedAt, kResultImportance, kResultValence, kScore, kScores,
    kWhyRetrieved, kMetadata, kNamespace, kCertainty, kDomain, kSource, kEmotionalState,
    kCurrentStatus, kSupersededBy, kDisputedWith, kAgedLastVerified
  };
  static const DictShape result_shape{
      "rid",       "type",       "text",           "created_at",      "importance",
      "valence",   "score",      "scores",         "why_retrieved",   "metadata",
      "namespace", "certainty",  "domain",         "source",          "emotional_state",
      "current_status", "superseded_by", "disputed_with", "aged_last_verified"};
  nb::dict d = result_shape.make();
  result_shape.set(d, kRid, py_str(r.rid));
  result_shape.set(d, kType, py_str(r.type));
  result_shape.set(d, kText, py_str(r.text));
  result_shape.set(d, kCreatedAt, r.created_at);
  result_shape.set(d, kResultImportance, r.importance);
  result_shape.set(d, kResultValence, r.valence);
  result_shape.set(d, kScore, r.score);
  result_shape.set(d, kScores, scores);
  result_shape.set(d, kWhyRetrieved, py_str_list(r.why_retrieved));
  result_shape.set(d, kMetadata, json_to_py(r.metadata));
  result_shape.set(d, kNamespace, py_str(r.namespace_));
  result_shape.set(d, kCertainty, r.certainty);
  result_shape.set(d, kDomain, py_str(r.domain));
  result_shape.set(d, kSource, py_str(r.source));
  result_shape.set(d, kEmotionalState, py_opt_str(r.emotional_state));
  result_shape.set(d, kCurrentStatus, py_str(r.current_status()));
  result_shape.set(d, kSupersededBy, py_opt_str(r.superseded_by));
  result_shape.set(d, kDisputedWith, py_str_list(r.disputed_with));
  result_shape.set(d, kAgedLastVerified, py_opt_float(r.aged_last_verified));
  return d;
}

nb::object recall_results_to_list(const std::vector<RecallResult>& list) {
  nb::list out = sized_list(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    recall_result_to_dict(list[i]).release().ptr());
  }
  return out;
}

nb::object recall_response_to_dict(const RecallResponse& r) {
  nb::dict summary;
  summary["top_similarity"] = r.retrieval_summary.top_similarity;
  summary["score_spread"] = r.retrieval_summary.score_spread;
  summary["sources_used"] = py_str_list(r.retrieval_summary.sources_used);
  summary["candidate_count"] = r.retrieval_summary.candidate_count;
  nb::list hints;
  for (const RefinementHint& h : r.hints) {
    nb::dict hint;
    hint["hint_type"] = py_str(h.hint_type);
    hint["suggestion"] = py_str(h.suggestion);
    hint["related_entities"] = py_str_list(h.related_entities);
    hints.append(hint);
  }
  nb::dict coverage;
  coverage["namespace"] = py_opt_str(r.coverage.namespace_);
  coverage["memory_type"] = py_opt_str(r.coverage.memory_type);
  coverage["candidate_count"] = r.coverage.candidate_count;
  coverage["threshold_tau"] = r.coverage.threshold_tau;
  coverage["top_similarity"] = r.coverage.top_similarity;
  coverage["outcome"] = py_str(r.coverage.outcome);
  coverage["label_request"] = py_str_list(r.coverage.label_request);
  nb::dict d;
  d["results"] = recall_results_to_list(r.results);
  d["confidence"] = r.confidence;
  d["certainty_reasons"] = py_str_list(r.certainty_reasons);
  d["retrieval_summary"] = summary;
  d["hints"] = hints;
  d["coverage"] = coverage;
  return d;
}

nb::object knowledge_gap_to_dict(const KnowledgeGap& g) {
  nb::dict d;
  d["query"] = py_str(g.query);
  d["count"] = g.count;
  d["avg_top_score"] = g.avg_top_score;
  d["avg_results"] = g.avg_results;
  d["last_seen"] = g.last_seen;
  return d;
}

nb::object stats_to_dict(const Stats& s) {
  nb::dict d;
  d["active_memories"] = s.active_memories;
  d["consolidated_memories"] = s.consolidated_memories;
  d["tombstoned_memories"] = s.tombstoned_memories;
  d["archived_memories"] = s.archived_memories;
  d["edges"] = s.edges;
  d["entities"] = s.entities;
  d["operations"] = s.operations;
  d["open_conflicts"] = s.open_conflicts;
  d["resolved_conflicts"] = s.resolved_conflicts;
  d["pending_triggers"] = s.pending_triggers;
  d["active_patterns"] = s.active_patterns;
  d["scoring_cache_entries"] = s.scoring_cache_entries;
  d["vec_index_entries"] = s.vec_index_entries;
  d["graph_index_entities"] = s.graph_index_entities;
  d["graph_index_edges"] = s.graph_index_edges;
  d["status_read_policy"] = py_str(s.status_read_policy);
  d["superseded_records"] = s.superseded_records;
  d["superseded_served_since_boot"] = s.superseded_served_since_boot;
  d["provenance_gate_mode"] = py_str(s.provenance_gate_mode);
  d["provenance_flagged_since_boot"] = s.provenance_flagged_since_boot;
  d["awaiting_embedding"] = s.awaiting_embedding;
  d["recall_bookkeeping_dropped_since_boot"] = s.recall_bookkeeping_dropped_since_boot;
  return d;
}

nb::object edge_to_dict(const claims::Edge& e) {
  nb::dict d;
  d["edge_id"] = py_str(e.edge_id);
  d["src"] = py_str(e.src);
  d["dst"] = py_str(e.dst);
  d["rel_type"] = py_str(e.rel_type);
  d["weight"] = e.weight;
  return d;
}

nb::object entity_to_dict(const claims::Entity& e) {
  nb::dict d;
  d["name"] = py_str(e.name);
  d["entity_type"] = py_str(e.entity_type);
  d["first_seen"] = e.first_seen;
  d["last_seen"] = e.last_seen;
  d["mention_count"] = e.mention_count;
  return d;
}

nb::object entity_profile_to_dict(const claims::EntityProfile& p) {
  nb::list domains;
  for (const claims::DomainCount& dc : p.domains) {
    nb::dict item;
    item["domain"] = py_str(dc.domain);
    item["count"] = dc.count;
    domains.append(item);
  }
  nb::dict d;
  d["entity"] = py_str(p.entity);
  d["entity_type"] = py_str(p.entity_type);
  d["mention_count"] = p.mention_count;
  d["session_count"] = p.session_count;
  d["domains"] = domains;
  d["avg_valence"] = p.avg_valence;
  d["valence_trend"] = p.valence_trend;
  d["dominant_emotion"] = py_opt_str(p.dominant_emotion);
  d["interaction_frequency"] = p.interaction_frequency;
  d["last_mentioned_at"] = p.last_mentioned_at;
  d["first_seen"] = p.first_seen;
  d["window_days"] = p.window_days;
  return d;
}

nb::object relationship_depth_to_dict(const claims::RelationshipDepth& r) {
  nb::dict d;
  d["entity"] = py_str(r.entity);
  d["entity_type"] = py_str(r.entity_type);
  d["sessions_together"] = r.sessions_together;
  d["memories_mentioning"] = r.memories_mentioning;
  d["avg_valence"] = r.avg_valence;
  d["domains_spanning"] = py_str_list(r.domains_spanning);
  d["relationship_types"] = py_str_list(r.relationship_types);
  d["connection_count"] = r.connection_count;
  d["depth_score"] = r.depth_score;
  d["first_seen"] = r.first_seen;
  d["last_seen"] = r.last_seen;
  d["interaction_frequency"] = r.interaction_frequency;
  return d;
}

nb::object conflict_to_dict(const conflicts::Conflict& c) {
  nb::dict d;
  d["conflict_id"] = py_str(c.conflict_id);
  d["conflict_type"] = py_str(c.conflict_type);
  d["priority"] = py_str(c.priority);
  d["status"] = py_str(c.status);
  d["memory_a"] = py_str(c.memory_a);
  d["memory_b"] = py_str(c.memory_b);
  d["entity"] = py_opt_str(c.entity);
  d["rel_type"] = py_opt_str(c.rel_type);
  d["detected_at"] = c.detected_at;
  d["detected_by"] = py_str(c.detected_by);
  d["detection_reason"] = py_str(c.detection_reason);
  d["resolved_at"] = py_opt_float(c.resolved_at);
  d["resolved_by"] = py_opt_str(c.resolved_by);
  d["strategy"] = py_opt_str(c.strategy);
  d["winner_rid"] = py_opt_str(c.winner_rid);
  d["resolution_note"] = py_opt_str(c.resolution_note);
  return d;
}

nb::object reclassify_result_to_dict(const conflicts::ReclassifyResult& r) {
  nb::list learned;
  for (const conflicts::LearnedMember& m : r.learned_members) {
    nb::dict item;
    item["token"] = py_str(m.token);
    item["category_name"] = py_str(m.category);
    item["is_new"] = nb::bool_(m.is_new);
    learned.append(item);
  }
  nb::dict d;
  d["conflict_id"] = py_str(r.conflict_id);
  d["old_type"] = py_str(r.old_type);
  d["new_type"] = py_str(r.new_type);
  d["learned_members"] = learned;
  d["category_created"] = py_opt_str(r.category_created);
  return d;
}

nb::object resolution_to_dict(const conflicts::ConflictResolutionResult& r) {
  nb::dict d;
  d["conflict_id"] = py_str(r.conflict_id);
  d["strategy"] = py_str(r.strategy);
  d["winner_rid"] = py_opt_str(r.winner_rid);
  d["loser_tombstoned"] = nb::bool_(r.loser_tombstoned);
  d["new_memory_rid"] = py_opt_str(r.new_memory_rid);
  return d;
}

nb::object conflict_burndown_to_dict(const conflicts::ConflictBurndownReport& r) {
  nb::dict d;
  d["dry_run"] = nb::bool_(r.dry_run);
  d["open_before"] = r.open_before;
  d["auto_resolved"] = r.auto_resolved;
  d["routed_to_operator"] = r.routed_to_operator;
  d["sample_resolved"] = py_str_list(r.sample_resolved);
  d["errors"] = py_str_list(r.errors);
  return d;
}

nb::object substitution_member_to_dict(const conflicts::SubstitutionMember& m) {
  nb::dict d;
  d["id"] = py_str(m.id);
  d["category_name"] = py_str(m.category_name);
  d["token_normalized"] = py_str(m.token_normalized);
  d["token_display"] = py_str(m.token_display);
  d["confidence"] = m.confidence;
  d["source"] = py_str(m.source);
  d["status"] = py_str(m.status);
  return d;
}

nb::object substitution_category_to_dict(const conflicts::SubstitutionCategory& c) {
  nb::dict d;
  d["id"] = py_str(c.id);
  d["name"] = py_str(c.name);
  d["conflict_mode"] = py_str(c.conflict_mode);
  d["status"] = py_str(c.status);
  d["member_count"] = c.member_count;
  return d;
}

nb::object learned_weights_to_dict(const LearnedWeights& w) {
  nb::dict d;
  d["w_sim"] = w.w_sim;
  d["w_decay"] = w.w_decay;
  d["w_recency"] = w.w_recency;
  d["gate_tau"] = w.gate_tau;
  d["alpha_imp"] = w.alpha_imp;
  d["keyword_boost"] = w.keyword_boost;
  d["generation"] = w.generation;
  return d;
}

nb::object importance_recalibration_to_dict(const recall::ImportanceRecalibrationReport& r) {
  nb::dict d;
  d["dry_run"] = nb::bool_(r.dry_run);
  d["scanned"] = r.scanned;
  d["adjusted"] = r.adjusted;
  d["total_drift"] = r.total_drift;
  d["sample_rids"] = py_str_list(r.sample_rids);
  return d;
}

nb::object turn_to_dict(const sessions::Turn& t) {
  nb::dict d;
  d["role"] = py_str(t.role);
  d["content"] = py_str(t.content);
  d["created_at"] = t.created_at;
  return d;
}

nb::object task_to_dict(const sessions::Task& t) {
  nb::dict d;
  d["id"] = py_str(t.id);
  d["namespace"] = py_str(t.ns);
  d["title"] = py_str(t.title);
  d["status"] = py_str(t.status);
  d["priority"] = py_str(t.priority);
  d["parent_id"] = py_opt_str(t.parent_id);
  d["created_at"] = t.created_at;
  d["updated_at"] = t.updated_at;
  return d;
}

nb::object session_to_dict(const sessions::Session& s) {
  nb::dict d;
  d["session_id"] = py_str(s.session_id);
  d["namespace"] = py_str(s.ns);
  d["client_id"] = py_str(s.client_id);
  d["status"] = py_str(s.status);
  d["started_at"] = s.started_at;
  d["ended_at"] = py_opt_float(s.ended_at);
  d["summary"] = py_opt_str(s.summary);
  d["avg_valence"] = py_opt_float(s.avg_valence);
  d["memory_count"] = s.memory_count;
  d["topics"] = py_str_list(s.topics);
  d["metadata"] = json_to_py(s.metadata);
  return d;
}

nb::object pattern_to_dict(const cognition::Pattern& p) {
  nb::dict d;
  d["pattern_id"] = py_str(p.pattern_id);
  d["pattern_type"] = py_str(p.pattern_type);
  d["status"] = py_str(p.status);
  d["confidence"] = p.confidence;
  d["description"] = py_str(p.description);
  d["evidence_rids"] = py_str_list(p.evidence_rids);
  d["entity_names"] = py_str_list(p.entity_names);
  d["context"] = json_to_py(p.context);
  d["first_seen"] = p.first_seen;
  d["last_confirmed"] = p.last_confirmed;
  d["occurrence_count"] = p.occurrence_count;
  return d;
}

nb::object personality_trait_to_dict(const cognition::PersonalityTrait& t) {
  nb::dict d;
  d["trait_name"] = py_str(t.trait_name);
  d["score"] = t.score;
  d["confidence"] = t.confidence;
  d["sample_count"] = t.sample_count;
  d["updated_at"] = t.updated_at;
  return d;
}

nb::object personality_profile_to_dict(const cognition::PersonalityProfile& p) {
  nb::list traits;
  for (const cognition::PersonalityTrait& t : p.traits) traits.append(personality_trait_to_dict(t));
  nb::dict d;
  d["traits"] = traits;
  d["updated_at"] = p.updated_at;
  return d;
}

nb::object session_summary_to_dict(const sessions::SessionSummary& s) {
  nb::dict d;
  d["session_id"] = py_str(s.session_id);
  d["duration_secs"] = s.duration_secs;
  d["memory_count"] = s.memory_count;
  d["avg_valence"] = s.avg_valence;
  d["topics"] = py_str_list(s.topics);
  return d;
}

nb::object procedural_stat_to_dict(const sessions::ProceduralStat& s) {
  nb::dict d;
  d["domain"] = py_str(s.domain);
  d["count"] = s.count;
  d["avg_effectiveness"] = s.avg_importance;
  return d;
}

nb::object trigger_to_dict(const cognition::Trigger& t) {
  nb::dict d;
  d["trigger_type"] = py_str(t.trigger_type);
  d["reason"] = py_str(t.reason);
  d["urgency"] = t.urgency;
  d["source_rids"] = py_str_list(t.source_rids);
  d["suggested_action"] = py_str(t.suggested_action);
  d["context"] = json_to_py(t.context);
  return d;
}

nb::object persisted_trigger_to_dict(const cognition::PersistedTrigger& t) {
  nb::dict d;
  d["trigger_id"] = py_str(t.trigger_id);
  d["trigger_type"] = py_str(t.trigger_type);
  d["urgency"] = t.urgency;
  d["status"] = py_str(t.status);
  d["reason"] = py_str(t.reason);
  d["suggested_action"] = py_str(t.suggested_action);
  d["source_rids"] = py_str_list(t.source_rids);
  d["context"] = json_to_py(t.context);
  d["created_at"] = t.created_at;
  d["delivered_at"] = py_opt_float(t.delivered_at);
  d["acknowledged_at"] = py_opt_float(t.acknowledged_at);
  d["acted_at"] = py_opt_float(t.acted_at);
  d["expires_at"] = py_opt_float(t.expires_at);
  return d;
}

nb::object trigger_prune_report_to_dict(const cognition::TriggerPruneReport& r) {
  nb::dict d;
  d["dry_run"] = nb::bool_(r.dry_run);
  d["pending_before"] = r.pending_before;
  d["expired_overdue"] = r.expired_overdue;
  d["expired_over_cap"] = r.expired_over_cap;
  d["pending_after"] = r.pending_after;
  return d;
}

nb::object think_result_to_dict(const cognition::ThinkResult& r) {
  nb::list triggers;
  for (const cognition::Trigger& t : r.triggers) triggers.append(trigger_to_dict(t));
  nb::dict d;
  d["triggers"] = triggers;
  d["consolidation_count"] = r.consolidation_count;
  d["conflicts_found"] = r.conflicts_found;
  d["patterns_new"] = r.patterns_new;
  d["patterns_updated"] = r.patterns_updated;
  d["expired_triggers"] = r.expired_triggers;
  d["personality_updated"] = nb::bool_(r.personality_updated);
  d["duration_ms"] = r.duration_ms;
  return d;
}

nb::object split_report_to_dict(const memories::SplitReport& r) {
  nb::dict d;
  d["dry_run"] = nb::bool_(r.dry_run);
  d["episodes_scanned"] = r.episodes_scanned;
  d["episodes_split"] = r.episodes_split;
  d["atomic_facts_created"] = r.atomic_facts_created;
  d["sample_parent_rids"] = py_str_list(r.sample_parent_rids);
  d["errors"] = py_str_list(r.errors);
  return d;
}

nb::object repair_report_to_dict(const memories::RepairReport& r) {
  nb::list errors;
  for (const memories::RepairError& e : r.errors) {
    nb::dict item;
    item["rid"] = py_str(e.rid);
    item["message"] = py_str(e.message);
    errors.append(item);
  }
  nb::dict d;
  d["dry_run"] = nb::bool_(r.dry_run);
  d["scanned"] = r.scanned;
  d["artifacts_found"] = r.artifacts_found;
  d["repaired"] = r.repaired;
  d["skipped_concurrent_modification"] = r.skipped_concurrent_modification;
  d["stripped_bytes"] = r.stripped_bytes;
  d["sample_rids"] = py_str_list(r.sample_rids);
  d["errors"] = errors;
  return d;
}

}  // namespace vexlordb::py
