#include "memories/batch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "knowledge/graph.h"
#include "knowledge/graph_index.h"
#include "memories/importance.h"
#include "memories/sanitize.h"
#include "memories/write_pipeline.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kBatchTarget = "vexlordb::engine::record";
constexpr std::string_view kBatchOp = "record_batch";
// The longest a batch waits for the compactor to bring the delta index's
// list back to its pace; it goes ahead after that. It waits in slices, and
// looks for an interrupt after each.
constexpr auto kPaceWait = std::chrono::seconds(2);
constexpr auto kPaceSlice = std::chrono::milliseconds(50);

std::string position(size_t i) { return str_cat("inputs[", i, "]: "); }

// The gate's refusal with its detail prefixed by the item's position.
[[noreturn]] void rethrow_at(const VexlorDbError& e, size_t i) {
  constexpr std::string_view kPrefix = "provenance rejected at ";
  std::string_view text = e.message();
  if (text.starts_with(kPrefix)) {
    text.remove_prefix(kPrefix.size());
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos) {
      throw VexlorDbError::ProvenanceInconsistent(
          text.substr(0, colon), str_cat(position(i), text.substr(colon + 2)));
    }
  }
  throw e;
}

// The items' texts, namespaces and verdicts after the checks.
struct Checked {
  std::vector<std::string> namespaces;
  std::vector<std::string> texts;
  std::vector<bool> flagged;
  std::vector<std::optional<PayloadDigest>> digests;
  std::vector<std::optional<size_t>> duplicate_of;
};

Checked check_items(VexlorDB& db, std::span<const RecordInput> inputs,
                    const Interrupt* interrupt) {
  const size_t n = inputs.size();
  Checked c;
  c.namespaces.reserve(n);
  for (const RecordInput& in : inputs) c.namespaces.push_back(effective_namespace(in.namespace_));
  c.flagged.resize(n);
  for (size_t i = 0; i < n; ++i) {
    check_interrupt(interrupt);
    const RecordInput& in = inputs[i];
    check_vector(kBatchOp, db.embedding_dim(), in.embedding, position(i));
    check_scalars(kBatchOp, in);
    try {
      c.flagged[i] = gate_record(db, in);
    } catch (const VexlorDbError& e) {
      if (e.kind() != ErrorKind::ProvenanceInconsistent) throw;
      rethrow_at(e, i);
    }
  }
  c.texts.reserve(n);
  for (const RecordInput& in : inputs) {
    check_interrupt(interrupt);
    c.texts.push_back(sanitize::sanitize_tool_call_artifacts(in.text));
  }
  c.digests.resize(n);
  c.duplicate_of.resize(n);
  std::map<std::pair<std::string_view, std::string_view>, size_t> first_use;
  for (size_t i = 0; i < n; ++i) {
    const RecordInput& in = inputs[i];
    if (!in.idempotency_key) continue;
    if (auto problem = idempotency_key_problem(*in.idempotency_key)) {
      throw VexlorDbError::InvalidIdempotencyKey(position(i) + *problem);
    }
    c.digests[i] = record_digest(in, c.texts[i], c.namespaces[i], PayloadApi::Record);
    auto [it, first] = first_use.try_emplace({c.namespaces[i], *in.idempotency_key}, i);
    if (first) continue;
    if (*c.digests[it->second] != *c.digests[i]) {
      throw VexlorDbError::IdempotencyConflict(
          c.namespaces[i], "",
          str_cat("inputs[", i, "] reuses inputs[", it->second,
                  "]'s idempotency key with a DIFFERENT payload \u2014 change the key or make "
                  "the payloads identical"));
    }
    c.duplicate_of[i] = it->second;
  }
  return c;
}

// Probes the committed claims of keyed items that are neither duplicates
// nor known replays yet; true when every position then resolves to a
// replay.
bool probe_replays(VexlorDB& db, Connection& conn, std::span<const RecordInput> inputs,
                   const Checked& c, std::vector<std::optional<std::string>>& replays) {
  bool all = true;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (c.digests[i] && !c.duplicate_of[i] && !replays[i]) {
      replays[i] = idempotency::probe_committed_claim(conn, db.encryption(), db.actor_id(),
                                                      c.namespaces[i], *inputs[i].idempotency_key,
                                                      *c.digests[i]);
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!replays[c.duplicate_of[i].value_or(i)]) all = false;
  }
  return all;
}

// Appends the matched names to `links`, each entity once (a few names per
// text: a scan of the list; "Dana's", stored by an earlier build, is the
// entity "Dana").
void add_links(std::vector<std::string>& links, std::vector<GraphIndex::EntityMatch> matches) {
  for (GraphIndex::EntityMatch& m : matches) {
    if (std::none_of(links.begin(), links.end(),
                     [&](const std::string& name) { return graph::same_entity(name, m.name); })) {
      links.push_back(std::move(m.name));
    }
  }
}

// What a record's text mentions, found outside the writer: its words, and
// the heuristic entities of the records before it in the batch that it
// mentions.
struct Mentions {
  std::vector<std::string> words;
  std::vector<GraphIndex::EntityMatch> of_earlier_records;
};

// Sets each record's heuristic entities (and links, for now, to them) and
// finds which names of the records before it in the batch it mentions
// (names whose words occur as a contiguous run of the text's words), in the
// order they were found: the batch's names are looked up in an index of
// their own, by the text's word windows, so the cost follows the batch's
// texts.
std::vector<Mentions> extract_entities(std::span<PreparedRecord> records,
                                       const Interrupt* interrupt) {
  std::vector<Mentions> mentions(records.size());
  GraphIndex earlier;  // the heuristic entities of the records so far
  for (size_t k = 0; k < records.size(); ++k) {
    check_interrupt(interrupt);
    PreparedRecord& rec = records[k];
    mentions[k].words = graph::tokenize(rec.text);
    ExtractedEntities& x = rec.extracted.emplace();
    x.entities = graph::extract_heuristic_entities(rec.text);
    x.links = x.entities;
    x.stated = statements::read_statements(rec.text);
    if (k > 0) mentions[k].of_earlier_records = earlier.entity_matches_query(mentions[k].words);
    for (const std::string& name : x.entities) earlier.ensure_entity(name, "unknown", 0);
  }
  return mentions;
}

