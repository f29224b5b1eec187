// The feedback and learning members of the Python class VexlorDB:
// recall_feedback, reject_recalled, run_learning, learned_weights and
// last_learning_report. A host judges what a recall served and drives the
// learning of the ranking weights through them; the think cycle runs the
// same learning loop on its own.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recall/learned_weights.h"
#include "recall/learning_run.h"
#include "recall/ranking_labels.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// A 32-bit signed count: an integer through __index__ in [-2**31, 2**31).
void i32_value(PyObject* obj, Value& out) {
  conv::i64_value(obj, out);
  const int64_t v = std::get<int64_t>(out);
  if (v < INT32_MIN || v > INT32_MAX) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
}

constexpr Converter kOptI32 = Converter::of<int64_t>(&i32_value).or_none();

constexpr Param kFeedbackParams[] = {
    {"rid", conv::str},
    {"feedback", conv::str},
    {"query_text", conv::opt_str, kNone},
    {"query_embedding", conv::opt_vector, kNone},
    {"score_at_retrieval", conv::opt_bound, kNone},
    {"rank_at_retrieval", kOptI32, kNone},
};

nb::object recall_feedback(PyVexlorDB& self, ArgsOf<kFeedbackParams> a) {
  recall::FeedbackInput in;
  in.rid = a.str<"rid">();
  in.feedback = a.str<"feedback">();
  in.query_text = a.opt_str<"query_text">();
  in.query_embedding = a.opt<std::vector<float>, "query_embedding">();
  in.score_at_retrieval = a.opt<double, "score_at_retrieval">();
  if (std::optional<int64_t> rank = a.opt<int64_t, "rank_at_retrieval">()) {
    in.rank_at_retrieval = static_cast<int32_t>(*rank);  // range checked by i32_value
  }
  VexlorDB& engine = self.engine();
  engine_call([&] { recall::recall_feedback(engine, in); });
  return nb::none();
}

constexpr Param kRejectParams[] = {{"rids", conv::strs}};

nb::object reject_recalled(PyVexlorDB& self, ArgsOf<kRejectParams> a) {
  const std::vector<std::string>& rids = a.get<std::vector<std::string>, "rids">();
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return recall::reject_recalled(engine, rids); }));
}

nb::object run_learning(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const std::string json = engine_call([&]() -> std::string {
    const recall::LearningReport report = recall::run_learning(engine);
    // A report that cannot be written as JSON still ends the run normally.
    try {
      return report.to_json();
    } catch (const std::exception&) {
      return "{}";
    }
  });
  return py_str(json);
}

nb::object learned_weights(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const LearnedWeights w = engine_call([&] { return recall::load_learned_weights(engine); });
  return learned_weights_to_dict(w);
}

nb::object last_learning_report(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return py_opt_str(engine_call([&] { return recall::last_learning_report(engine); }));
}

const Registration kLearningMembers(
    "VexlorDB",
    {
        method<recall_feedback>({.name = "recall_feedback"}),
        method<reject_recalled>({.name = "reject_recalled"}),
        method<run_learning>({.name = "run_learning"}),
        method<learned_weights>({.name = "learned_weights"}),
        method<last_learning_report>({.name = "last_learning_report"}),
    });

}  // namespace

}  // namespace vexlordb::py
