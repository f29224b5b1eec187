// The trigger-check functions of the module and the read-only class
// Trigger: check_all_triggers, check_decay_triggers and
// check_consolidation_triggers run detectors on a database on demand and
// hand back what they raise, storing nothing and applying no cooldown (the
// think cycle is what stores triggers).
//
// A Trigger owns a copy of one raised trigger and nothing of the engine, so
// it stays readable after its database is closed. Only these functions make
// them: the class has no constructor, and its attributes are read-only,
// each read returning a new object.
//
// The functions raise every engine error as RuntimeError with the error's
// text, not through the exception mapping of the VexlorDB methods.
#include <cstdint>
#include <utility>
#include <vector>

#include "cognition/trigger_detectors.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// The Python face of one raised trigger.
struct PyTrigger {
  explicit PyTrigger(cognition::Trigger t) : trigger(std::move(t)) {}
  cognition::Trigger trigger;
};

nb::object trigger_type(PyTrigger& self) { return py_str(self.trigger.trigger_type); }
nb::object reason(PyTrigger& self) { return py_str(self.trigger.reason); }
nb::object urgency(PyTrigger& self) { return nb::float_(self.trigger.urgency); }
nb::object source_rids(PyTrigger& self) { return py_str_list(self.trigger.source_rids); }
nb::object suggested_action(PyTrigger& self) { return py_str(self.trigger.suggested_action); }
nb::object context(PyTrigger& self) { return json_to_py(self.trigger.context); }

const Registration kTriggerMembers(
    "Trigger",
    {
        property<trigger_type>({.name = "trigger_type"}),
        property<reason>({.name = "reason"}),
        property<urgency>({.name = "urgency"}),
        property<source_rids>({.name = "source_rids"}),
        property<suggested_action>({.name = "suggested_action"}),
        property<context>({.name = "context"}),
    });

// Runs `detect` on the engine of the `db` argument (shared-borrowed and
// checked open, as a method of it would be) and returns its triggers as
// Trigger objects, in order.
template <class Detect>
nb::object run_detector(const nb::object& db_arg, Detect&& detect) {
  PyVexlorDB& db = *nb::inst_ptr<PyVexlorDB>(db_arg);
  detail::CallGuard<PyVexlorDB> hold(db, Decl{});
  VexlorDB& engine = db.engine();
  std::vector<cognition::Trigger> found;
  try {
    found = engine_call([&] { return detect(engine); });
  } catch (const VexlorDbError& e) {
    raise(PyExc_RuntimeError, e.message());
  }
  nb::list out;
  for (cognition::Trigger& t : found) out.append(new_instance<PyTrigger>(std::move(t)));
  return out;
}

constexpr Param kCheckParams[] = {
    {"db", conv::database},
    {"importance_threshold", conv::bound, cognition::kDefaultImportanceThreshold},
    {"decay_threshold", conv::bound, cognition::kDefaultDecayThreshold},
    {"max_triggers", conv::u64, static_cast<int64_t>(cognition::kDefaultCheckMaxTriggers)}};

nb::object check_decay_triggers(ArgsOf<kCheckParams> a) {
  const double importance = a.f64<"importance_threshold">();
  const double decay = a.f64<"decay_threshold">();
  const uint64_t max_triggers = a.u64<"max_triggers">();
  return run_detector(a.object<"db">(), [&](VexlorDB& engine) {
    return cognition::check_decay_triggers(engine, max_triggers, importance, decay);
  });
}

constexpr Param kConsolidationParams[] = {
    {"db", conv::database},
    {"min_active_memories", conv::minimum_count, cognition::kDefaultMinActiveMemories}};

nb::object check_consolidation_triggers(ArgsOf<kConsolidationParams> a) {
  const int64_t min_active = a.i64<"min_active_memories">();
  return run_detector(a.object<"db">(), [&](VexlorDB& engine) {
    return cognition::check_consolidation_triggers(engine, min_active);
  });
}

nb::object check_all_triggers(ArgsOf<kCheckParams> a) {
  const double importance = a.f64<"importance_threshold">();
  const double decay = a.f64<"decay_threshold">();
  const uint64_t max_triggers = a.u64<"max_triggers">();
  return run_detector(a.object<"db">(), [&](VexlorDB& engine) {
    return cognition::check_all_triggers(engine, max_triggers, importance, decay);
  });
}

const Registration kTriggerFunctions(
    "triggers",
    {
        function<check_decay_triggers>({.name = "check_decay_triggers"}),
        function<check_consolidation_triggers>({.name = "check_consolidation_triggers"}),
        function<check_all_triggers>({.name = "check_all_triggers"}),
    });

}  // namespace

void add_trigger_api(nb::module_& m) {
  define_class<PyTrigger>(m, "Trigger", "Trigger");
  add_functions(m, "triggers");
}

}  // namespace vexlordb::py
