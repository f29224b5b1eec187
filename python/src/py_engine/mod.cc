// The Python class VexlorDB: construction, close, deallocation and the core
// members (statistics, raw log append, SQL proxy, identity, embedders and
// the two policies).
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "embedder/downloaded_embedder.h"
#include "engine/named_embedder.h"
#include "memories/provenance.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_sql_proxy.h"
#include "py_types.h"

namespace vexlordb::py {

// ---------------------------------------------------------------------------
// The binding object

PyVexlorDB::PyVexlorDB(std::shared_ptr<VexlorDB> engine, nb::object host_embedder)
    : inner(std::move(engine)), close_notice(std::make_shared<CloseNotice>(inner->db_path())) {
  if (host_embedder.is_valid() && !host_embedder.is_none()) embedder = std::move(host_embedder);
  start_workers();
}

PyVexlorDB::~PyVexlorDB() {
  // In a forked child the engine's guards and pools leak what the parent
  // owns instead of joining or closing it.
  release_engine(/*close_engine=*/false);
  embedder = nb::object();
}

void PyVexlorDB::start_workers() {
  workers = workers::spawn_all_workers(inner, workers::recommended_worker_count());
}

void PyVexlorDB::stop_workers() {
  if (workers == nullptr) return;
  if (inherited()) {
    // The threads belong to the parent and do not exist here: there is
    // nothing to stop or join, so the guards are left unreleased.
    (void)workers.release();
    return;
  }
  std::unique_ptr<workers::AllWorkerGuards> stopping = std::move(workers);
  InterpreterUnlocked unlocked;
  stopping.reset();  // stops and joins every background thread
}

void PyVexlorDB::release_engine(bool close_engine) {
  stop_workers();
  if (inner == nullptr) return;
  std::shared_ptr<VexlorDB> engine = std::move(inner);  // leaves inner null
  // Without close_engine (deallocation), the engine lives on for its other
  // holders (SQL proxies) and is destroyed, without close(), when the last
  // of them lets go.
  engine_call([&] {
    if (close_engine) engine->close();
    engine.reset();
  });
}

nb::object from_engine(std::shared_ptr<VexlorDB> engine, nb::object embedder) {
  return new_instance<PyVexlorDB>(std::move(engine), std::move(embedder));
}

namespace {

// What a host embedder's encode() returned, for the error that refuses it:
// its type and the start of its repr.
std::string describe_result(nb::handle result) {
  constexpr size_t kReprChars = 80;
  std::string repr;
  try {
    repr = display_text(checked(PyObject_Repr(result.ptr())).ptr());
  } catch (nb::python_error& e) {
    rethrow_unless_ordinary(e);
    return type_name(result.ptr());
  }
  if (repr.size() > kReprChars) repr = str_cat(repr.substr(0, kReprChars), "...");
  return str_cat(type_name(result.ptr()), ": ", repr);
}

// True when a buffer of struct format `format` holds real numbers: one
// integer, bool or float code after an optional byte-order mark. A complex
// array ("Zf") would lose its imaginary parts and an object array ("O")
// holds whatever float() takes, so neither is read as a vector.
bool is_real_format(std::string_view format) {
  if (!format.empty() && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
    format.remove_prefix(1);
  }
  return format.size() == 1 && std::string_view("?bBhHiIlLqQnNefd").find(format[0]) !=
                                   std::string_view::npos;
}

// True when `obj` exports a buffer whose items are not real numbers.
bool is_array_of_non_reals(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    drop_ordinary_error();
    return false;
  }
  const bool real = is_real_format(view.format != nullptr ? view.format : "B");
  PyBuffer_Release(&view);
  return !real;
}

// The vector a host embedder's encode() returned: a sequence of numbers, an
// array of real numbers, or an object whose tolist() gives one. Anything
// else raises TypeError naming what came back; an exception that is not an
// ordinary error (from the result's own methods) passes unchanged.
std::vector<float> host_vector(nb::handle result) {
  if (is_array_of_non_reals(result.ptr())) {
    raise(PyExc_TypeError,
          str_cat("embedder.encode(text) must return real numbers: a list of floats or an array "
                  "of a float or integer type; encode() returned ",
                  describe_result(result)));
  }
  try {
    return read_f32_vector_or_tolist(result.ptr());
  } catch (nb::python_error& e) {
    rethrow_unless_ordinary(e);
  }
  raise(PyExc_TypeError,
        str_cat("embedder.encode(text) must return list[float] or numpy.ndarray; got "
                "non-numeric. Common cause: passing a str (str.encode is a charset codec, not "
                "an embedder). encode() returned ",
                describe_result(result)));
}

// The constructor's embedding_dim when it is not given.
constexpr int kDefaultDim = 384;

// The start of a refusal of what a host embedder's encode() returned.
std::string host_returned(nb::handle embedder) {
  return str_cat("embedder of type ", type_name(embedder.ptr()),
                 ": encode(text) returned a vector ");
}

// Raises ValueError when a host embedder's vector holds a value that is not
// finite, naming the embedder's type and the value's index.
void check_finite(const std::vector<float>& vector, nb::handle embedder) {
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      raise(PyExc_ValueError, str_cat(host_returned(embedder), "holding ", format_f64(vector[i]),
                                      " at index ", i, ": an embedder must return finite numbers"));
    }
  }
}

