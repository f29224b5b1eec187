// The cognition members of the Python class VexlorDB: the think cycle
// (think), moving stored
// triggers through their delivery states (deliver_trigger,
// acknowledge_trigger, act_on_trigger, dismiss_trigger), reading the
// trigger log (get_pending_triggers, get_trigger_history), the mined
// patterns (get_patterns) and the personality traits (get_personality,
// derive_personality, set_personality_trait). The host decides when
// triggers reach its agent; the engine only records the moves. Every engine
// call runs with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cognition/patterns.h"
#include "cognition/personality.h"
#include "cognition/think.h"
#include "cognition/trigger_delivery.h"
#include "cognition/trigger_log.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// A ThinkConfig field read from the config dict: the key's own entry (no
// __getitem__ or __missing__ of a dict subclass runs), converted like an
// argument of its type. A missing key, or a lookup that itself raises,
// keeps the default. A value that does not convert raises the converter's
// error with "config['<key>']: " in front (TypeError, OverflowError and
// ValueError; any other exception passes unchanged); a NaN threshold
// raises the invalid-scalar error naming the key.
template <class T>
void read_think_key(PyObject* config, const char* key, void (*convert)(PyObject*, Value&),
                    T& field) {
  PyObject* found = PyDict_GetItemString(config, key);  // borrowed; never raises
  if (found == nullptr) return;
  // Held while converting: __index__ or __float__ may change the dict.
  const nb::object value = nb::borrow(found);
  Value converted;
  try {
    convert(value.ptr(), converted);
  } catch (nb::python_error& e) {
    PyObject* type = e.type().ptr();
    if (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_ValueError) throw;
    raise(type, str_cat("config['", key, "']: ", display_text(e.value().ptr())));
  } catch (const NanRefused&) {
    raise_engine_error(VexlorDbError::NanBound("think", str_cat("config['", key, "']")));
  }
  field = std::get<T>(converted);
}

// The keys a config dict may have, each a field of ThinkConfig that
// think_config() reads.
constexpr std::string_view kThinkKeys[] = {
    "importance_threshold",  "decay_threshold",     "max_triggers",
    "run_consolidation",     "run_conflict_scan",   "run_pattern_mining",
    "min_active_memories",   "run_personality",     "consolidation_limit",
    "consolidation_time_window_days", "consolidation_sim_threshold",
    "extract_attribute_claims",
};

// A key that is none of kThinkKeys (a misspelt one included) is refused
// before any is read: the cycle would otherwise run with that setting's
// default.
cognition::ThinkConfig think_config(const std::optional<nb::object>& config) {
  cognition::ThinkConfig c;
  if (!config) return c;
  PyObject* d = config->ptr();
  check_keys(d, "think() config", kThinkKeys, "a config takes only the keys of think()'s settings");
  read_think_key(d, "importance_threshold", conv::bound_value, c.importance_threshold);
  read_think_key(d, "decay_threshold", conv::bound_value, c.decay_threshold);
  read_think_key(d, "max_triggers", conv::u64_value, c.max_triggers);
  read_think_key(d, "run_consolidation", conv::bool_value, c.run_consolidation);
  read_think_key(d, "run_conflict_scan", conv::bool_value, c.run_conflict_scan);
  read_think_key(d, "run_pattern_mining", conv::bool_value, c.run_pattern_mining);
  read_think_key(d, "min_active_memories", conv::minimum_count_value, c.min_active_memories);
  read_think_key(d, "run_personality", conv::bool_value, c.run_personality);
  read_think_key(d, "consolidation_limit", conv::u64_value, c.consolidation_limit);
  read_think_key(d, "consolidation_time_window_days", conv::bound_value,
                 c.consolidation_time_window_days);
  read_think_key(d, "consolidation_sim_threshold", conv::bound_value,
                 c.consolidation_sim_threshold);
  read_think_key(d, "extract_attribute_claims", conv::bool_value, c.extract_attribute_claims);
  return c;
}

constexpr Param kThinkParams[] = {{"config", conv::opt_dict, kNone}};

