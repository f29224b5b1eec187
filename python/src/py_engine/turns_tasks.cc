// The working-state members of the Python class VexlorDB: the per-namespace
// conversation buffer (record_turn, recent_turns, clear_turns) and the
// per-namespace task list (task_add, task_update, task_list, task_get,
// task_delete). Texts are sealed at rest by the engine on an encrypted
// database; these members see only clear text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/tasks.h"
#include "sessions/turns.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// Each member here pairs a parameter table with a thin body. The binding layer matches the Python
// arguments to the table, the body reads them by name, runs one sessions function inside
// engine_call, and turns the C++ result into a Python object. The bodies keep no state of their
// own and catch nothing, so an engine error travels on to the call trampoline, which raises it in
// Python. The registration at the end makes the members known to the class.
constexpr Param kRecordTurnParams[] = {{"namespace", conv::str},
                                       {"role", conv::str},
                                       {"content", conv::str},
                                       {"max_turns", conv::u64, 10}};

// The lambda handles only C++ values; the Python integer is built from its result after
// engine_call has returned. Keep that split when changing any member here.
nb::object record_turn(PyVexlorDB& self, ArgsOf<kRecordTurnParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::string& role = a.str<"role">();
  const std::string& content = a.str<"content">();
  const uint64_t max_turns = a.u64<"max_turns">();
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call(
      [&] { return sessions::record_turn(engine, ns, role, content, max_turns); }));
}

constexpr Param kRecentTurnsParams[] = {{"namespace", conv::str}, {"limit", conv::u64, 10}};

nb::object recent_turns(PyVexlorDB& self, ArgsOf<kRecentTurnsParams> a) {
  const std::string& ns = a.str<"namespace">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  // The rows are held in a C++ vector first, so no Python object is created during the engine
  // work.
  const std::vector<sessions::Turn> turns =
      engine_call([&] { return sessions::recent_turns(engine, ns, limit); });
  // The list keeps the engine's order, and an empty result gives an empty list, not None.
  nb::list out;
  for (const sessions::Turn& t : turns) out.append(turn_to_dict(t));
  return out;
}

constexpr Param kNamespaceParams[] = {{"namespace", conv::str}};

nb::object clear_turns(PyVexlorDB& self, ArgsOf<kNamespaceParams> a) {
  const std::string& ns = a.str<"namespace">();
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return sessions::clear_turns(engine, ns); }));
}

// Array order is the positional order. For example, task_add("ns", "write docs") fills the first
// two entries, takes "medium" for priority and leaves parent_id without a value.
constexpr Param kTaskAddParams[] = {{"namespace", conv::str},
                                    {"title", conv::str},
                                    {"priority", conv::str, "medium"},
                                    {"parent_id", conv::opt_str, kNone}};

nb::object task_add(PyVexlorDB& self, ArgsOf<kTaskAddParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::string& title = a.str<"title">();
  const std::string& priority = a.str<"priority">();
  const std::optional<std::string> parent_id = a.opt_str<"parent_id">();
  VexlorDB& engine = self.engine();
  return py_str(
      engine_call([&] { return sessions::task_add(engine, ns, title, priority, parent_id); }));
}

constexpr Param kTaskUpdateParams[] = {{"id", conv::str},
                                       {"status", conv::opt_str, kNone},
                                       {"priority", conv::opt_str, kNone}};

// An omitted status or priority arrives as an empty optional, distinct from an empty string.
// Calling with the id alone still reaches the engine, with both empty.
nb::object task_update(PyVexlorDB& self, ArgsOf<kTaskUpdateParams> a) {
  const std::string& id = a.str<"id">();
  const std::optional<std::string> status = a.opt_str<"status">();
  const std::optional<std::string> priority = a.opt_str<"priority">();
  VexlorDB& engine = self.engine();
  return nb::bool_(
      engine_call([&] { return sessions::task_update(engine, id, status, priority); }));
}

constexpr Param kTaskListParams[] = {{"namespace", conv::str}, {"status", conv::opt_str, kNone}};

nb::object task_list(PyVexlorDB& self, ArgsOf<kTaskListParams> a) {
  const std::string& ns = a.str<"namespace">();
  const std::optional<std::string> status = a.opt_str<"status">();
  VexlorDB& engine = self.engine();
  const std::vector<sessions::Task> tasks =
      engine_call([&] { return sessions::task_list(engine, ns, status); });
  nb::list out;
  for (const sessions::Task& t : tasks) out.append(task_to_dict(t));
  return out;
}

// Shared by task_get and task_delete, so a change here alters both signatures.
constexpr Param kIdParams[] = {{"id", conv::str}};

nb::object task_get(PyVexlorDB& self, ArgsOf<kIdParams> a) {
  const std::string& id = a.str<"id">();
  VexlorDB& engine = self.engine();
  const std::optional<sessions::Task> task =
      engine_call([&] { return sessions::task_get(engine, id); });
  // An empty optional becomes None; no exception is raised for it here.
  return task ? task_to_dict(*task) : nb::none();
}

nb::object task_delete(PyVexlorDB& self, ArgsOf<kIdParams> a) {
  const std::string& id = a.str<"id">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return sessions::task_delete(engine, id); }));
}

// Constructed during static initialization, before the class is built. The owner string must equal
// the key the class attaches with, or these members are skipped. A repeated name or a reused
// implementation is recorded and raised later as ImportError. A docstring added here is refused if
// the stub already has one for that member.
const Registration kTurnTaskMembers(
    "VexlorDB",
    {
        method<record_turn>({.name = "record_turn"}),
        method<recent_turns>({.name = "recent_turns"}),
        method<clear_turns>({.name = "clear_turns"}),
        method<task_add>({.name = "task_add"}),
        method<task_update>({.name = "task_update"}),
        method<task_list>({.name = "task_list"}),
        method<task_get>({.name = "task_get"}),
        method<task_delete>({.name = "task_delete"}),
    });

}  // namespace

}  // namespace vexlordb::py
