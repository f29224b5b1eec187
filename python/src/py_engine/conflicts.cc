// The VexlorDB members of conflict review and the substitution categories:
// get_conflicts, get_conflict, resolve_conflict, dismiss_conflict,
// scan_conflicts, reclassify_conflict,
// substitution_categories, substitution_members, learn_category_members and
// reset_category_to_seed. A host lists, reads and scans for contradictions
// between memories, settles or dismisses them, sets a conflict's kind, and tends the categories of
// interchangeable words that the detectors consult.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conflicts/conflict_store.h"
#include "conflicts/memory_scan.h"
#include "conflicts/resolution.h"
#include "conflicts/substitution_reclassify.h"
#include "conflicts/substitution_store.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// A list of conflict dicts, in the engine's order.
nb::object conflicts_to_list(const std::vector<conflicts::Conflict>& list) {
  // Builds Python objects, so it needs the interpreter lock: callers run it on the result of
  // engine_call, outside the lambda. No conflicts gives an empty list, not None.
  nb::list out;
  for (const conflicts::Conflict& c : list) out.append(conflict_to_dict(c));
  return out;
}

// The members a host submits: a sequence (not a str) of (token, confidence)
// tuples, the token a str and the confidence a real number. Every item is
// read before the engine is called, so a bad item anywhere learns nothing.
// Stored as a JSON array of [token, confidence] pairs, in order.
void submitted_members_value(PyObject* obj, Value& out) {
  // A str passes PySequence_Check, so it is refused by name; otherwise "ab" would be read as the
  // items "a" and "b". A set, a dict or a generator fails the second test, as none of them is a
  // sequence.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise(PyExc_TypeError,
          "expected a sequence of (token, confidence) tuples, got " + type_name(obj));
  }
  // A list or tuple comes back as itself with a new reference, which items owns; another kind of
  // sequence is copied into a new list. That copy runs the object's own iteration, which can
  // raise, and the pending Python error is then passed on.
  nb::object items = nb::steal(PySequence_Fast(obj, "expected a sequence of tuples"));
  if (!items.is_valid()) raise_current();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  // Started as an array because a default json value is null: an empty sequence then yields [].
  nlohmann::json pairs = nlohmann::json::array();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    // Only a tuple or a subclass of it is accepted, so the list ["red", 0.9] raises TypeError. A
    // tuple of the wrong length raises ValueError instead.
    if (!PyTuple_Check(item)) {
      raise(PyExc_TypeError, "expected each member as a (token, confidence) tuple, got " +
                                 type_name(item));
    }
    // PyTuple_GET_ITEM does no bounds check, so this test must precede the reads of items 0 and 1.
    // Both ("red",) and ("red", 0.9, 1) stop here.
    if (PyTuple_GET_SIZE(item) != 2) {
      raise(PyExc_ValueError, "expected each member as a tuple of two items, got " +
                                  std::to_string(PyTuple_GET_SIZE(item)));
    }
    PyObject* token = PyTuple_GET_ITEM(item, 0);
    if (!PyUnicode_Check(token)) {
      raise(PyExc_TypeError, "expected a str token, got " + type_name(token));
    }
    std::string text = read_str(token);
    // Takes a float, an int or an object with __float__ or __index__, so 1 is stored as 1.0. The
    // range is not checked at this point.
    const double confidence = PyFloat_AsDouble(PyTuple_GET_ITEM(item, 1));
    // -1.0 is both the error return and a possible value; only a pending Python error tells them
    // apart, so a submitted -1 passes.
    if (confidence == -1.0 && PyErr_Occurred()) raise_current();
    // The order inside the pair matters: learn_category_members reads the token from index 0 and
    // the confidence from index 1. [("red", 0.9)] becomes [["red", 0.9]].
    pairs.push_back(nlohmann::json::array({std::move(text), confidence}));
  }
  // Assigned only after the last item has converted, so a failure part way leaves out as it was.
  out = std::move(pairs);
}

// The type given here is the one the argument is fetched with, so a.get in learn_category_members
// must name nlohmann::json too.
constexpr Converter kSubmittedMembers = Converter::of<nlohmann::json>(&submitted_members_value);

