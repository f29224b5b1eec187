// The VexlorDB members of the cognition group that read and shape what the
// cognition layer keeps: get_patterns (the mined patterns), get_personality,
// derive_personality and set_personality_trait (the personality traits).
// Every engine call runs with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cognition/patterns.h"
#include "cognition/personality.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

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

// In the group's order; the docstring of each member is its text signature
// alone, the stub describes them.
const Registration kCognitionMembers(
    "VexlorDB",
    {
        method<get_patterns>({.name = "get_patterns"}),
        method<get_personality>({.name = "get_personality"}),
        method<derive_personality>({.name = "derive_personality"}),
        method<set_personality_trait>({.name = "set_personality_trait"}),
    });

}  // namespace

}  // namespace vexlordb::py
