#include "memories/batch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/blake3.h"
#include "base/compression.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "engine/oplog_payload.h"
#include "engine/reservation.h"
#include "engine/savepoint.h"
#include "knowledge/graph.h"
#include "memories/importance.h"
#include "memories/record_entries.h"
#include "memories/record_payload.h"
#include "memories/sanitize.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kRecordTarget = "vexlordb::engine::record";
constexpr std::string_view kOp = "record_batch";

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

// One item the batch writes, with what the writing needs of it.
struct NewItem {
  size_t index = 0;
  std::string rid;
  std::string op_id;
  uint64_t seq = 0;
  double now = 0;
  double importance = 0;              // calibrated
  // Stored forms (sealed on an encrypted database), made before the lock.
  std::string stored_text, stored_metadata;
  Blob stored_embedding;
  std::array<uint8_t, 32> embedding_hash{};
  std::vector<std::string> entities;  // heuristic entities, first-seen order
  std::vector<std::string> links;     // the entities, then known names the text mentions
};

// The items' texts, namespaces and verdicts after the checks.
struct Checked {
  std::vector<std::string> namespaces;
  std::vector<std::string> texts;
  std::vector<bool> flagged;
  std::vector<std::optional<PayloadDigest>> digests;
  std::vector<std::optional<size_t>> duplicate_of;
};

Checked check_items(VexlorDB& db, std::span<const RecordInput> inputs) {
  const size_t n = inputs.size();
  Checked c;
  c.namespaces.reserve(n);
  for (const RecordInput& in : inputs) c.namespaces.push_back(effective_namespace(in.namespace_));
  c.flagged.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const RecordInput& in = inputs[i];
    check_vector(kOp, db.embedding_dim(), in.embedding, position(i));
    check_scalars(kOp, in);
    try {
      c.flagged[i] = gate_record(db, in);
    } catch (const VexlorDbError& e) {
      if (e.kind() != ErrorKind::ProvenanceInconsistent) throw;
      rethrow_at(e, i);
    }
  }
  c.texts.reserve(n);
  for (const RecordInput& in : inputs) {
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
      replays[i] = idempotency::probe_committed_claim(conn, db.actor_id(), c.namespaces[i],
                                                      *inputs[i].idempotency_key, *c.digests[i]);
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!replays[c.duplicate_of[i].value_or(i)]) all = false;
  }
  return all;
}

// The entity names of the graph index, copied under its read lock, each
// split into words once and indexed by its first word, so that matching
// them against a text costs one lookup per word of the text.
class KnownNames {
 public:
  explicit KnownNames(VexlorDB& db) {
    names_ = db.with_graph_read([](const GraphIndex& g) {
      std::vector<std::string> names;
      names.reserve(g.node_count());
      for (uint32_t id = 0; id < g.node_count(); ++id) names.push_back(g.node_name(id));
      return names;
    });
    words_.reserve(names_.size());
    for (uint32_t i = 0; i < names_.size(); ++i) {
      words_.push_back(graph::tokenize(names_[i]));
      if (!words_.back().empty()) by_first_word_[words_.back().front()].push_back(i);
    }
  }

