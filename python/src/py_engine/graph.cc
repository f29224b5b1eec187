// The VexlorDB members of the knowledge graph: relate, get_edges,
// search_entities, link_memory_entity and backfill_memory_entities. The
// entity summaries (entity_profile, relationship_depth) live with the
// session members (sessions.cc).
#include <optional>
#include <string>
#include <vector>

#include "claims/graph_reads.h"
#include "claims/memory_links.h"
#include "claims/relate.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// Gives Python its knowledge-graph operations by wrapping functions of the claims module. Each
// function reads its arguments by name from the parameter table declared just above it, where it
// has one, and runs the claims function inside engine_call. The result becomes a Python object
// only after that call has returned. Nothing is kept between calls, as the graph itself is reached
// through self.engine(). The Registration at the end ties the functions to the class by name.
constexpr Param kRelateParams[] = {{"src", conv::str},
                                   {"dst", conv::str},
                                   {"rel_type", conv::str, "related_to"},
                                   {"weight", conv::f64, 1.0}};

// A call with just src and dst relates them as "related_to" with weight 1.0, the defaults in the
// table; the string that claims::relate returns goes back to the caller.
nb::object relate(PyVexlorDB& self, ArgsOf<kRelateParams> a) {
  const std::string& src = a.str<"src">();
  const std::string& dst = a.str<"dst">();
  const std::string& rel_type = a.str<"rel_type">();
  const double weight = a.f64<"weight">();
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return claims::relate(engine, src, dst, rel_type, weight); }));
}

constexpr Param kGetEdgesParams[] = {{"entity", conv::str}};

nb::object get_edges(PyVexlorDB& self, ArgsOf<kGetEdgesParams> a) {
  const std::string& entity = a.str<"entity">();
  VexlorDB& engine = self.engine();
  const std::vector<claims::Edge> edges =
      engine_call([&] { return claims::get_edges(engine, entity); });
  // The engine's order of edges is kept, and no edges gives an empty list, not None.
  nb::list out;
  for (const claims::Edge& e : edges) out.append(edge_to_dict(e));
  return out;
}

// pattern and entity_type reach the engine as empty optionals when they are None, so a filter that
// was not given stays distinct from an empty string.
constexpr Param kSearchEntitiesParams[] = {{"pattern", conv::opt_str, kNone},
                                           {"entity_type", conv::opt_str, kNone},
                                           {"limit", conv::u64, 20}};

nb::object search_entities(PyVexlorDB& self, ArgsOf<kSearchEntitiesParams> a) {
  const std::optional<std::string> pattern = a.opt_str<"pattern">();
  const std::optional<std::string> entity_type = a.opt_str<"entity_type">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  const std::vector<claims::Entity> entities =
      engine_call([&] { return claims::search_entities(engine, pattern, entity_type, limit); });
  nb::list out;
  for (const claims::Entity& e : entities) out.append(entity_to_dict(e));
  return out;
}

constexpr Param kLinkMemoryEntityParams[] = {{"memory_rid", conv::str},
                                             {"entity_name", conv::str}};

nb::object link_memory_entity(PyVexlorDB& self, ArgsOf<kLinkMemoryEntityParams> a) {
  const std::string& memory_rid = a.str<"memory_rid">();
  const std::string& entity_name = a.str<"entity_name">();
  VexlorDB& engine = self.engine();
  engine_call([&] { claims::link_memory_entity(engine, memory_rid, entity_name); });
  return nb::none();
}

nb::object backfill_memory_entities(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return claims::backfill_memory_entities(engine); }));
}

// The .name text is the name registered for Python, so renaming a C++ function leaves the
// interface alone as long as this text stays.
const Registration kGraphMembers(
    "VexlorDB",
    {
        method<relate>({.name = "relate"}),
        method<get_edges>({.name = "get_edges"}),
        method<search_entities>({.name = "search_entities"}),
        method<link_memory_entity>({.name = "link_memory_entity"}),
        method<backfill_memory_entities>({.name = "backfill_memory_entities"}),
    });

}  // namespace

}  // namespace vexlordb::py