// Each name is repeated as a template argument in get_conflicts, so renaming one means changing
// both places. Called without arguments, the filter stays empty and the limit is 50.
constexpr Param kGetConflictsParams[] = {{"status", conv::opt_str, kNone},
                                         {"conflict_type", conv::opt_str, kNone},
                                         {"entity", conv::opt_str, kNone},
                                         {"priority", conv::opt_str, kNone},
                                         {"namespace", conv::opt_str, kNone},
                                         {"limit", conv::u64, 50}};

nb::object get_conflicts(PyVexlorDB& self, ArgsOf<kGetConflictsParams> a) {
  // The arguments are copied into plain C++ values first, because the engine call runs without the
  // interpreter lock and must not touch Python objects. A filter left as None stays an empty
  // optional.
  conflicts::ConflictFilter filter;
  filter.status = a.opt_str<"status">();
  filter.conflict_type = a.opt_str<"conflict_type">();
  filter.entity = a.opt_str<"entity">();
  filter.priority = a.opt_str<"priority">();
  filter.namespace_ = a.opt_str<"namespace">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  return conflicts_to_list(
      engine_call([&] { return conflicts::get_conflicts(engine, filter, limit); }));
}

constexpr Param kGetConflictParams[] = {{"conflict_id", conv::str}};

nb::object get_conflict(PyVexlorDB& self, ArgsOf<kGetConflictParams> a) {
  const std::string& conflict_id = a.str<"conflict_id">();
  VexlorDB& engine = self.engine();
  // The lambda borrows conflict_id by reference, which holds because engine_call hands back its
  // result before this function returns. An empty optional is not an error here: it becomes None.
  const std::optional<conflicts::Conflict> found =
      engine_call([&] { return conflicts::get_conflict(engine, conflict_id); });
  return found ? conflict_to_dict(*found) : nb::none();
}

constexpr Param kResolveParams[] = {{"conflict_id", conv::str},
                                    {"strategy", conv::str},
                                    {"winner_rid", conv::opt_str, kNone},
                                    {"new_text", conv::opt_str, kNone},
                                    {"resolution_note", conv::opt_str, kNone}};

// The strategy travels as text; the only value looked at here is the merge one, to decide whether
// an embedding has to be prepared.
nb::object resolve_conflict(PyVexlorDB& self, ArgsOf<kResolveParams> a) {
  conflicts::ResolveRequest request;
  request.conflict_id = a.str<"conflict_id">();
  request.strategy = a.str<"strategy">();
  request.winner_rid = a.opt_str<"winner_rid">();
  request.new_text = a.opt_str<"new_text">();
  request.resolution_note = a.opt_str<"resolution_note">();
  VexlorDB& engine = self.engine();
  // A host embedder runs here, with the interpreter lock held, before the
  // engine work; the engine's own embedder runs inside it.
  if (request.strategy == conflicts::kStrategyMerge && request.new_text &&
      !engine.has_embedder() && self.embedder.is_valid()) {
    // Reached only for a merge with new_text, when the engine has no embedder and the host has set
    // one; in the other cases merged_embedding keeps its initial state. If embedding raises,
    // resolve_conflict has not been called yet and the conflict is untouched.
    request.merged_embedding = embed_text(self, *request.new_text);
  }
  const conflicts::ConflictResolutionResult result =
      engine_call([&] { return conflicts::resolve_conflict(engine, request); });
  return resolution_to_dict(result);
}

constexpr Param kDismissParams[] = {{"conflict_id", conv::str}, {"note", conv::opt_str, kNone}};

nb::object dismiss_conflict(PyVexlorDB& self, ArgsOf<kDismissParams> a) {
  const std::string& conflict_id = a.str<"conflict_id">();
  const std::optional<std::string> note = a.opt_str<"note">();
  VexlorDB& engine = self.engine();
  // The engine function's result, if it has one, is not used: a normal return gives None, and a
  // failure shows only as an exception. An omitted note reaches the engine as an empty optional,
  // distinct from "".
  engine_call([&] { conflicts::dismiss_conflict(engine, conflict_id, note); });
  return nb::none();
}