// Raises ValueError when a host embedder's vector is not `dim` long, naming
// the embedder's type and both dimensions and, by where `check` says the
// dimension comes from, what to pass instead.
void check_length(const std::vector<float>& vector, nb::handle embedder, size_t dim,
                  EmbedderCheck check) {
  const size_t got = vector.size();
  if (got == dim) return;
  std::string advice;
  switch (check) {
    case EmbedderCheck::kDatabase:
      advice = str_cat("this database's embedding dimension is ", dim,
                       ": pass an embedder of dimension ", dim);
      break;
    case EmbedderCheck::kLaterText:
      advice = str_cat("this database's embedding dimension is ", dim,
                       ", the dimension the embedder's vectors had when it was set: an embedder "
                       "must give every text a vector of one dimension");
      break;
    // Before an open the dimension is the caller's choice: either side can
    // change (a vector of no numbers has no dimension to open at).
    case EmbedderCheck::kOpenArgument:
      advice = str_cat("embedding_dim is ", dim, dim == size_t{kDefaultDim} ? " (the default)" : "",
                       ": pass an embedder of dimension ", dim,
                       got > 0 ? str_cat(", or embedding_dim=", got,
                                         " for a database of the embedder's dimension")
                               : std::string());
      break;
    case EmbedderCheck::kTenant:
      advice = str_cat("this tenant opens at embedding dimension ", dim,
                       " (its registered embedding_dim, else the manager's): pass an embedder of "
                       "dimension ",
                       dim,
                       got > 0 ? str_cat(", or register the tenant with embedding_dim=", got)
                               : std::string());
      break;
  }
  raise(PyExc_ValueError, str_cat(host_returned(embedder), "of dimension ", got, ", but ", advice));
}

constexpr const char* kProbeText = "__vexlordb_probe__";

}  // namespace

void probe_host_embedder(nb::handle embedder, std::optional<size_t> dim, EmbedderCheck check) {
  nb::object probe;
  try {
    probe = embedder.attr("encode")(kProbeText);
  } catch (nb::python_error& e) {
    rethrow_unless_ordinary(e);
    raise(PyExc_TypeError,
          str_cat("embedder must implement encode(text: str) -> list[float] (calling "
                  ".encode('__vexlordb_probe__') raised: ",
                  type_name(e.value().ptr()), ": ", display_text(e.value().ptr()),
                  "). Hint: pass a sentence-transformers SentenceTransformer or any object with "
                  "a compatible encode() method, OR use VexlorDB.with_default(path) for the "
                  "bundled embedder."));
  }
  const std::vector<float> vector = host_vector(probe);
  check_finite(vector, embedder);
  if (dim) check_length(vector, embedder, *dim, check);
}