nb::object think(PyVexlorDB& self, ArgsOf<kThinkParams> a) {
  const cognition::ThinkConfig config = think_config(a.opt<nb::object, "config">());
  VexlorDB& engine = self.engine();
  return think_result_to_dict(engine_call([&] { return cognition::think(engine, config); }));
}

constexpr Param kTriggerIdParams[] = {{"trigger_id", conv::str}};

// One delivery move: True when the trigger moved.
template <bool (*Move)(VexlorDB&, std::string_view)>
nb::object move_trigger(PyVexlorDB& self, ArgsOf<kTriggerIdParams> a) {
  const std::string& trigger_id = a.str<"trigger_id">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return Move(engine, trigger_id); }));
}

nb::object stored_triggers_to_list(const std::vector<cognition::PersistedTrigger>& list) {
  nb::list out;
  for (const cognition::PersistedTrigger& t : list) out.append(persisted_trigger_to_dict(t));
  return out;
}

constexpr Param kPendingParams[] = {{"limit", conv::u64, 10}};

nb::object get_pending_triggers(PyVexlorDB& self, ArgsOf<kPendingParams> a) {
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  return stored_triggers_to_list(
      engine_call([&] { return cognition::get_pending_triggers(engine, limit); }));
}

constexpr Param kTriggerHistoryParams[] = {{"trigger_type", conv::opt_str, kNone},
                                    {"limit", conv::u64, 50}};

nb::object get_trigger_history(PyVexlorDB& self, ArgsOf<kTriggerHistoryParams> a) {
  const std::optional<std::string> type = a.opt_str<"trigger_type">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  return stored_triggers_to_list(
      engine_call([&] { return cognition::get_trigger_history(engine, type, limit); }));
}

constexpr Param kGetPatternsParams[] = {{"pattern_type", conv::opt_str, kNone},
                                        {"status", conv::opt_str, kNone},
                                        {"limit", conv::u64, 50}};

nb::object get_patterns(PyVexlorDB& self, ArgsOf<kGetPatternsParams> a) {
  const std::optional<std::string> pattern_type = a.opt_str<"pattern_type">();
  const std::optional<std::string> status = a.opt_str<"status">();
  const uint64_t limit = a.u64<"limit">();
  VexlorDB& engine = self.engine();
  const std::vector<cognition::Pattern> patterns = engine_call(
      [&] { return cognition::get_patterns(engine, pattern_type, status, limit); });
  nb::list out;
  for (const cognition::Pattern& p : patterns) out.append(pattern_to_dict(p));
  return out;
}

nb::object get_personality(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return personality_profile_to_dict(
      engine_call([&] { return cognition::get_personality(engine); }));
}

nb::object derive_personality(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return personality_profile_to_dict(
      engine_call([&] { return cognition::derive_personality(engine); }));
}

constexpr Param kSetTraitParams[] = {{"name", conv::str}, {"score", conv::f64}};

nb::object set_personality_trait(PyVexlorDB& self, ArgsOf<kSetTraitParams> a) {
  const std::string& name = a.str<"name">();
  const double score = a.f64<"score">();
  VexlorDB& engine = self.engine();
  return nb::bool_(
      engine_call([&] { return cognition::set_personality_trait(engine, name, score); }));
}

// In the group's order.
const Registration kCognitionMembers(
    "VexlorDB",
    {
        method<think>({.name = "think"}),
        method<move_trigger<cognition::deliver_trigger>>({.name = "deliver_trigger"}),
        method<move_trigger<cognition::acknowledge_trigger>>({.name = "acknowledge_trigger"}),
        method<move_trigger<cognition::act_on_trigger>>({.name = "act_on_trigger"}),
        method<move_trigger<cognition::dismiss_trigger>>({.name = "dismiss_trigger"}),
        method<get_pending_triggers>({.name = "get_pending_triggers"}),
        method<get_trigger_history>({.name = "get_trigger_history"}),
        method<get_patterns>({.name = "get_patterns"}),
        method<get_personality>({.name = "get_personality"}),
        method<derive_personality>({.name = "derive_personality"}),
        method<set_personality_trait>({.name = "set_personality_trait"}),
    });

}  // namespace

}  // namespace vexlordb::py
