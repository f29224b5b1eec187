// Private hooks for the binding's own tests, published as the submodule
// `_vexlordb_native._testing`. They reach code paths that no public member
// exposes yet: raising an engine error of any kind through the error
// mapping, the JSON converters in both directions, the text-embedding
// routine, the upkeep's pair judgement, recall's candidates before ranking,
// and how far the caches are from the rows.
#include <cmath>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/subject_evidence.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/scoring_cache.h"
#include "knowledge/graph_index.h"
#include "knowledge/graph.h"
#include "py_engine/py_vexlordb.h"
#include "recall/pipeline.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// An engine error of the named kind whose text embeds `message`.
VexlorDbError make_error(ErrorKind kind, const std::string& m) {
  switch (kind) {
    case ErrorKind::Database: return VexlorDbError::Database(m);
    case ErrorKind::NoEmbedder: return VexlorDbError::NoEmbedder();
    case ErrorKind::MissingQuery: return VexlorDbError::MissingQuery();
    case ErrorKind::Serialization: return VexlorDbError::Serialization(m);
    case ErrorKind::NotFound: return VexlorDbError::NotFound(m);
    case ErrorKind::Sync: return VexlorDbError::Sync(m);
    case ErrorKind::InvalidHlc: return VexlorDbError::InvalidHlc(m);
    case ErrorKind::Encryption: return VexlorDbError::Encryption(m);
    case ErrorKind::ModelLoading: return VexlorDbError::ModelLoading(m);
    case ErrorKind::Inference: return VexlorDbError::Inference(m);
    case ErrorKind::SessionConflict: return VexlorDbError::SessionConflict(m);
    case ErrorKind::InvalidEmbedding: return VexlorDbError::InvalidEmbedding("test", m);
    case ErrorKind::InvalidScalar: return VexlorDbError::InvalidScalar("test", m, 0.0);
    case ErrorKind::SupersedeConflict: return VexlorDbError::SupersedeConflict(m, m, m);
    case ErrorKind::SupersedeCycle: return VexlorDbError::SupersedeCycle(m, m);
    case ErrorKind::ChainTraversalLimit: return VexlorDbError::ChainTraversalLimit(1, m);
    case ErrorKind::InvalidLinkEndpoints: return VexlorDbError::InvalidLinkEndpoints(m);
    case ErrorKind::CorrectionNeedsReembed: return VexlorDbError::CorrectionNeedsReembed(m);
    case ErrorKind::EmbedderDimChange: return VexlorDbError::EmbedderDimChange(1, 2, 3);
    case ErrorKind::EmbedderChange: return VexlorDbError::EmbedderChange(m, m, 1, 2);
    case ErrorKind::PackOpen: return VexlorDbError::PackOpen(m, m);
    case ErrorKind::PackNotSealed: return VexlorDbError::PackNotSealed(m);
    case ErrorKind::PackManifestMalformed: return VexlorDbError::PackManifestMalformed(m, m);
    case ErrorKind::PackEmbedderMismatch: return VexlorDbError::PackEmbedderMismatch(m, m);
    case ErrorKind::PackAlreadyMounted: return VexlorDbError::PackAlreadyMounted(m, m);
    case ErrorKind::PackNotMounted: return VexlorDbError::PackNotMounted(m);
    case ErrorKind::PackEncrypted: return VexlorDbError::PackEncrypted(m);
    case ErrorKind::PackExists: return VexlorDbError::PackExists(m);
    case ErrorKind::PackConstitutionTooLarge: return VexlorDbError::PackConstitutionTooLarge(1, 2);
    case ErrorKind::PackSignatureInvalid: return VexlorDbError::PackSignatureInvalid(m, m);
    case ErrorKind::Backpressure: return VexlorDbError::Backpressure(1, 2, 3);
    case ErrorKind::CorrectionDeferredDuringReembed:
      return VexlorDbError::CorrectionDeferredDuringReembed(m);
    case ErrorKind::BatchDeferredDuringReembed: return VexlorDbError::BatchDeferredDuringReembed(1);
    case ErrorKind::RecallContended: return VexlorDbError::RecallContended(1);
    case ErrorKind::OriginRejected: return VexlorDbError::OriginRejected(m, m, m);
    case ErrorKind::ProvenanceInconsistent: return VexlorDbError::ProvenanceInconsistent("test", m);
    case ErrorKind::IdempotencyConflict: return VexlorDbError::IdempotencyConflict(m, m, m);
    case ErrorKind::InvalidIdempotencyKey: return VexlorDbError::InvalidIdempotencyKey(m);
    case ErrorKind::ReadYourWritesTimeout: return VexlorDbError::ReadYourWritesTimeout(m, 1, 2, 3);
    case ErrorKind::DimensionMismatch: return VexlorDbError::DimensionMismatch(1, 2);
    case ErrorKind::StaleGeneration: return VexlorDbError::StaleGeneration(1, 2);
    case ErrorKind::InvalidInput: return VexlorDbError::InvalidInput(m);
  }
  return VexlorDbError::Database(m);
}