std::vector<float> embed_text(const std::shared_ptr<VexlorDB>& engine, nb::handle embedder,
                              std::string_view text) {
  if (engine != nullptr && engine->has_embedder()) {
    return engine_call([&] { return engine->embed(text); });
  }
  if (embedder.is_valid()) {
    nb::object result = embedder.attr("encode")(py_str(text));
    std::vector<float> vector = host_vector(result);
    check_finite(vector, embedder);
    if (engine != nullptr) {
      check_length(vector, embedder, engine->embedding_dim(), EmbedderCheck::kLaterText);
    }
    return vector;
  }
  throw VexlorDbError::NoEmbedder();
}

void conv::vexlordb_object(PyObject* obj, Value& out) {
  if (!nb::isinstance<PyVexlorDB>(nb::handle(obj))) {
    raise(PyExc_TypeError, "expected VexlorDB, got " + type_name(obj));
  }
  out = nb::borrow<nb::object>(obj);
}

namespace {

// ---------------------------------------------------------------------------
// Construction and close

constexpr const char* kModelDirRefusal =
    "model_dir needs a local model runtime, which this build does not include; use "
    "VexlorDB.with_default(path) for the built-in model or pass an embedder object";

constexpr Param kOpenParams[] = {{"db_path", conv::path, ":memory:"},
                                 {"embedding_dim", conv::u64, kDefaultDim},
                                 {"embedder", conv::opt_any, kNone},
                                 {"encryption_key", conv::opt_bytes, kNone},
                                 {"model_dir", conv::opt_str, kNone}};

// Every refusal comes before the open, so a refused call creates or changes
// no file.
PyVexlorDB construct(ArgsOf<kOpenParams> a) {
  const std::string& path = a.str<"db_path">();
  const uint64_t dim = a.u64<"embedding_dim">();
  const std::optional<std::vector<uint8_t>> key = a.opt<std::vector<uint8_t>, "encryption_key">();
  if (key && key->size() != 32) {
    raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
  }
  if (a.has<"model_dir">()) raise(PyExc_RuntimeError, kModelDirRefusal);
  nb::object embedder = a.object<"embedder">();
  if (!embedder.is_none()) probe_host_embedder(embedder, dim, EmbedderCheck::kOpenArgument);
  std::shared_ptr<VexlorDB> engine = engine_call([&] {
    return key ? VexlorDB::open_encrypted(path, dim, *key) : VexlorDB::open(path, dim);
  });
  return PyVexlorDB(std::move(engine), std::move(embedder));
}

constexpr Param kWithDefaultParams[] = {{"db_path", conv::path}};

nb::object with_default(ArgsOf<kWithDefaultParams> a) {
  const std::string& path = a.str<"db_path">();
  std::shared_ptr<VexlorDB> engine = engine_call([&] { return VexlorDB::with_default(path); });
  return from_engine(std::move(engine), nb::none());
}

// Stops and joins the workers first, so that no worker's pass uses the
// engine while it closes. The SQL proxies taken from this object learn of
// the close first: a call of theirs that waits for the writer meanwhile
// finds the database closed once it has it. In a forked child only the
// inherited object's hold is dropped.
nb::object close(PyVexlorDB& self) {
  const bool close_engine = !self.inherited();
  if (close_engine) self.close_notice->closed.store(true, std::memory_order_release);
  self.release_engine(close_engine);
  return nb::none();
}

// ---------------------------------------------------------------------------
// Core members

constexpr Param kStatsParams[] = {{"namespace", conv::opt_str, kNone}};

nb::object stats(PyVexlorDB& self, ArgsOf<kStatsParams> a) {
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  VexlorDB& engine = self.engine();
  const Stats counts = engine_call([&] { return engine.stats(ns); });
  return stats_to_dict(counts);
}

constexpr Param kLogOpParams[] = {
    {"op_type", conv::str}, {"target_rid", conv::opt_str}, {"payload", conv::dict}};

nb::object log_op(PyVexlorDB& self, ArgsOf<kLogOpParams> a) {
  const nlohmann::json payload = py_to_json(a.object<"payload">().ptr(), "payload");
  const std::string& op_type = a.str<"op_type">();
  const std::optional<std::string> target_rid = a.opt_str<"target_rid">();
  VexlorDB& engine = self.engine();
  const std::string op_id =
      engine_call([&] { return engine.log_op(op_type, target_rid, payload); });
  return py_str(op_id);
}

nb::object conn(PyVexlorDB& self) { return make_connection_proxy(self.inner, self.close_notice); }

nb::object actor_id(PyVexlorDB& self) { return py_str(self.engine().actor_id()); }

nb::object is_encrypted(PyVexlorDB& self) { return nb::bool_(self.engine().is_encrypted()); }

nb::object has_embedder(PyVexlorDB& self) {
  return nb::bool_(self.embedder.is_valid() || self.engine().has_embedder());
}

constexpr Param kSetEmbedderParams[] = {{"embedder", conv::any}};

// A closed object keeps the embedder unchecked for length: it no longer
// knows the database's dimension, and only embed() would call it.
nb::object set_embedder(PyVexlorDB& self, ArgsOf<kSetEmbedderParams> a) {
  nb::object embedder = a.object<"embedder">();
  probe_host_embedder(embedder,
                      self.closed() ? std::nullopt
                                    : std::optional<size_t>(self.engine().embedding_dim()),
                      EmbedderCheck::kDatabase);
  self.embedder = std::move(embedder);
  // Queued writes that waited for an embedder can be applied now: the drain
  // looks at every pending entry again at its next pass, as it does after
  // the engine's own set_embedder.
  if (!self.closed()) self.engine().request_drain_rescan();
  return nb::none();
}

constexpr Param kSetEmbedderNamedParams[] = {{"name", conv::str}};

// For the scope's life, trades the shared borrow the frame took for this
// call for the exclusive one, and back (BorrowFlag::upgrade): waits for the
// calls of other threads in flight; raises the borrow error at once for a
// re-entrant call.
class ExclusiveBorrowForScope {
 public:
  explicit ExclusiveBorrowForScope(BorrowFlag& flag) : flag_(flag) { flag_.upgrade(); }
  ~ExclusiveBorrowForScope() { flag_.downgrade(); }
  ExclusiveBorrowForScope(const ExclusiveBorrowForScope&) = delete;
  ExclusiveBorrowForScope& operator=(const ExclusiveBorrowForScope&) = delete;