  // Appends to `out` the names whose words occur as a contiguous run of
  // `text_words` (graph::entity_matches_text), in snapshot order, except
  // those already in `out`.
  void append_matches(std::span<const std::string> text_words,
                      std::vector<std::string>& out) const {
    std::vector<uint32_t> found;
    for (size_t k = 0; k < text_words.size(); ++k) {
      auto it = by_first_word_.find(text_words[k]);
      if (it == by_first_word_.end()) continue;
      for (uint32_t i : it->second) {
        const std::vector<std::string>& w = words_[i];
        if (k + w.size() <= text_words.size() &&
            std::equal(w.begin(), w.end(), text_words.begin() + static_cast<ptrdiff_t>(k))) {
          found.push_back(i);
        }
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (uint32_t i : found) {
      if (std::find(out.begin(), out.end(), names_[i]) == out.end()) out.push_back(names_[i]);
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> words_;
  std::unordered_map<std::string, std::vector<uint32_t>> by_first_word_;
};

void extract(NewItem& item, std::string_view text, const KnownNames& known) {
  const std::vector<std::string> words = graph::tokenize(text);
  item.entities = graph::extract_heuristic_entities(text);
  item.links = item.entities;
  known.append_matches(words, item.links);
}

void log_extraction(const NewItem& item, std::string_view text, const RecordInput& in,
                    const std::string& ns) {
  const graph::TextFeatures f = graph::analyze_text_features(text, item.entities);
  const size_t matched =
      item.links.size() > item.entities.size() ? item.links.size() - item.entities.size() : 0;
  log_event(LogLevel::Info, "vexlordb::audit::extraction", "extraction audit",
            {{"namespace", ns},
             {"memory_rid", item.rid},
             {"domain", in.domain},
             {"source", in.source},
             {"extractor_version", "heuristic_v1"},
             {"batch", "true"},
             {"char_length", std::to_string(f.char_length)},
             {"sentence_count", std::to_string(f.sentence_count)},
             {"entity_count", std::to_string(f.entity_count)},
             {"entities_matched_in_graph", std::to_string(matched)},
             {"negation_cue_count", std::to_string(f.negation_cue_count)},
             {"temporal_cue_count", std::to_string(f.temporal_cue_count)},
             {"modality_cue_count", std::to_string(f.modality_cue_count)},
             {"has_compound_markers", f.has_compound_markers ? "true" : "false"},
             {"likely_assertion", f.likely_assertion ? "true" : "false"}});
}

// Rows per INSERT statement. One statement writes many rows: each statement
// inside a transaction makes the full-text index flush what it gathered, so
// fewer statements mean fewer, larger full-text segments.
constexpr size_t kRowsPerInsert = 256;
constexpr int kMemoryColumns = 19;

std::string insert_memories_sql(size_t rows) {
  std::string sql =
      "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
      "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
      "emotional_state, embedding_generation, idempotency_key, origin_actor) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (int k = 0; k < kMemoryColumns; ++k) sql += k == 0 ? "?" : ", ?";
    sql += ")";
  }
  return sql;
}

// Binds the rows items[start, start + rows) to `st` and runs it.
void insert_chunk(Statement& st, const std::vector<NewItem>& items, size_t start, size_t rows,
                  std::span<const RecordInput> inputs, const Checked& c, int64_t generation,
                  const std::string& actor_id) {
  for (size_t r = 0; r < rows; ++r) {
    const NewItem& item = items[start + r];
    const RecordInput& in = inputs[item.index];
    const bool keyed = in.idempotency_key.has_value();
    const int base = static_cast<int>(r) * kMemoryColumns;
    st.bind(base + 1, item.rid);
    st.bind(base + 2, in.memory_type);
    st.bind(base + 3, item.stored_text);
    st.bind(base + 4, item.stored_embedding);
    st.bind(base + 5, item.now);
    st.bind(base + 6, item.now);
    st.bind(base + 7, item.importance);
    st.bind(base + 8, in.half_life);
    st.bind(base + 9, item.now);
    st.bind(base + 10, in.valence);
    st.bind(base + 11, item.stored_metadata);
    st.bind(base + 12, c.namespaces[item.index]);
    st.bind(base + 13, in.certainty);
    st.bind(base + 14, in.domain);
    st.bind(base + 15, in.source);
    st.bind(base + 16, in.emotional_state);
    st.bind(base + 17, generation);
    st.bind(base + 18, in.idempotency_key);
    st.bind(base + 19, keyed ? std::optional<std::string>(actor_id) : std::nullopt);
  }
  st.run();
}

// The memory rows of the new items, in item order. Only the full-size
// statement is kept prepared: a remainder's size varies from batch to batch.
void insert_rows(Connection& conn, const std::vector<NewItem>& items,
                 std::span<const RecordInput> inputs, const Checked& c, int64_t generation,
                 const std::string& actor_id) {
  for (size_t start = 0; start < items.size(); start += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, items.size() - start);
    if (rows == kRowsPerInsert) {
      static const std::string kFullSql = insert_memories_sql(kRowsPerInsert);
      CachedStatement st = cached_statement(conn, kFullSql);
      insert_chunk(*st, items, start, rows, inputs, c, generation, actor_id);
    } else {
      Statement st = conn.prepare(insert_memories_sql(rows));
      insert_chunk(st, items, start, rows, inputs, c, generation, actor_id);
    }
  }
}

// Publishes the vectors of a committed batch too large to stage: as many
// as the delta list has room for, then a compaction on this thread (which
// holds no lock) to make room, until every vector is in. False when no room
// could be made for kPublishPatience, or the index refused a vector.
constexpr std::chrono::seconds kPublishPatience(10);

bool publish_in_runs(DeltaIndex& delta, const std::vector<NewItem>& items,
                     std::span<const RecordInput> inputs) {
  auto last_progress = std::chrono::steady_clock::now();
  for (const NewItem& item : items) {
    while (true) {
      try {
        delta.append_inner(item.rid, inputs[item.index].embedding, item.seq, /*published=*/true);
        break;
      } catch (const VexlorDbError& e) {
        if (e.kind() != ErrorKind::Backpressure) return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (delta.compact() > 0) {
        last_progress = now;
      } else if (now - last_progress > kPublishPatience) {
        return false;
      } else {
        // The list is full of entries other writers have staged but not
        // yet published; they are published or withdrawn shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  return true;
}

constexpr std::string_view kUpsertEntity =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, "
    "?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = "
    "mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' "
    "THEN ?2 ELSE entity_type END";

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

std::vector<std::string> record_batch(VexlorDB& db, std::span<const RecordInput> inputs) {
  const size_t n = inputs.size();
  LOG_INFO(kRecordTarget, "record_batch", {{"batch_size", std::to_string(n)}});
  if (n == 0) return {};
  const EncryptionProvider* enc = db.encryption();

  // Checks: nothing is held or written.
  const Checked c = check_items(db, inputs);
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
  const std::shared_ptr<const SearchState> state = db.search_state();
  const auto generation = static_cast<int64_t>(state->generation);

  // Extraction, outside every lock.
  const KnownNames known(db);
  std::vector<NewItem> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (c.duplicate_of[i] || replays[i]) continue;
    NewItem& item = items.emplace_back();
    item.index = i;
    extract(item, c.texts[i], known);
    const Blob bytes = serialize_f32(inputs[i].embedding);
    Blake3Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    item.embedding_hash = hasher.finalize();
    const std::string metadata_text = payload_text(inputs[i].metadata);
    item.stored_text = encrypt_text(enc, c.texts[i]);
    item.stored_metadata = encrypt_text(enc, metadata_text);
    item.stored_embedding = encrypt_embedding(enc, bytes);
  }

  BatchReservationGuard reservation(state->delta, items.size());
  bool oversize = false;
  {
    WriteScope scope = db.begin_write();
    Connection& conn = scope.conn();
    // Read under the writer: sessions start and end with it held, so every
    // row of this batch is stamped with a session that is active at commit.
    std::unordered_map<std::string, std::optional<std::string>> sessions;
    for (const std::string& ns : c.namespaces) {
      if (!sessions.contains(ns)) sessions.emplace(ns, db.active_session(ns));
    }
    if (any_key) {
      if (probe_replays(db, conn, inputs, c, replays)) {
        return assemble_rids(c.duplicate_of, replays, written);
      }
      std::erase_if(items, [&](const NewItem& item) { return replays[item.index].has_value(); });
    }
    // Vectors are staged before any SQL runs, so a full delta index refuses
    // the batch first. A batch with more new records than the delta index
    // holds at all could never be staged: its vectors are published after
    // the commit instead (publish_in_runs).
    oversize = items.size() > state->delta->capacity();
    for (NewItem& item : items) {
      item.rid = new_id();
      item.seq = db.next_delta_seq();
      if (!oversize) reservation.reserve(item.rid, inputs[item.index].embedding, item.seq);
      item.op_id = new_id();
    }

    SavepointGuard savepoint(conn, "batch_record");
    for (const NewItem& item : items) {
      const RecordInput& in = inputs[item.index];
      if (!in.idempotency_key) continue;
      idempotency::IdempotencyClaim claim{
          db.actor_id(), c.namespaces[item.index], *in.idempotency_key, item.rid,
          *c.digests[item.index], item.op_id, "batch", generation};
      if (auto existing = idempotency::claim_in_tx(conn, claim).replay_rid) {
        throw VexlorDbError::IdempotencyConflict(
            c.namespaces[item.index], *existing,
            str_cat("inputs[", item.index,
                    "]: claim committed between the locked probe and the batch transaction "
                    "\u2014 impossible under the engine's single-writer conn unless the claims "
                    "table is written outside the engine"));
      }
    }

    for (NewItem& item : items) {
      item.now = now_secs();
      item.importance = calibrated_importance_on(conn, c.namespaces[item.index],
                                                 inputs[item.index].importance);
    }
    insert_rows(conn, items, inputs, c, generation, db.actor_id());
    for (const NewItem& item : items) {
      const size_t i = item.index;
      AdmittedRecord rec{&inputs[i], c.texts[i], c.namespaces[i], item.importance, c.flagged[i],
                         c.digests[i]};
      nlohmann::json payload = record_payload(rec, item.rid, item.now, db.actor_id());
      seal_memory_content(enc, payload);
      append_record_entry(db, conn, item.op_id, item.rid, payload_text(payload),
                          item.embedding_hash, generation);
    }

    for (const NewItem& item : items) {
      const std::optional<std::string>& session = sessions.at(c.namespaces[item.index]);
      if (!session) continue;
      conn.execute("UPDATE memories SET session_id = ?1 WHERE rid = ?2", *session, item.rid);
      conn.execute("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1",
                   *session);
    }

    {
      const double now = now_secs();
      Statement upsert = conn.prepare(kUpsertEntity);
      Statement link = conn.prepare(
          "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
      for (const NewItem& item : items) {
        for (const std::string& name : item.entities) {
          upsert.reset();
          upsert.bind_all(name, graph::classify_entity_type(name), now);
          upsert.run();
        }
        for (const std::string& name : item.links) {
          link.reset();
          link.bind_all(item.rid, name);
          link.run();
        }
      }
    }

    for (const NewItem& item : items) {
      advance_importance_stats_in_tx(conn, c.namespaces[item.index], inputs[item.index].importance);
    }
    savepoint.release();
    scope.commit();
    reservation.mark_committed();
  }

  // Durable from here; nothing below fails the batch.
  db.with_graph_write([&](GraphIndex& g) {
    for (const NewItem& item : items) {
      for (const std::string& name : item.links) {
        g.add_entity(name, graph::classify_entity_type(name));
        g.link_memory(item.rid, name);
      }
    }
    return 0;
  });
  if (log_enabled()) {
    for (const NewItem& item : items) {
      log_extraction(item, c.texts[item.index], inputs[item.index], c.namespaces[item.index]);
    }
  }
  const bool published = oversize ? publish_in_runs(*state->delta, items, inputs)
                                  : reservation.complete();
  if (!published) {
    LOG_WARN(kRecordTarget,
             "reserved batch vector entries missing at publish \u2014 rows are durable but "
             "unsearchable until the index is rebuilt from SQL",
             {{"batch_size", std::to_string(items.size())}});
  }
  for (const NewItem& item : items) db.bump_visible_seq(c.namespaces[item.index], item.seq);
  for (const NewItem& item : items) {
    if (c.flagged[item.index]) db.provenance_flagged_counter().fetch_add(1);
  }
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    for (const NewItem& item : items) {
      const RecordInput& in = inputs[item.index];
      rows.insert(item.rid, ScoringRow{.created_at = item.now,
                                       .importance = item.importance,
                                       .half_life = in.half_life,
                                       .last_access = item.now,
                                       .valence = in.valence,
                                       .consolidation_status = "active",
                                       .memory_type = in.memory_type,
                                       .namespace_ = c.namespaces[item.index],
                                       .access_count = 0,
                                       .certainty = in.certainty,
                                       .domain = in.domain,
                                       .source = in.source,
                                       .emotional_state = in.emotional_state});
    }
    return 0;
  });
  for (const NewItem& item : items) written[item.index] = item.rid;
  return assemble_rids(c.duplicate_of, replays, written);
}

}  // namespace vexlordb::memories
