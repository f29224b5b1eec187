// The record-lifecycle members of the Python class VexlorDB: corrections
// and their revision history, the listings, chain heads and the decay
// report, with the converters of their results.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memories/correct.h"
#include "memories/decay.h"
#include "memories/history.h"
#include "memories/listing.h"
#include "py_engine/py_vexlordb.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

// ---------------------------------------------------------------------------
// Converters

nb::object correction_to_dict(const memories::CorrectionResult& r) {
  // The keys are what Python callers read, so renaming one changes the interface even though the
  // C++ code still compiles.
  nb::dict d;
  d["original_rid"] = py_str(r.original_rid);
  d["corrected_rid"] = py_str(r.corrected_rid);
  d["original_tombstoned"] = nb::bool_(r.original_tombstoned);
  d["revision_num"] = nb::int_(r.revision_num);
  return d;
}

nb::object revision_to_dict(const memories::RecordRevision& r) {
  nb::dict d;
  d["revision_id"] = py_str(r.revision_id);
  d["rid"] = py_str(r.rid);
  d["revision_num"] = nb::int_(r.revision_num);
  d["prior_text"] = py_str(r.prior_text);
  // The metadata is stored as JSON and turned into Python values here, so the caller does not have
  // to parse a string.
  d["prior_metadata"] = json_to_py(r.prior_metadata);
  d["prior_importance"] = nb::float_(r.prior_importance);
  d["prior_valence"] = nb::float_(r.prior_valence);
  d["reason"] = py_str(r.reason);
  d["applied_at"] = nb::float_(r.applied_at);
  d["origin_actor"] = py_str(r.origin_actor);
  // Both embedding fields are optional in the revision. Their keys are set either way, so a caller
  // can look them up without testing for the key first.
  d["prior_embedding_model"] = py_opt_str(r.prior_embedding_model);
  d["prior_embedding_hash"] = py_opt_str(r.prior_embedding_hash);
  return d;
}

nb::object decayed_to_dict(const memories::DecayedMemory& m) {
  nb::dict d;
  d["rid"] = py_str(m.rid);
  d["text"] = py_str(m.text);
  // The key is "type" although the field is memory_type, so a search for the field name alone does
  // not find its Python readers.
  d["type"] = py_str(m.memory_type);
  d["original_importance"] = nb::float_(m.original_importance);
  d["current_score"] = nb::float_(m.current_score);
  d["days_since_access"] = nb::float_(m.days_since_access);
  return d;
}

// An empty optional becomes None; otherwise the memory gets the dict form of memory_to_dict.
// chain_head uses this to answer when there is no head.
nb::object optional_memory(const std::optional<memories::Memory>& m) {
  return m ? memory_to_dict(*m) : nb::none();
}

// ---------------------------------------------------------------------------
// Corrections

constexpr Param kCorrectParams[] = {{"rid", conv::str},
                                    {"reason", conv::str},
                                    {"new_text", conv::opt_str, kNone},
                                    {"metadata_merge", conv::opt_dict, kNone},
                                    {"new_importance", conv::opt_f64, kNone},
                                    {"new_valence", conv::opt_f64, kNone}};

// A new text goes to the engine's embedder when it has one. Otherwise a
// host embedder computes the vector here, with the search generation read
// first: a re-embedding cutover that completes while the host embeds makes
// the engine defer the correction instead of indexing a stale vector.
nb::object correct(PyVexlorDB& self, ArgsOf<kCorrectParams> a) {
  // The change is gathered in full before the engine is called. An argument left at None leaves
  // its optional empty, so the engine can tell "keep the old value" from a new value such as an
  // importance of 0.0.
  memories::Correction change;
  change.reason = a.str<"reason">();
  change.new_text = a.opt_str<"new_text">();
  // The merge dict is made of Python objects, so it is converted to JSON here, before engine_call.
  // Without the argument, metadata_merge keeps its default and no conversion takes place.
  if (a.has<"metadata_merge">()) {
    change.metadata_merge = py_to_json(a.object<"metadata_merge">().ptr(), "metadata_merge");
  }
  change.new_importance = a.opt<double, "new_importance">();
  change.new_valence = a.opt<double, "new_valence">();
  const std::string& rid = a.str<"rid">();
  // This copy of the shared pointer holds a share of the engine until the function returns, so the
  // engine outlives the run of the host embedder. It is also the form in which embed_text takes
  // the engine.
  std::shared_ptr<VexlorDB> engine = self.inner;

  memories::CorrectionResult result;
  // All three conditions must hold for the host path. A correction of only the importance has no
  // new text and takes the other branch, as does one where the engine has its own embedder. With
  // no embedder on either side the text still goes to memories::correct, which has to decide what
  // to do with it.
  if (change.new_text && !engine->has_embedder() && self.embedder.is_valid()) {
    // Say the generation is 7 here and a cutover makes it 8 while the host embeds. The engine is
    // then handed 7 and can see the mismatch; read after embed_text, the value would be 8 and the
    // stale vector would look current.
    const uint64_t generation = engine->search_state()->generation;
    std::vector<float> vector = embed_text(engine, self.embedder, *change.new_text);
    // The vector is moved out inside the lambda, so the lambda may run only once; a second run
    // would pass on a vector whose contents may be gone.
    result = engine_call([&] {
      return memories::correct_with_embedding(*engine, rid, change, std::move(vector), generation);
    });
  } else {
    result = engine_call([&] { return memories::correct(*engine, rid, change); });
  }
  return correction_to_dict(result);
}

