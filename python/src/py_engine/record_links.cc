// The memory family's methods that record with links and turn supersedes
// declarations into links: record_with_links, record_with_links_partial and
// reify_supersedes_links.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memories/record_links.h"
#include "py_engine/py_vexlordb.h"
#include "py_engine/record_args.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// Binds three memory operations to Python, two of which take links along with the text. Both
// recording methods share one parameter table and one path: the arguments become a LinkedInput,
// with an embedding made when none was given, and only then does the engine run. One returns the
// engine's string alone, the other also a list of one dict per link result. The third method takes
// no arguments and hands back the engine's number.
constexpr Param kRecordWithLinksParams[] = {
    {"text", conv::str},
    {"links", kDictSequence},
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
};

// The value of `key` in a link dict (a plain lookup), or the ValueError
// naming the missing key.
std::string link_field(PyObject* dict, const char* key) {
  // A null result means either an absent key or a failed lookup, so the pending Python error has
  // to be checked before the key is reported as missing. The value is borrowed from the dict.
  PyObject* value = PyDict_GetItemWithError(dict, nb::str(key).ptr());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) raise_current();
    raise(PyExc_ValueError, str_cat("each link must have a '", key, "' key"));
  }
  return read_str(value);
}

// Must stay in step with the keys parse_links looks up: a new link field needs both an entry here
// and a link_field call.
constexpr std::string_view kLinkKeys[] = {"target_rid", "link_type"};

// The link dicts as links, in order; the first failure is raised. A key
// that is neither of kLinkKeys is refused, naming `method`.
std::vector<memories::RecordLink> parse_links(nb::handle links, std::string_view method) {
  std::vector<memories::RecordLink> out;
  // The unchecked list macros are sound only because kDictSequence has already replaced the
  // argument with a private list holding nothing but dicts.
  const Py_ssize_t n = PyList_GET_SIZE(links.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* dict = PyList_GET_ITEM(links.ptr(), i);
    // Runs before the lookups, so {"target_rid": "a", "type": "b"} as the second link is refused
    // for "type" under the name links[1], not for lacking link_type.
    check_keys(dict, str_cat(method, "() links[", i, "]"), kLinkKeys,
               "a link takes only these keys");
    std::string target = link_field(dict, "target_rid");
    const std::string type = link_field(dict, "link_type");
    out.push_back({std::move(target), LinkType::from_str_lenient(type)});
  }
  return out;
}

// The input of both link methods: the caller's vector or an embedded one,
// then the metadata, then the links.
struct LinkedInput {
  memories::RecordInput input;
  std::vector<memories::RecordLink> links;
};

LinkedInput linked_input(PyVexlorDB& self, const ArgsOf<kRecordWithLinksParams>& a,
                         std::string_view method) {
  LinkedInput out;
  out.input = input_of(a);
  // Both branches fill the embedding, and text is embedded only when the caller passed None. An
  // embedding failure is raised ahead of any bad metadata or link.
  if (std::optional<std::vector<float>> vector = a.opt<std::vector<float>, "embedding">()) {
    out.input.embedding = std::move(*vector);
  } else {
    out.input.embedding = embed_text(self, out.input.text);
  }
  out.input.metadata = metadata_of(a.object<"metadata">());
  out.links = parse_links(a.object<"links">(), method);
  return out;
}

nb::object record_with_links(PyVexlorDB& self, ArgsOf<kRecordWithLinksParams> a) {
  // Every Python object is turned into C++ values here, so the engine lambda below touches none.
  const LinkedInput in = linked_input(self, a, "record_with_links");
  VexlorDB& engine = self.engine();
  return py_str(
      engine_call([&] { return memories::record_with_links(engine, in.input, in.links); }));
}

const char* result_name(memories::LinkResult::Kind kind) {
  switch (kind) {
    case memories::LinkResult::Kind::kInserted: return "inserted";
    case memories::LinkResult::Kind::kAlreadyExists: return "already_exists";
    case memories::LinkResult::Kind::kFailed: return "failed";
  }
  // Reached only by a value outside the three enumerators; leaving out a default lets compilers
  // warn when a new kind is not handled.
  return "failed";
}

nb::object record_with_links_partial(PyVexlorDB& self, ArgsOf<kRecordWithLinksParams> a) {
  const LinkedInput in = linked_input(self, a, "record_with_links_partial");
  VexlorDB& engine = self.engine();
  auto [rid, results] = engine_call(
      [&] { return memories::record_with_links_partial(engine, in.input, in.links); });
  nb::list out;
  for (const memories::LinkResult& r : results) {
    nb::dict d;
    d["result"] = py_str(result_name(r.kind));
    d["target_rid"] = py_str(r.target_rid);
    d["link_type"] = py_str(r.link_type);
    // The error key exists only for failed links: an inserted link gives three keys, a failed one
    // four.
    if (r.kind == memories::LinkResult::Kind::kFailed) d["error"] = py_str(r.error);
    out.append(d);
  }
  return nb::make_tuple(py_str(rid), out);
}

nb::object reify_supersedes_links(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return memories::reify_supersedes_links(engine); }));
}

const Registration kRecordLinkMembers(
    "VexlorDB",
    {
        method<record_with_links>({.name = "record_with_links"}),
        method<record_with_links_partial>({.name = "record_with_links_partial"}),
        method<reify_supersedes_links>({.name = "reify_supersedes_links"}),
    });

}  // namespace

}  // namespace vexlordb::py
