// The recall members of the Python class VexlorDB: recall, recall_text,
// query, recall_refine, recall_with_links and recall_with_response.
//
// Where the query vector comes from: the caller's vector when given (the
// query text, if any, still reaches the engine for its text channels),
// else the query text embedded by the engine's own embedder, else by the
// host's embedder object (with the interpreter lock held, before any
// engine work). Every engine call runs with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"
#include "recall/graph_channel.h"
#include "recall/hydration.h"
#include "recall/recall.h"
#include "recall/recall_types.h"
#include "recall/response.h"
#include "recall/with_links.h"

namespace vexlordb::py {

namespace {

// Names the arguments of the three methods that share query_vector(). query() and recall_refine()
// name theirs differently and so carry messages of their own.
constexpr const char* kNeedQuery = "Must provide either query or query_embedding";

// The query vector of recall, recall_with_links and recall_with_response.
template <class A>
std::vector<float> query_vector(const PyVexlorDB& self, const A& a) {
  // A given vector wins over the text and returns at once, so the embedder is not called and
  // cannot fail. The optional is a local, so its vector is moved out instead of copied.
  if (std::optional<std::vector<float>> v = a.template opt<std::vector<float>, "query_embedding">()) {
    return std::move(*v);
  }
  const std::optional<std::string> text = a.template opt_str<"query">();
  // Tests whether a text was given, not whether it has characters: an empty string passes and goes
  // on to the embedder.
  if (!text) raise(PyExc_ValueError, kNeedQuery);
  return embed_text(self, *text);
}

// The options shared by recall, recall_with_links and recall_with_response.
template <class A>
RecallQuery common_query(const PyVexlorDB& self, const A& a) {
  // Arguments are looked up by name at compile time, so a parameter table used with this template
  // must declare every name read here. The vector is settled first: a call with neither query nor
  // query_embedding raises before any other option is looked at.
  RecallQuery q(query_vector(self, a), a.template u64<"top_k">());
  // time_window_of() is called only when a window was given; otherwise the field keeps the default
  // RecallQuery gave it.
  if (a.template has<"time_window">()) q.time_window = time_window_of(a.template object<"time_window">());
  q.memory_type = a.template opt_str<"memory_type">();
  q.include_consolidated = a.template flag<"include_consolidated">();
  q.expand_entities = a.template flag<"expand_entities">();
  q.query_text = a.template opt_str<"query">();
  q.skip_reinforce = a.template flag<"skip_reinforce">();
  q.namespace_ = a.template opt_str<"namespace">();
  q.domain = a.template opt_str<"domain">();
  q.source = a.template opt_str<"source">();
  // certainty_min, order and include_superseded are left out because not all three callers declare
  // them. A caller that does sets them on the returned query.
  return q;
}

// ---------------------------------------------------------------------------
// recall

constexpr Param kRecallParams[] = {
    {"query", conv::opt_str, kNone},
    {"query_embedding", conv::opt_vector, kNone},
    {"top_k", conv::u64, 10},
    {"time_window", conv::opt_time_window, kNone},
    {"memory_type", conv::opt_str, kNone},
    {"include_consolidated", conv::boolean, false},
    {"expand_entities", conv::boolean, true},
    {"skip_reinforce", conv::boolean, false},
    {"namespace", conv::opt_str, kNone},
    {"domain", conv::opt_str, kNone},
    {"source", conv::opt_str, kNone},
    {"certainty_min", conv::opt_bound, kNone},
    {"order", conv::opt_str, kNone},
    {"include_superseded", conv::boolean, false},
};

// Adds its three extra options to the shared ones. It is the only method here that offers
// include_superseded, so the others leave that field as RecallQuery sets it.
nb::object recall(PyVexlorDB& self, ArgsOf<kRecallParams> a) {
  RecallQuery q = common_query(self, a);
  q.certainty_min = a.opt<double, "certainty_min">();
  q.order = a.opt_str<"order">();
  q.include_superseded = a.flag<"include_superseded">();
  VexlorDB& engine = self.engine();
  // The lambda takes `q` by reference, which is sound because engine_call() gives back its result
  // before this function returns. The conversion to Python objects happens outside it, with the
  // interpreter lock held again.
  return recall_results_to_list(engine_call([&] { return recall::recall(engine, q); }));
}

// ---------------------------------------------------------------------------
// recall_text

constexpr Param kRecallTextParams[] = {
    {"query", conv::str},
    {"top_k", conv::u64, 10},
    Param{"namespace", conv::opt_str, kNone}.keyword_only(),
    Param{"domain", conv::opt_str, kNone}.keyword_only(),
    Param{"source", conv::opt_str, kNone}.keyword_only(),
};

// The query is required by the parameter table, so there is no check for a missing one. The three
// filters are keyword-only: just the query and top_k can be passed by position.
nb::object recall_text(PyVexlorDB& self, ArgsOf<kRecallTextParams> a) {
  // The embedding happens while the query is being constructed, ahead of the engine call, because
  // a host embedder needs the interpreter lock.
  RecallQuery q(embed_text(self, a.str<"query">()), a.u64<"top_k">());
  // Fixed rather than offered as an argument, matching the default of recall(). query() defaults
  // to false, so the same text can give different results there.
  q.expand_entities = true;
  q.query_text = a.str<"query">();
  q.namespace_ = a.opt_str<"namespace">();
  q.domain = a.opt_str<"domain">();
  q.source = a.opt_str<"source">();
  VexlorDB& engine = self.engine();
  return recall_results_to_list(engine_call([&] { return recall::recall(engine, q); }));
}

// ---------------------------------------------------------------------------
// query

constexpr Param kQueryParams[] = {
    {"query", conv::opt_str, kNone},
    {"embedding", conv::opt_vector, kNone},
    {"top_k", conv::u64, 10},
    {"memory_type", conv::opt_str, kNone},
    {"namespace", conv::opt_str, kNone},
    {"time_window", conv::opt_time_window, kNone},
    {"expand_entities", conv::boolean, false},
    {"include_consolidated", conv::boolean, false},
    {"skip_reinforce", conv::boolean, false},
    {"domain", conv::opt_str, kNone},
    {"source", conv::opt_str, kNone},
};

// Differs from recall() in its defaults and in what it forwards: expand_entities starts as false,
// and the text serves only to make the vector unless that flag is set. It offers no certainty_min,
// order or include_superseded.
nb::object query(PyVexlorDB& self, ArgsOf<kQueryParams> a) {
  // Kept as a local because it is needed twice: to embed when no vector came, and again for the
  // graph option further down.
  const std::optional<std::string> text = a.opt_str<"query">();
  std::vector<float> vector;
  // The caller's embedding takes precedence. With query="tea" and an embedding, the embedder is
  // not run, and "tea" matters only if expand_entities is true.
  if (std::optional<std::vector<float>> v = a.opt<std::vector<float>, "embedding">()) {
    vector = std::move(*v);
  } else if (text) {
    vector = embed_text(self, *text);
  } else {
    // Reached only when both are None. Raising here keeps the still empty `vector` from ever
    // becoming a query.
    raise(PyExc_ValueError, "Must provide either query or embedding");
  }
  RecallQuery q(std::move(vector), a.u64<"top_k">());
  // The with_ methods are called on a moved query and their result is assigned back, so each step
  // replaces `q` as a whole. Each one runs only for a given argument; a None leaves the field at
  // its default.
  if (auto t = a.opt_str<"memory_type">()) q = std::move(q).with_memory_type(std::move(*t));
  if (auto ns = a.opt_str<"namespace">()) q = std::move(q).with_namespace(std::move(*ns));
  if (a.has<"time_window">()) q.time_window = time_window_of(a.object<"time_window">());
  // Without the graph flag no query text reaches the engine: the recall is
  // by vector alone.
  if (a.flag<"expand_entities">()) q = std::move(q).with_expand_entities(text.value_or(""));
  // The two flags are assigned unconditionally, since their parameters always have a value: false
  // when the caller leaves them out.
  q.include_consolidated = a.flag<"include_consolidated">();
  q.skip_reinforce = a.flag<"skip_reinforce">();
  if (auto d = a.opt_str<"domain">()) q = std::move(q).with_domain(std::move(*d));
  if (auto s = a.opt_str<"source">()) q = std::move(q).with_source(std::move(*s));
  VexlorDB& engine = self.engine();
  return recall_results_to_list(engine_call([&] { return recall::recall(engine, q); }));
}

// ---------------------------------------------------------------------------
// recall_refine

nb::object empty_list() { return nb::list(); }

// The original vector is required, while the two refinement arguments are both optional in the
// table; that at least one is present is checked in the body. Leaving out original_rids means an
// empty list, supplied by empty_list().
constexpr Param kRefineParams[] = {
    {"original_query_embedding", conv::vector},
    {"refinement_text", conv::opt_str, kNone},
    {"refinement_embedding", conv::opt_vector, kNone},
    Param::computed("original_rids", conv::strs, "...", &empty_list),
    {"top_k", conv::u64, 10},
    {"namespace", conv::opt_str, kNone},
    {"domain", conv::opt_str, kNone},
    {"source", conv::opt_str, kNone},
};

// Settles the refinement vector first, then hands the engine both vectors and the rids of the
// earlier results. No RecallQuery is built here: the filters are passed as separate arguments.
nb::object recall_refine(PyVexlorDB& self, ArgsOf<kRefineParams> a) {
  std::vector<float> refinement;
  // A refinement embedding wins over a refinement text, although the text comes first in the
  // signature. The text is then neither embedded nor passed on, since the engine call below takes
  // only the vector.
  if (std::optional<std::vector<float>> v = a.opt<std::vector<float>, "refinement_embedding">()) {
    refinement = std::move(*v);
  } else if (std::optional<std::string> text = a.opt_str<"refinement_text">()) {
    refinement = embed_text(self, *text);
  } else {
    raise(PyExc_ValueError, "Must provide either refinement_text or refinement_embedding");
  }
  // The original vector and the rids are only read, so const references are enough; `a` lives
  // until the engine call is done.
  const std::vector<float>& original = a.get<std::vector<float>, "original_query_embedding">();
  const std::vector<std::string>& seen = a.get<std::vector<std::string>, "original_rids">();
  const size_t top_k = a.u64<"top_k">();
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  const std::optional<std::string> domain = a.opt_str<"domain">();
  const std::optional<std::string> source = a.opt_str<"source">();
  VexlorDB& engine = self.engine();
  // ns, domain and source are all optional strings in a row, so exchanging them would compile and
  // quietly filter by the wrong field. The result becomes a dict, not the list that recall()
  // returns.
  return recall_response_to_dict(engine_call([&] {
    return recall::recall_refine(engine, original, refinement, seen, top_k, ns, domain, source);
  }));
}

// ---------------------------------------------------------------------------
// recall_with_links

constexpr Param kWithLinksParams[] = {
    {"query", conv::opt_str, kNone},
    {"query_embedding", conv::opt_vector, kNone},
    {"top_k", conv::u64, 10},
    {"expand_links", conv::u32, 1},
    {"time_window", conv::opt_time_window, kNone},
    {"memory_type", conv::opt_str, kNone},
    {"include_consolidated", conv::boolean, false},
    {"expand_entities", conv::boolean, true},
    {"skip_reinforce", conv::boolean, false},
    {"namespace", conv::opt_str, kNone},
    {"domain", conv::opt_str, kNone},
    {"source", conv::opt_str, kNone},
    {"certainty_min", conv::opt_bound, kNone},
    {"order", conv::opt_str, kNone},
};

// Builds the same query as recall(), without include_superseded, and adds the number of link hops,
// which is passed beside the query instead of inside it.
nb::object recall_with_links(PyVexlorDB& self, ArgsOf<kWithLinksParams> a) {
  RecallQuery q = common_query(self, a);
  q.certainty_min = a.opt<double, "certainty_min">();
  q.order = a.opt_str<"order">();
  // The parameter is declared with conv::u32 but read through the 64-bit accessor; the cast brings
  // it back to its declared width. Omitting it gives 1 hop.
  const auto hops = static_cast<uint32_t>(a.u64<"expand_links">());
  VexlorDB& engine = self.engine();
  return recall_results_to_list(
      engine_call([&] { return recall::recall_with_links(engine, q, hops); }));
}

// ---------------------------------------------------------------------------
// recall_with_response

constexpr Param kWithResponseParams[] = {
    {"query", conv::opt_str, kNone},
    {"query_embedding", conv::opt_vector, kNone},
    {"top_k", conv::u64, 10},
    {"time_window", conv::opt_time_window, kNone},
    {"memory_type", conv::opt_str, kNone},
    {"include_consolidated", conv::boolean, false},
    {"expand_entities", conv::boolean, true},
    {"skip_reinforce", conv::boolean, false},
    {"namespace", conv::opt_str, kNone},
    {"domain", conv::opt_str, kNone},
    {"source", conv::opt_str, kNone},
};

// Takes only the shared options, so the query is complete as common_query() returns it and can be
// const. It returns a dict like recall_refine(), where recall() gives a list for the same query.
nb::object recall_with_response(PyVexlorDB& self, ArgsOf<kWithResponseParams> a) {
  const RecallQuery q = common_query(self, a);
  VexlorDB& engine = self.engine();
  return recall_response_to_dict(
      engine_call([&] { return recall::recall_with_response(engine, q); }));
}

// All six keep the default needs_open, so a closed object is refused before their bodies run. The
// bodies depend on this: engine() dereferences the pointer unchecked.
const Registration kRecallMembers(
    "VexlorDB",
    {
        method<recall>({.name = "recall"}),
        method<recall_text>({.name = "recall_text"}),
        method<query>({.name = "query"}),
        method<recall_refine>({.name = "recall_refine"}),
        method<recall_with_links>({.name = "recall_with_links"}),
        method<recall_with_response>({.name = "recall_with_response"}),
    });

// A private hook for benchmarks and tests: how many embeddings recalls have
// read from SQLite (not from the vector index) in this process.
nb::object embeddings_read_hook() { return nb::int_(recall::embeddings_read_from_storage()); }

// And how many SQL statements every engine of the process has run.
nb::object statements_executed_hook() { return nb::int_(statements_executed()); }

// And how many memories the graph channel has looked at in entities' lists.
nb::object graph_memories_examined_hook() { return nb::int_(recall::graph_memories_examined()); }

// These are module functions under "_testing" and take no VexlorDB. The counts cover the whole
// process, so one operation is measured by the difference around it: 120 before and 150 after
// means 30, including whatever other threads or engines did meanwhile.
const Registration kRecallTestingHooks(
    "_testing",
    {
        function<embeddings_read_hook>(
            {.name = "embeddings_read_from_storage",
             .doc = "Embeddings that recalls read from SQLite in this process."}),
        function<statements_executed_hook>(
            {.name = "statements_executed",
             .doc = "SQL statements run by every engine in this process."}),
        function<graph_memories_examined_hook>(
            {.name = "graph_memories_examined",
             .doc = "Memories the graph channel of recalls looked at in this process."}),
    });

}  // namespace

}  // namespace vexlordb::py