constexpr Param kRaiseParams[] = {{"kind", conv::str}, {"message", conv::str}};

nb::object raise_engine_error_hook(ArgsOf<kRaiseParams> a) {
  const std::string& name = a.str<"kind">();
  for (int k = 0; k <= static_cast<int>(ErrorKind::InvalidInput); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    if (error_kind_name(kind) == name) throw make_error(kind, a.str<"message">());
  }
  raise(PyExc_ValueError, "unknown error kind " + name);
}

nb::object error_kinds() {
  nb::list out;
  for (int k = 0; k <= static_cast<int>(ErrorKind::InvalidInput); ++k) {
    out.append(py_str(error_kind_name(static_cast<ErrorKind>(k))));
  }
  return out;
}

constexpr Param kDumpsParams[] = {{"obj", conv::json}};

nb::object json_dumps(ArgsOf<kDumpsParams> a) {
  return py_str(a.get<nlohmann::json, "obj">().dump());
}

constexpr Param kLoadsParams[] = {{"text", conv::str}};

nb::object json_loads(ArgsOf<kLoadsParams> a) {
  return json_to_py(nlohmann::json::parse(a.str<"text">()));
}

constexpr Param kEmbedTextParams[] = {{"db", conv::any}, {"text", conv::str}};

nb::object embed_text_hook(ArgsOf<kEmbedTextParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  const std::vector<float> v = embed_text(*nb::inst_ptr<PyVexlorDB>(db), a.str<"text">());
  nb::list out;
  for (float x : v) out.append(nb::float_(static_cast<double>(x)));
  return out;
}

constexpr Param kJudgeParams[] = {{"db", conv::any}, {"text_a", conv::str}, {"text_b", conv::str}};

// The pair judgement of two texts as the upkeep would judge two memories of
// `db` holding them (text_b the newer; the entities those the extraction
// finds in each text), with their cosine, raw and on the reference scale.
// For measuring the judgement on labelled pairs.
nb::object judge_pair(ArgsOf<kJudgeParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  PyVexlorDB& self = *nb::inst_ptr<PyVexlorDB>(db);
  const std::string& text_a = a.str<"text_a">();
  const std::string& text_b = a.str<"text_b">();
  const std::vector<float> va = embed_text(self, text_a);
  const std::vector<float> vb = embed_text(self, text_b);
  detail::CallGuard<PyVexlorDB> guard(self, Decl{});
  VexlorDB& engine = self.engine();
  struct Result {
    conflicts::PairVerdict verdict;
    double raw = 0, reference = 0;
  };
  const Result r = engine_call([&] {
    Result out;
    double dot = 0, na = 0, nb2 = 0;
    for (size_t i = 0; i < va.size() && i < vb.size(); ++i) {
      dot += double(va[i]) * vb[i];
      na += double(va[i]) * va[i];
      nb2 += double(vb[i]) * vb[i];
    }
    out.raw = na > 0 && nb2 > 0 ? dot / std::sqrt(na * nb2) : 0.0;
    out.reference = conflicts::similarity_scale(engine).to_reference(out.raw);
    const std::vector<std::string> ea = graph::extract_heuristic_entities(text_a);
    const std::vector<std::string> eb = graph::extract_heuristic_entities(text_b);
    ConnectionGuard conn = engine.reader();
    const conflicts::PairJudge judge = conflicts::PairJudge::load(engine, *conn);
    out.verdict = judge.judge({text_a, 0.0, ea}, {text_b, 1.0, eb});
    return out;
  });
  nb::dict out;
  out["relation"] = py_str(conflicts::pair_relation_name(r.verdict.relation));
  out["label"] = py_str(r.verdict.label);
  out["change_in_b"] = nb::bool_(r.verdict.change_in_b);
  out["category"] = py_str(r.verdict.category);
  out["cosine"] = nb::float_(r.raw);
  out["reference_cosine"] = nb::float_(r.reference);
  return out;
}

constexpr Param kIndexParams[] = {{"db", conv::any}};