// Under the writer: links each record to its heuristic entities, then to
// the names its text mentions among the graph index's names (in the
// index's node order), then to the mentioned names of the records before it
// in the batch, as recording the texts one by one would link them. The
// index is read under the writer, where it holds every commit: a name that
// another memory's extraction made known after extract_entities ran is
// found too (read before the writer, a record written after that memory
// would miss it). It answers each text by looking its word windows up,
// under one hold of its read lock for the whole batch, so the cost follows
// the batch's texts, not the number of names the graph holds.
void link_mentions(VexlorDB& db, std::span<PreparedRecord> records,
                   std::vector<Mentions> mentions, const Interrupt* interrupt) {
  db.with_graph_read([&](const GraphIndex& g) {
    for (size_t k = 0; k < records.size(); ++k) {
      check_interrupt(interrupt);
      add_links(records[k].extracted->links, g.entity_matches_query(mentions[k].words));
    }
  });
  for (size_t k = 0; k < records.size(); ++k) {
    add_links(records[k].extracted->links, std::move(mentions[k].of_earlier_records));
  }
}

// Waits, holding nothing, while the delta index's list is past its pace, at
// most kPaceWait.
void wait_for_pace(DeltaIndex& delta, const Interrupt* interrupt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kPaceWait;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    if (delta.wait_for_pace(std::min<Clock::duration>(kPaceSlice, deadline - now))) return;
    check_interrupt(interrupt);
  }
}

}  // namespace

std::vector<std::string> assemble_rids(const std::vector<std::optional<size_t>>& duplicate_of,
                                       const std::vector<std::optional<std::string>>& replays,
                                       const std::vector<std::optional<std::string>>& written) {
  std::vector<std::string> rids;
  rids.reserve(duplicate_of.size());
  for (size_t i = 0; i < duplicate_of.size(); ++i) {
    const size_t j = duplicate_of[i].value_or(i);
    if (replays[j]) {
      rids.push_back(*replays[j]);
    } else if (written[j]) {
      rids.push_back(*written[j]);
    } else {
      throw VexlorDbError::InvalidInput("every position resolves to a hit or a written rid");
    }
  }
  return rids;
}

std::vector<std::string> record_batch(VexlorDB& db, std::span<const RecordInput> inputs,
                                      const Interrupt* interrupt) {
  const size_t n = inputs.size();
  LOG_INFO(kBatchTarget, "record_batch", {{"batch_size", std::to_string(n)}});
  if (n == 0) return {};

  // Checks: nothing is held or written.
  const Checked c = check_items(db, inputs, interrupt);
  std::vector<std::optional<std::string>> replays(n);
  std::vector<std::optional<std::string>> written(n);
  bool any_key = false;
  for (const auto& d : c.digests) any_key = any_key || d.has_value();
  if (any_key) {
    ConnectionGuard conn = db.writer();
    if (probe_replays(db, *conn, inputs, c, replays)) {
      return assemble_rids(c.duplicate_of, replays, written);
    }
  }

  // The cutover gate, held until the batch returns.
  std::optional<SyncWriteGuard> slot = db.write_router().try_enter_sync_writer();
  if (!slot) throw VexlorDbError::BatchDeferredDuringReembed(n);

  // Prepare and extract, outside the writer.
  std::vector<PreparedRecord> records;
  std::vector<size_t> positions;
  records.reserve(n);
  positions.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    check_interrupt(interrupt);
    if (c.duplicate_of[i] || replays[i]) continue;
    const RecordInput& in = inputs[i];
    records.push_back(prepare_record(
        db, in, Admission{c.texts[i], c.namespaces[i], c.flagged[i], c.digests[i]},
        in.embedding));
    positions.push_back(i);
  }
  std::vector<Mentions> mentions = extract_entities(records, interrupt);

  // A batch can outrun the compactor; it waits, holding nothing, while the
  // delta index's list is past its pace, so searches keep scanning a short
  // list (the write itself never fails for it).
  std::shared_ptr<const SearchState> state = db.search_state();
  wait_for_pace(*state->delta, interrupt);

  // One write transaction on the writer bounds the batch: any failure
  // before the commit rolls all of it back. No savepoint is opened inside
  // it: under an open savepoint SQLite copies every page the batch changes
  // into its in-memory statement sub-journal, and each statement's end
  // walks that journal from its start, so the cost of a record would grow
  // with the batch. The stage probes keyed items once more in the
  // transaction, and an item a committed write turns out to hold is a
  // replay. The interrupt is looked at for the last time before the commit;
  // from the commit on, the batch finishes.
  RecordStage stage(db, std::move(state), StageRoute::kBatch, interrupt);
  WriteScope scope = db.begin_write();
  link_mentions(db, records, std::move(mentions), interrupt);
  std::vector<std::string> rids = stage.stage(scope.conn(), records);
  check_interrupt(interrupt);
  scope.commit();
  stage.publish();

  for (size_t k = 0; k < records.size(); ++k) {
    auto& slot_of = rids[k] == records[k].rid ? written : replays;
    slot_of[positions[k]] = std::move(rids[k]);
  }
  return assemble_rids(c.duplicate_of, replays, written);
}

}  // namespace vexlordb::memories
