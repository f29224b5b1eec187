// The session and temporal members of the Python class VexlorDB: agent
// sessions (session_start, session_end, active_session, session_history,
// session_abandon_stale) and the two entity summaries (entity_profile,
// relationship_depth). The temporal listings (stale, upcoming) and the
// procedural-memory members belong to the same group and live in another
// file of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claims/graph_reads.h"
#include "sessions/sessions.h"
#include "py_engine/py_vexlordb.h"
#include "py_engine/record_args.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// metadata must be a dict (or None) when given: the converter refuses
// anything else with a TypeError naming it, before the closed check.
constexpr Param kSessionStartParams[] = {{"namespace", conv::str, "default"},
                                         {"client_id", conv::str, "default"},
                                         {"metadata", conv::opt_dict, kNone}};

nb::object session_start(PyVexlorDB& self, ArgsOf<kSessionStartParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::string& client_id = a.str<"client_id">();
  const nb::handle metadata_obj = a.object<"metadata">();
  VexlorDB& engine = self.engine();
  // Converted after the closed check; a dict that cannot become JSON (a key
  // that is not a str) raises here and starts nothing.
  const nlohmann::json metadata = metadata_of(metadata_obj);
  return py_str(
      engine_call([&] { return sessions::session_start(engine, ns, client_id, metadata); }));
}

constexpr Param kSessionEndParams[] = {{"session_id", conv::str},
                                       {"summary", conv::opt_str, kNone}};

nb::object session_end(PyVexlorDB& self, ArgsOf<kSessionEndParams> a) {
  const std::string& session_id = a.str<"session_id">();
  const std::optional<std::string> summary = a.opt_str<"summary">();
  VexlorDB& engine = self.engine();
  const sessions::SessionSummary result =
      engine_call([&] { return sessions::session_end(engine, session_id, summary); });
  return session_summary_to_dict(result);
}

constexpr Param kActiveSessionParams[] = {{"namespace", conv::str, "default"},
                                          {"client_id", conv::str, "default"}};

nb::object active_session(PyVexlorDB& self, ArgsOf<kActiveSessionParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::string& client_id = a.str<"client_id">();
  VexlorDB& engine = self.engine();
  const std::optional<sessions::Session> session =
      engine_call([&] { return sessions::active_session(engine, ns, client_id); });
  return session ? session_to_dict(*session) : nb::none();
}

constexpr Param kSessionHistoryParams[] = {{"namespace", conv::str, "default"},
                                           {"client_id", conv::str, "default"},
                                           {"limit", conv::u64, 10}};

nb::object session_history(PyVexlorDB& self, ArgsOf<kSessionHistoryParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::string& client_id = a.str<"client_id">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  const std::vector<sessions::Session> history =
      engine_call([&] { return sessions::session_history(engine, ns, client_id, limit); });
  nb::list out;
  for (const sessions::Session& s : history) out.append(session_to_dict(s));
  return out;
}

constexpr Param kAbandonStaleParams[] = {{"max_age_hours", conv::bound, 24.0}};

nb::object session_abandon_stale(PyVexlorDB& self, ArgsOf<kAbandonStaleParams> a) {
  const double max_age_hours = a.f64<"max_age_hours">();
  VexlorDB& engine = self.engine();
  return nb::int_(
      engine_call([&] { return sessions::session_abandon_stale(engine, max_age_hours); }));
}

// The temporal listings (stale, upcoming) and the procedural methods come
// from another file of this group.

constexpr Param kEntityProfileParams[] = {{"entity", conv::str},
                                          {"days", conv::bound, 90.0},
                                          {"namespace", conv::opt_str, kNone}};

nb::object entity_profile(PyVexlorDB& self, ArgsOf<kEntityProfileParams> a) {
  const std::string& entity = a.str<"entity">();
  const double days = a.f64<"days">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  const claims::EntityProfile profile =
      engine_call([&] { return claims::entity_profile(engine, entity, days, ns); });
  return entity_profile_to_dict(profile);
}

constexpr Param kRelationshipDepthParams[] = {{"entity", conv::str},
                                              {"namespace", conv::opt_str, kNone}};

nb::object relationship_depth(PyVexlorDB& self, ArgsOf<kRelationshipDepthParams> a) {
  const std::string& entity = a.str<"entity">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  const claims::RelationshipDepth depth =
      engine_call([&] { return claims::relationship_depth(engine, entity, ns); });
  return relationship_depth_to_dict(depth);
}

const Registration kSessionMembers(
    "VexlorDB",
    {
        method<session_start>({.name = "session_start"}),
        method<session_end>({.name = "session_end"}),
        method<active_session>({.name = "active_session"}),
        method<session_history>({.name = "session_history"}),
        method<session_abandon_stale>({.name = "session_abandon_stale"}),
        method<entity_profile>({.name = "entity_profile"}),
        method<relationship_depth>({.name = "relationship_depth"}),
    });

}  // namespace

}  // namespace vexlordb::py