// The memory scan with its default limit; the claim scan is not part of it.
nb::object scan_conflicts(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return conflicts_to_list(engine_call([&] { return conflicts::scan_conflicts(engine); }));
}

constexpr Param kReclassifyParams[] = {{"conflict_id", conv::str}, {"new_type", conv::str}};

nb::object reclassify_conflict(PyVexlorDB& self, ArgsOf<kReclassifyParams> a) {
  const std::string& conflict_id = a.str<"conflict_id">();
  const std::string& new_type = a.str<"new_type">();
  VexlorDB& engine = self.engine();
  const conflicts::ReclassifyResult result =
      engine_call([&] { return conflicts::reclassify_conflict(engine, conflict_id, new_type); });
  return reclassify_result_to_dict(result);
}

nb::object substitution_categories(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const std::vector<conflicts::SubstitutionCategory> categories =
      engine_call([&] { return conflicts::substitution_categories(engine); });
  nb::list out;
  for (const conflicts::SubstitutionCategory& c : categories) {
    out.append(substitution_category_to_dict(c));
  }
  return out;
}

// Shared by substitution_members and reset_category_to_seed, so a change here alters the signature
// of both.
constexpr Param kCategoryNameParams[] = {{"category_name", conv::str}};

nb::object substitution_members(PyVexlorDB& self, ArgsOf<kCategoryNameParams> a) {
  const std::string& name = a.str<"category_name">();
  VexlorDB& engine = self.engine();
  const std::vector<conflicts::SubstitutionMember> members =
      engine_call([&] { return conflicts::substitution_members(engine, name); });
  nb::list out;
  for (const conflicts::SubstitutionMember& m : members) out.append(substitution_member_to_dict(m));
  return out;
}

// Order sets the positional call: learn_category_members("colour", [("red", 0.9)]) leaves source
// at "llm_suggested".
constexpr Param kLearnMembersParams[] = {{"category_name", conv::str},
                                         {"members", kSubmittedMembers},
                                         {"source", conv::str, "llm_suggested"}};

nb::object learn_category_members(PyVexlorDB& self, ArgsOf<kLearnMembersParams> a) {
  const std::string& name = a.str<"category_name">();
  std::vector<conflicts::SubmittedMember> members;
  // Unpacks the JSON pairs into the engine's own type before the call. Order and duplicates are
  // kept, and an empty sequence still reaches the engine, with no members.
  for (const nlohmann::json& pair : a.get<nlohmann::json, "members">()) {
    members.push_back({pair[0].get<std::string>(), pair[1].get<double>()});
  }
  const std::string& source = a.str<"source">();
  VexlorDB& engine = self.engine();
  // The integer is whatever the engine returns, wrapped once the call is over.
  return nb::int_(engine_call(
      [&] { return conflicts::learn_category_members(engine, name, members, source); }));
}

nb::object reset_category_to_seed(PyVexlorDB& self, ArgsOf<kCategoryNameParams> a) {
  const std::string& name = a.str<"category_name">();
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return conflicts::reset_category_to_seed(engine, name); }));
}

// The docstring of each member is its text signature alone; the stub
// describes them.
const Registration kConflictMembers(
    "VexlorDB",
    {
        method<get_conflicts>({.name = "get_conflicts"}),
        method<get_conflict>({.name = "get_conflict"}),
        method<resolve_conflict>({.name = "resolve_conflict"}),
        method<dismiss_conflict>({.name = "dismiss_conflict"}),
        method<scan_conflicts>({.name = "scan_conflicts"}),
        method<reclassify_conflict>({.name = "reclassify_conflict"}),
        method<substitution_categories>({.name = "substitution_categories"}),
        method<substitution_members>({.name = "substitution_members"}),
        method<learn_category_members>({.name = "learn_category_members"}),
        method<reset_category_to_seed>({.name = "reset_category_to_seed"}),
    });

}  // namespace

}  // namespace vexlordb::py