 private:
  BorrowFlag& flag_;
};

// Runs `step` on the engine with the object borrowed exclusively and the
// workers stopped (they hold the engine for their passes), when this object
// is then the engine's only holder; starts the workers again whatever the
// outcome. Raises the exclusive-access error when the engine is shared, or
// what `step` raised.
template <class Step>
void with_engine_alone(PyVexlorDB& self, Step&& step) {
  ExclusiveBorrowForScope exclusive(self.borrow_flag());
  // Another thread may have closed the object while this one waited.
  if (self.closed()) raise(PyExc_RuntimeError, PyVexlorDB::kClosedMessage);
  self.stop_workers();
  const bool alone = self.inner.use_count() == 1;
  std::exception_ptr failure;
  if (alone) {
    VexlorDB& engine = self.engine();
    try {
      engine_call([&] { step(engine); });
    } catch (...) {
      failure = std::current_exception();
    }
  }
  self.start_workers();
  if (!alone) {
    raise(PyExc_RuntimeError,
          "set_embedder_named requires exclusive access to the engine; drop every SQL proxy "
          "taken from VexlorDB._conn (each holds the engine) before calling");
  }
  if (failure) std::rethrow_exception(failure);
}

// Every refusal the attach would give (a shared engine, an unknown name, a
// dimension or an identity the database would not take) is checked before
// anything is fetched. The model is then fetched (downloaded when it is not
// cached) under the call's shared borrow, with the interpreter lock
// released, so other threads' calls on this object go on meanwhile; only
// the checks and the attach take the object exclusively, and the attach
// checks again, since the engine may be shared or changed by then.
nb::object set_embedder_named(PyVexlorDB& self, ArgsOf<kSetEmbedderNamedParams> a) {
  const std::string& name = a.str<"name">();
  with_engine_alone(self, [&](VexlorDB& engine) { check_named_embedder(engine, name); });
  std::shared_ptr<Embedder> model =
      engine_call([&] { return DownloadedEmbedder::fetch(name); });
  with_engine_alone(self, [&](VexlorDB& engine) {
    attach_named_embedder(engine, name, std::move(model));
  });
  return nb::none();
}

nb::object status_read_policy(PyVexlorDB& self) {
  return nb::bool_(self.engine().status_read_policy());
}

constexpr Param kSetStatusReadPolicyParams[] = {{"exclude_superseded", conv::boolean}};

nb::object set_status_read_policy(PyVexlorDB& self, ArgsOf<kSetStatusReadPolicyParams> a) {
  const bool exclude = a.flag<"exclude_superseded">();
  VexlorDB& engine = self.engine();
  engine_call([&] { engine.set_status_read_policy(exclude); });
  return nb::none();
}

nb::object provenance_gate_mode(PyVexlorDB& self) {
  return py_str(self.engine().provenance_gate_mode().as_str());
}

// A gate mode word, parsed at conversion (so before the closed check);
// stored as the mode's ordinal.
void gate_mode_value(PyObject* obj, Value& out) {
  const std::string text = read_str(obj);
  try {
    out = static_cast<int64_t>(GateMode::parse(text).value());
  } catch (const VexlorDbError& e) {
    raise_engine_error(e);
  }
}
constexpr Converter kGateMode = Converter::of<int64_t>(&gate_mode_value);

constexpr Param kSetGateModeParams[] = {{"mode", kGateMode}};

nb::object set_provenance_gate_mode(PyVexlorDB& self, ArgsOf<kSetGateModeParams> a) {
  const auto mode = static_cast<GateMode::Value>(a.i64<"mode">());
  VexlorDB& engine = self.engine();
  engine_call([&] { engine.set_provenance_gate_mode(mode); });
  return nb::none();
}

const Registration kCoreMembers(
    "VexlorDB",
    {
        constructor<construct>({.name = "VexlorDB"}),
        static_method<with_default>({.name = "with_default"}),
        method<close>({.name = "close",
                       .borrow = Borrow::Exclusive,
                       .needs_open = false,
                       .inherited_ok = true}),
        method<stats>({.name = "stats"}),
        method<log_op>({.name = "_log_op"}),
        property<conn>({.name = "_conn"}),
        property<actor_id>({.name = "actor_id"}),
        property<is_encrypted>({.name = "is_encrypted"}),
        method<has_embedder>({.name = "has_embedder"}),
        method<set_embedder>(
            {.name = "set_embedder",
             .borrow = Borrow::Exclusive,
             .needs_open = false}),
        method<set_embedder_named>({.name = "set_embedder_named"}),
        method<status_read_policy>({.name = "status_read_policy"}),
        method<set_status_read_policy>({.name = "set_status_read_policy"}),
        method<provenance_gate_mode>({.name = "provenance_gate_mode"}),
        method<set_provenance_gate_mode>({.name = "set_provenance_gate_mode"}),
    });

// The parameter tables are read by name at compile time.
static_assert(ArgsOf<kOpenParams>::index_of<"model_dir">() == 4);
static_assert(ArgsOf<kLogOpParams>::index_of<"payload">() == 2);

// The host embedder is the only Python object the binding object holds, so
// it is all the garbage collector needs to see (an embedder that refers back
// to its database forms a cycle).
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<PyVexlorDB>(self)->embedder.ptr());
  return 0;
}

int clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<PyVexlorDB>(self)->embedder = nb::object();
  return 0;
}

// The method blocks of the class, one after the other, each in its own
// order; the families are registered from several files, whose static
// initialisation order is unspecified. Names of families not built yet keep
// their places for when they are.
constexpr std::string_view kMemberOrder[] = {
    // Core members.
    "with_default", "close", "stats", "_log_op", "_conn", "actor_id", "is_encrypted",
    "has_embedder", "set_embedder", "set_embedder_named", "status_read_policy",
    "set_status_read_policy", "provenance_gate_mode", "set_provenance_gate_mode",
    // Memory and recall.
    "record", "recall", "record_text", "recall_text", "recall_with_response", "recall_refine",
    "query", "get", "forget", "list_memories", "list_records", "chain_head", "decay", "correct",
    "history", "record_with_links", "link", "unlink", "linked_records", "recall_with_links",
    "reify_supersedes_links", "record_with_links_partial", "audit_leak_candidates",
    "record_batch", "recall_feedback", "reject_recalled", "run_learning",
    "last_learning_report", "learned_weights", "embed",
    // Cognition.
    "think", "deliver_trigger", "acknowledge_trigger", "act_on_trigger", "dismiss_trigger",
    "get_pending_triggers", "get_trigger_history", "get_patterns", "get_personality",
    "derive_personality", "set_personality_trait", "get_conflicts", "get_conflict",
    "resolve_conflict", "dismiss_conflict", "scan_conflicts",
    // Sessions, time and procedures.
    "session_start", "session_end", "active_session", "session_history",
    "session_abandon_stale", "stale", "upcoming", "entity_profile", "relationship_depth",
    "surface_procedural", "record_procedural", "reinforce_procedural", "procedural_stats",
    "reclassify_conflict", "substitution_categories", "substitution_members",
    "learn_category_members", "reset_category_to_seed",
    // Graph.
    "relate", "get_edges", "search_entities", "link_memory_entity", "backfill_memory_entities",
    // Maintenance, digests, turns, tasks, replication, storage tiers and indexes.
    "archive", "hydrate", "evict", "extract_ops_since", "apply_ops", "get_peer_watermark",
    "set_peer_watermark", "rebuild_vec_index", "rebuild_graph_index",
    "repair_tool_call_artifacts", "recalibrate_unused_importance", "split_oversized_episodes",
    "auto_resolve_conflicts", "prune_triggers", "skill_outcome_count", "run_maintenance_cycle",
    "last_maintenance_cycle", "session_digest", "what_changed_since",
    "draft_memories_from_summary", "auto_relate", "record_turn", "recent_turns", "clear_turns",
    "knowledge_gaps", "task_add", "task_update", "task_list", "task_get", "task_delete",
    // Packs.
    "seal_pack", "mount_pack", "unmount_pack", "unmount_all_packs", "mounted_packs",
    "install_pack", "uninstall_pack", "installed_packs", "pack_dir", "remount_installed",
    "read_pack_manifest", "generate_pack_keypair", "sign_pack", "sign_bytes", "verify_bytes",
    "pubkey_of", "trust_publisher", "untrust_publisher", "trusted_publishers", "pack_context",
    "adopt_embedder_identity", "embedder_identity",
};

}  // namespace

void add_vexlordb_class(nb::module_& m) {
  define_class<PyVexlorDB>(m, "VexlorDB", "VexlorDB",
                           {{Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(&clear)}},
                           kMemberOrder);
}

}  // namespace vexlordb::py