constexpr Param kHistoryParams[] = {{"rid", conv::str}};

nb::object history(PyVexlorDB& self, ArgsOf<kHistoryParams> a) {
  const std::string& rid = a.str<"rid">();
  VexlorDB& engine = self.engine();
  const std::vector<memories::RecordRevision> revisions =
      engine_call([&] { return memories::history(engine, rid); });
  // The list keeps the order in which the engine returned the revisions, and no revisions gives an
  // empty list.
  nb::list out;
  for (const memories::RecordRevision& r : revisions) out.append(revision_to_dict(r));
  return out;
}

// ---------------------------------------------------------------------------
// Reads

constexpr Param kDecayParams[] = {{"threshold", conv::bound, 0.01}};

// The threshold, 0.01 by default, goes to the engine as it is, and the engine picks the memories.
// Each dict holds both original_importance and current_score, so a caller can compare the two
// without a second read.
nb::object decay(PyVexlorDB& self, ArgsOf<kDecayParams> a) {
  const double threshold = a.f64<"threshold">();
  VexlorDB& engine = self.engine();
  const std::vector<memories::DecayedMemory> faded =
      engine_call([&] { return memories::decay(engine, threshold); });
  nb::list out;
  for (const memories::DecayedMemory& m : faded) out.append(decayed_to_dict(m));
  return out;
}

// This listing pages by cursor: since_rid goes in and next_cursor comes out. list_memories instead
// pages by offset and reports a total.
constexpr Param kListRecordsParams[] = {
    {"namespace", conv::opt_str, kNone}, {"kind", conv::opt_str, kNone},
    {"drive_id", conv::opt_str, kNone},  {"memory_type", conv::opt_str, kNone},
    {"domain", conv::opt_str, kNone},    {"since_rid", conv::opt_str, kNone},
    {"limit", conv::u64, 50},            {"order", conv::str, "asc"}};

nb::object list_records(PyVexlorDB& self, ArgsOf<kListRecordsParams> a) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // these lines cannot be sorted freely. The field is namespace_ because namespace is a C++
  // keyword; the Python argument has no underscore.
  const memories::RecordFilter filter{.namespace_ = a.opt_str<"namespace">(),
                                      .kind = a.opt_str<"kind">(),
                                      .drive_id = a.opt_str<"drive_id">(),
                                      .memory_type = a.opt_str<"memory_type">(),
                                      .domain = a.opt_str<"domain">()};
  const std::optional<std::string> since_rid = a.opt_str<"since_rid">();
  const uint64_t limit = a.u64<"limit">();
  // The order is passed on as text and not checked here, so accepting or refusing a value other
  // than "asc" is up to memories::list_records.
  const std::string& order = a.str<"order">();
  VexlorDB& engine = self.engine();
  const memories::RecordPage page = engine_call(
      [&] { return memories::list_records(engine, filter, since_rid, limit, order); });
  nb::dict d;
  d["records"] = memories_to_list(page.records);
  d["next_cursor"] = py_opt_str(page.next_cursor);
  // This is the limit that was asked for, not the number of records returned: with a limit of 50
  // and 3 records on the page it is 50.
  d["limit"] = nb::int_(limit);
  return d;
}

constexpr Param kListMemoriesParams[] = {
    {"limit", conv::u64, 50},          {"offset", conv::u64, 0},
    {"domain", conv::opt_str, kNone},  {"memory_type", conv::opt_str, kNone},
    {"namespace", conv::opt_str, kNone}, {"sort_by", conv::str, "created_at"}};

nb::object list_memories(PyVexlorDB& self, ArgsOf<kListMemoriesParams> a) {
  const uint64_t limit = a.u64<"limit">();
  const uint64_t offset = a.u64<"offset">();
  const memories::MemoryFilter filter{.domain = a.opt_str<"domain">(),
                                      .memory_type = a.opt_str<"memory_type">(),
                                      .namespace_ = a.opt_str<"namespace">()};
  // Like order in list_records, the sort key goes to the engine as plain text without a check
  // here.
  const std::string& sort_by = a.str<"sort_by">();
  VexlorDB& engine = self.engine();
  const memories::MemoryPage page = engine_call(
      [&] { return memories::list_memories(engine, limit, offset, filter, sort_by); });
  nb::dict d;
  d["memories"] = memories_to_list(page.memories);
  d["total"] = nb::int_(page.total);
  // The offset is the caller's own value handed back. The limit is not, so the caller must
  // remember it to work out the next page: offset 100 with limit 50 continues at 150.
  d["offset"] = nb::int_(offset);
  return d;
}

// The namespace is required here, while the two listings accept None for it.
constexpr Param kChainHeadParams[] = {{"namespace", conv::str}};

nb::object chain_head(PyVexlorDB& self, ArgsOf<kChainHeadParams> a) {
  const std::string& ns = a.str<"namespace">();
  VexlorDB& engine = self.engine();
  const std::optional<memories::Memory> head =
      engine_call([&] { return memories::chain_head(engine, ns); });
  return optional_memory(head);
}

const Registration kLifecycleMembers(
    "VexlorDB",
    {
        method<correct>({.name = "correct"}),
        method<history>({.name = "history"}),
        method<decay>({.name = "decay"}),
        method<list_records>({.name = "list_records"}),
        method<list_memories>({.name = "list_memories"}),
        method<chain_head>({.name = "chain_head"}),
    });

}  // namespace

}  // namespace vexlordb::py