// The vector index's parts at one moment: entries in the list of recent
// changes, entries being folded by a compaction in flight, live nodes of the
// graph. For benchmarks that watch the compactor keep up.
nb::object vector_index_state(ArgsOf<kIndexParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  const DeltaIndex::Sizes sizes = nb::inst_ptr<PyVexlorDB>(db)->engine().search_state()->delta->sizes();
  nb::dict out;
  out["delta"] = sizes.list;
  out["sealed"] = sizes.sealed;
  out["graph"] = sizes.cold;
  return out;
}

constexpr Param kLinkingParams[] = {
    {"db", conv::any}, {"threads", conv::u32}, {"while_searching", conv::u32}};

// Sets the threads the vector index's compactions link on, with and
// without searches running, for benchmarks that compare settings.
nb::object set_linking_threads(ArgsOf<kLinkingParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  nb::inst_ptr<PyVexlorDB>(db)->engine().search_state()->delta->set_compaction_threads(
      a.u64<"threads">(), a.u64<"while_searching">());
  return nb::none();
}

// Stops and joins the background workers of `db` for good (close() finds
// none to stop), so that only callers that take the writer commit what
// recalls and reads queue.
nb::object stop_workers(ArgsOf<kIndexParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  nb::inst_ptr<PyVexlorDB>(db)->stop_workers();
  return nb::none();
}

// What the engine's caches hold that the rows do not: the differences
// between its graph index and one built from the rows now, and between its
// scoring cache and one read from the rows now (at most 50 of each), read
// while the writer is held, so that no write falls between the two.
nb::object cache_drift(ArgsOf<kIndexParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  PyVexlorDB& self = *nb::inst_ptr<PyVexlorDB>(db);
  detail::CallGuard<PyVexlorDB> guard(self, Decl{});
  VexlorDB& engine = self.engine();
  constexpr size_t kLimit = 50;
  struct Drift {
    std::vector<std::string> graph, scoring;
  };
  const Drift drift = engine_call([&] {
    Drift out;
    ConnectionGuard w = engine.writer();
    const GraphIndex rebuilt = GraphIndex::build_from_db(*w);
    const ScoringMap rows = load_scoring_cache(*w, engine.encryption());
    engine.scoring_cache().with_read([&](const ScoringMap& cached) {
      out.scoring = scoring_differences(cached, rows, kLimit);
    });
    engine.with_graph_read(
        [&](const GraphIndex& live) { out.graph = live.differences(rebuilt, kLimit); });
    return out;
  });
  const auto to_list = [](const std::vector<std::string>& texts) {
    nb::list out;
    for (const std::string& t : texts) out.append(py_str(t));
    return out;
  };
  nb::dict out;
  out["graph"] = to_list(drift.graph);
  out["scoring"] = to_list(drift.scoring);
  return out;
}

constexpr Param kCandidatesParams[] = {
    {"db", conv::any},
    {"query_embedding", conv::vector},
    {"query", conv::opt_str, kNone},
    {"top_k", conv::u64, 10},
    {"namespace", conv::opt_str, kNone},
    {"expand_entities", conv::boolean, true},
};

// What recall weighs, for benchmarks that try a ranking rule outside the
// engine: the candidates of one run after every channel, in admission
// order, each with its evidence, signals, lifts and reasons; the weights
// and the query's sentiment; the terms of the keyword relevance (each with
// the words it matches and how often the query writes it); and the mean
// and spread of the cosine of unrelated memories that make up a query's
// few candidates. Nothing is recorded.
nb::object recall_candidates(ArgsOf<kCandidatesParams> a) {
  nb::object db = a.object<"db">();
  if (!nb::isinstance<PyVexlorDB>(db)) raise(PyExc_TypeError, "expected a VexlorDB");
  PyVexlorDB& self = *nb::inst_ptr<PyVexlorDB>(db);
  RecallQuery q(a.get<std::vector<float>, "query_embedding">(), a.u64<"top_k">());
  q.query_text = a.opt_str<"query">();
  q.namespace_ = a.opt_str<"namespace">();
  q.expand_entities = a.flag<"expand_entities">();
  detail::CallGuard<PyVexlorDB> guard(self, Decl{});
  VexlorDB& engine = self.engine();
  const recall::RunCandidates run =
      engine_call([&] { return recall::candidates_for_testing(engine, q); });
  nb::list candidates;
  for (const recall::RunCandidates::Entry& e : run.entries) {
    const recall::Candidate& c = e.candidate;
    nb::dict d;
    d["rid"] = py_str(e.rid);
    d["score"] = c.score;
    d["similarity"] = c.scores.similarity;
    d["similarity_evidence"] = c.scores.similarity_evidence;
    d["keyword_evidence"] = c.scores.keyword_evidence;
    d["keyword_relevance"] = c.keyword_relevance;
    d["decay"] = c.scores.decay;
    d["recency"] = c.scores.recency;
    d["importance"] = c.importance;
    d["valence"] = c.valence;
    d["certainty"] = c.certainty;
    d["created_at"] = c.created_at;
    d["graph_proximity"] = c.scores.graph_proximity;
    d["graph_scored"] = nb::bool_(c.graph_scored);
    d["lift_graph"] = c.lifts.graph;
    d["lift_valence"] = c.lifts.valence;
    d["lift_cold"] = c.lifts.cold;
    d["keyword_match"] = nb::bool_(c.has(recall::Candidate::kKeywordMatch));
    d["fts_sourced"] = nb::bool_(c.has(recall::Candidate::kFtsSourced));
    d["valence_match"] = nb::bool_(c.has(recall::Candidate::kValenceMatch));
    d["cold_memory"] = nb::bool_(c.has(recall::Candidate::kColdMemory));
    d["pack"] = nb::bool_(c.is_pack_hit());
    candidates.append(d);
  }
  nb::list terms;
  for (const recall::KeywordEvidenceTerm& t : run.terms) {
    nb::list forms;
    for (const std::string& f : t.forms) forms.append(py_str(f));
    terms.append(nb::make_tuple(forms, t.copies));
  }
  nb::dict out;
  out["candidates"] = candidates;
  out["terms"] = terms;
  out["weights"] = learned_weights_to_dict(run.weights);
  out["sentiment"] = run.sentiment;
  out["similarity_reference"] =
      nb::make_tuple(run.unrelated_similarity.mean, run.unrelated_similarity.spread);
  return out;
}

