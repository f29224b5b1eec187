// The temporal listings and procedural memory of the Python class VexlorDB:
// stale and upcoming (time-based listings of whole memories), and
// record_procedural, surface_procedural, reinforce_procedural,
// procedural_stats and skill_outcome_count. The session members of the
// same group are in sessions.cc.
//
// record_procedural is the only member here that may embed a text: without
// a vector it embeds the text after the closed check (the engine's
// embedder, else the host's), with the interpreter lock held for a host
// embedder. Every engine call runs with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memories/memory.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"
#include "recall/recall_types.h"
#include "sessions/procedural.h"
#include "sessions/temporal.h"

namespace vexlordb::py {

namespace {

// A call with no arguments asks for 30 days and at most 50 memories. An omitted namespace reaches
// the engine as an empty optional, not as the name "default" that record_procedural falls back to.
constexpr Param kStaleParams[] = {{"days", conv::bound, 30.0},
                                  {"limit", conv::u64, 50},
                                  {"namespace", conv::opt_str, kNone}};

// The arguments are read into C++ locals first, so the engine call, which runs without the
// interpreter lock, touches no Python object. The Python list is built only after engine_call()
// has returned.
nb::object stale(PyVexlorDB& self, ArgsOf<kStaleParams> a) {
  const double days = a.f64<"days">();
  const uint64_t limit = a.u64<"limit">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  // engine() dereferences `inner` without a null check. That holds here because the method is
  // registered without `needs_open = false`, so a closed object is refused before this body runs.
  VexlorDB& engine = self.engine();
  return memories_to_list(engine_call([&] { return sessions::stale(engine, days, limit, ns); }));
}

constexpr Param kUpcomingParams[] = {{"days", conv::bound, 7.0},
                                     {"limit", conv::u64, 50},
                                     {"namespace", conv::opt_str, kNone}};

// Works as stale() does, with the same three arguments, but its default window is 7 days instead
// of 30.
nb::object upcoming(PyVexlorDB& self, ArgsOf<kUpcomingParams> a) {
  const double days = a.f64<"days">();
  const uint64_t limit = a.u64<"limit">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  return memories_to_list(
      engine_call([&] { return sessions::upcoming(engine, days, limit, ns); }));
}

// query_embedding has no default, so the caller must bring a vector. query_text only travels along
// to the engine; it is never embedded here as a substitute.
constexpr Param kSurfaceParams[] = {{"query_embedding", conv::vector},
                                    {"query_text", conv::opt_str, kNone},
                                    {"domain", conv::opt_str, kNone},
                                    {"top_k", conv::u64, 5},
                                    {"namespace", conv::opt_str, kNone}};

nb::object surface_procedural(PyVexlorDB& self, ArgsOf<kSurfaceParams> a) {
  // A local of its own, because the engine call below moves it away. The lambda can therefore run
  // only once with the vector intact.
  std::vector<float> query = a.get<std::vector<float>, "query_embedding">();
  const std::optional<std::string> query_text = a.opt_str<"query_text">();
  const std::optional<std::string> domain = a.opt_str<"domain">();
  const uint64_t top_k = a.u64<"top_k">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  return recall_results_to_list(engine_call([&] {
    return sessions::surface_procedural(engine, std::move(query), query_text, domain,
                                        static_cast<size_t>(top_k), ns);
  }));
}

// Only the text is required. A call with nothing else records it in domain "general" and namespace
// "default" with effectiveness 0.5.
constexpr Param kRecordProceduralParams[] = {{"text", conv::str},
                                             {"embedding", conv::opt_vector, kNone},
                                             {"domain", conv::str, "general"},
                                             {"task_context", conv::str, ""},
                                             {"effectiveness", conv::f64, 0.5},
                                             {"namespace", conv::str, "default"}};

nb::object record_procedural(PyVexlorDB& self, ArgsOf<kRecordProceduralParams> a) {
  // The strings bound here stay valid through the engine call, since `a` is this function's own
  // parameter and outlives it.
  const std::string& text = a.str<"text">();
  std::optional<std::vector<float>> embedding = a.opt<std::vector<float>, "embedding">();
  const std::string& domain = a.str<"domain">();
  const std::string& task_context = a.str<"task_context">();
  const double effectiveness = a.f64<"effectiveness">();
  const std::string& ns = a.str<"namespace">();
  VexlorDB& engine = self.engine();
  // This must stay outside the lambda below: embed_text() may call the host's encode(), which
  // needs the interpreter lock. If embedding raises, nothing has been recorded yet. A given vector
  // skips the embedder altogether.
  std::vector<float> vector = embedding ? std::move(*embedding) : embed_text(self, text);
  return py_str(engine_call([&] {
    // The order differs from the Python signature: effectiveness comes before domain. The domain,
    // the task context and the namespace are all strings, so swapping them would still compile.
    return sessions::record_procedural(engine, text, std::move(vector), effectiveness, domain,
                                       task_context, ns);
  }));
}

constexpr Param kReinforceParams[] = {{"rid", conv::str}, {"outcome", conv::f64}};

// Both arguments are required and go to the engine unchanged; its answer comes back as a Python
// bool.
nb::object reinforce_procedural(PyVexlorDB& self, ArgsOf<kReinforceParams> a) {
  const std::string& rid = a.str<"rid">();
  const double outcome = a.f64<"outcome">();
  VexlorDB& engine = self.engine();
  return nb::bool_(
      engine_call([&] { return sessions::reinforce_procedural(engine, rid, outcome); }));
}

constexpr Param kProceduralStatsParams[] = {{"namespace", conv::opt_str, kNone}};

nb::object procedural_stats(PyVexlorDB& self, ArgsOf<kProceduralStatsParams> a) {
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  // The rows are held as plain C++ values, so the lock-free work is over before the loop below
  // starts creating Python dicts. With no rows the caller gets an empty list, not None.
  const std::vector<sessions::ProceduralStat> stats =
      engine_call([&] { return sessions::procedural_stats(engine, ns); });
  nb::list out;
  for (const sessions::ProceduralStat& s : stats) out.append(procedural_stat_to_dict(s));
  return out;
}

// Takes no namespace, unlike procedural_stats(), so the count cannot be narrowed by the caller.
nb::object skill_outcome_count(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return sessions::skill_outcome_count(engine); }));
}

// A method reaches Python only if it is listed here. The key must match the one
// add_vexlordb_class() collects members under. None of these entries clears needs_open, which is
// what lets every body above call engine() directly.
const Registration kProceduralMembers(
    "VexlorDB",
    {
        method<stale>({.name = "stale"}),
        method<upcoming>({.name = "upcoming"}),
        method<surface_procedural>({.name = "surface_procedural"}),
        method<record_procedural>({.name = "record_procedural"}),
        method<reinforce_procedural>({.name = "reinforce_procedural"}),
        method<procedural_stats>({.name = "procedural_stats"}),
        method<skill_outcome_count>({.name = "skill_outcome_count"}),
    });

}  // namespace

}  // namespace vexlordb::py
