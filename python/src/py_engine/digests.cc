// The digest members of the Python class VexlorDB: what an agent reads when
// it starts or resumes work (session_digest, what_changed_since) and the
// end-of-session capture of a summary (draft_memories_from_summary).
//
// The two reports are handed over as compact JSON text, written by the
// engine's writer for each report; should the writer fail, the member
// returns "{}" instead of raising.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/changes_since.h"
#include "sessions/digest.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// The report's JSON text, or "{}" when it cannot be written.
template <class Report>
std::string json_text(const Report& report) {
  std::string out;
  try {
    report.serialize(out);
  } catch (const std::exception&) {
    return "{}";
  }
  return out;
}

constexpr Param kSessionDigestParams[] = {{"narrative_namespace", conv::opt_str, kNone},
                                          {"max_decisions", conv::u64, 8},
                                          {"max_conflicts", conv::u64, 5},
                                          {"max_triggers", conv::u64, 5},
                                          {"snippet_chars", conv::u64, 240},
                                          {"namespace", conv::opt_str, kNone},
                                          {"include_superseded", conv::boolean, false}};

nb::object session_digest(PyVexlorDB& self, ArgsOf<kSessionDigestParams> a) {
  sessions::SessionDigestConfig config;
  config.narrative_namespace = a.opt_str<"narrative_namespace">();
  config.max_decisions = a.u64<"max_decisions">();
  config.max_conflicts = a.u64<"max_conflicts">();
  config.max_triggers = a.u64<"max_triggers">();
  config.snippet_chars = a.u64<"snippet_chars">();
  config.namespace_ = a.opt_str<"namespace">();
  config.include_superseded = a.flag<"include_superseded">();
  VexlorDB& engine = self.engine();
  const std::string text =
      engine_call([&] { return json_text(sessions::session_digest(engine, config)); });
  return py_str(text);
}

constexpr Param kChangedSinceParams[] = {{"since", conv::bound},
                                         {"namespace", conv::opt_str, kNone},
                                         {"snippet_chars", conv::u64, 240}};

nb::object what_changed_since(PyVexlorDB& self, ArgsOf<kChangedSinceParams> a) {
  const double since = a.f64<"since">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  const uint64_t snippet_chars = a.u64<"snippet_chars">();
  VexlorDB& engine = self.engine();
  const std::string text = engine_call([&] {
    return json_text(sessions::what_changed_since(engine, since, ns, snippet_chars));
  });
  return py_str(text);
}

constexpr Param kDraftParams[] = {{"summary", conv::str},
                                  {"namespace", conv::str, "default"},
                                  {"domain", conv::str, "general"}};

nb::object draft_memories_from_summary(PyVexlorDB& self, ArgsOf<kDraftParams> a) {
  const std::string& summary = a.str<"summary">();
  const std::string& ns = a.str<"namespace">();
  const std::string& domain = a.str<"domain">();
  VexlorDB& engine = self.engine();
  const std::vector<std::string> rids = engine_call(
      [&] { return sessions::draft_memories_from_summary(engine, summary, ns, domain); });
  return py_str_list(rids);
}

const Registration kDigestMembers(
    "VexlorDB",
    {
        method<session_digest>({.name = "session_digest"}),
        method<what_changed_since>({.name = "what_changed_since"}),
        method<draft_memories_from_summary>({.name = "draft_memories_from_summary"}),
    });

}  // namespace

}  // namespace vexlordb::py