nb::object no_tags() { return nb::list(); }

constexpr Param kEchoParams[] = {
    {"text", conv::str},
    {"count", conv::u32, 3},
    Param("ratio", conv::f64, 0.5).keyword_only(),
    Param::computed("tags", conv::strs, "...", &no_tags).keyword_only(),
    Param("flag", conv::opt_boolean, kNone).keyword_only(),
};

// Returns its converted arguments, to show the binder's handling of
// keyword-only parameters and computed defaults.
nb::object echo_args(ArgsOf<kEchoParams> a) {
  nb::list tags;
  for (const std::string& t : a.get<std::vector<std::string>, "tags">()) tags.append(py_str(t));
  const std::optional<bool> flag = a.opt<bool, "flag">();
  return nb::make_tuple(py_str(a.str<"text">()), a.u64<"count">(), a.f64<"ratio">(), tags,
                        flag ? nb::object(nb::bool_(*flag)) : nb::none());
}

// Names are looked up at compile time, in table order.
static_assert(ArgsOf<kEchoParams>::index_of<"text">() == 0);
static_assert(ArgsOf<kEchoParams>::index_of<"flag">() == 4);

const Registration kTestingHooks(
    "_testing",
    {
        function<raise_engine_error_hook>(
            {.name = "raise_engine_error",
             .doc = "Raise an engine error of the named kind through the error mapping."}),
        function<error_kinds>({.name = "error_kinds", .doc = "Names of every engine error kind."}),
        function<json_dumps>({.name = "json_dumps", .doc = "py_to_json, written as compact JSON text."}),
        function<json_loads>({.name = "json_loads", .doc = "json_to_py of parsed JSON text."}),
        function<echo_args>({.name = "echo_args", .doc = "Returns its converted arguments."}),
        function<embed_text_hook>(
            {.name = "embed_text", .doc = "The text-embedding routine of the methods."}),
        function<judge_pair>(
            {.name = "judge_pair",
             .doc = "The upkeep's judgement of two texts (relation, label, change_in_b, "
                    "category) with their raw and reference-scale cosine."}),
        function<vector_index_state>(
            {.name = "vector_index_state",
             .doc = "Entries of the vector index's list, of a compaction in flight, and "
                    "live graph nodes."}),
        function<set_linking_threads>(
            {.name = "set_linking_threads",
             .doc = "Threads the vector index's compactions link on, idle and while "
                    "searches run."}),
        function<recall_candidates>(
            {.name = "recall_candidates",
             .doc = "The candidates of one recall before ranking, with their evidence, and "
                    "the query's terms."}),
        function<cache_drift>(
            {.name = "cache_drift",
             .doc = "How the graph index and the scoring cache differ from what the rows "
                    "give now."}),
        function<stop_workers>(
            {.name = "stop_workers",
             .doc = "Stop and join a database's background workers for good."}),
    });

}  // namespace

void add_testing_module(nb::module_& m) {
  nb::module_ testing = m.def_submodule("_testing", "Private hooks for the binding's tests.");
  add_functions(testing, "_testing", /*documented_in_stub=*/false);
}

}  // namespace vexlordb::py
