// The pending-operation drain: one pass applies the oldest pending entries
// of the operation log by type and marks them applied.
//
// Entries are not claimed: concurrent passes may apply one entry twice, so
// every handler is safe to repeat (inserts that ignore duplicates, mention
// counts raised only for new links, an edge check before claim ingestion).
// An entry that cannot be applied now stays pending; the pass walks past it
// to later entries, so a block of stuck entries at the head of the log
// cannot stall everything behind it.

#include "base/compression.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "knowledge/graph.h"

namespace vexlordb {

namespace {

constexpr const char* kTarget = "vexlordb::ingest::materialize";

struct PendingEntry {
  std::string op_id;
  std::string op_type;
  std::vector<uint8_t> hlc;
  std::string payload;
};

nlohmann::json parse_payload(const std::string& text, std::string_view what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::InvalidInput(str_cat(what, ": payload parse failed: ", e.what()));
  }
}

std::optional<std::string> member_text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> member_number(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string required_text(const nlohmann::json& obj, const char* key, std::string_view what) {
  auto value = member_text(obj, key);
  if (!value) throw VexlorDbError::InvalidInput(str_cat(what, ": missing ", key));
  return *value;
}

// The heuristic type of each entity name, in order.
std::vector<std::string> entity_types(const std::vector<std::string>& names) {
  std::vector<std::string> types;
  types.reserve(names.size());
  for (const std::string& name : names) types.push_back(graph::classify_entity_type(name));
  return types;
}

// Adds each name with its type to the graph index (one more mention) and
// links the memory to it. The caller has written the links to the tables
// and released the writer.
void link_in_graph(GraphIndex& g, const std::string& rid, const std::vector<std::string>& names,
                   const std::vector<std::string>& types) {
  for (size_t i = 0; i < names.size(); ++i) {
    g.add_entity(names[i], types[i]);
    g.link_memory(rid, names[i]);
  }
}

// The pending entries after `after` (hlc, op_id), oldest first.
std::vector<PendingEntry> read_page(VexlorDB& db, const std::optional<PendingEntry>& after,
                                    int64_t limit) {
  std::vector<PendingEntry> page;
  ConnectionGuard c = db.read_conn();
  Statement st =
      after ? c->prepare(
                  "SELECT op_id, op_type, payload, hlc FROM oplog WHERE applied = 0 AND (hlc > ?1 "
                  "OR (hlc = ?1 AND op_id > ?2)) ORDER BY hlc, op_id LIMIT ?3")
            : c->prepare(
                  "SELECT op_id, op_type, payload, hlc FROM oplog WHERE applied = 0 ORDER BY hlc, "
                  "op_id LIMIT ?3");
  if (after) st.bind(1, std::span<const uint8_t>(after->hlc)).bind(2, after->op_id);
  st.bind(3, limit);
  while (st.step()) {
    page.push_back({st.column_text(0), st.column_text(1), st.column_blob(3), st.column_text(2)});
  }
  return page;
}

}  // namespace

size_t VexlorDB::apply_pending_ops_once(int64_t limit) {
  if (limit <= 0) return 0;
  size_t applied = 0;
  std::optional<PendingEntry> cursor;
  // Keep paging while every entry read so far had to stay pending.
  for (;;) {
    std::vector<PendingEntry> page = read_page(*this, cursor, limit);
    if (page.empty()) return applied;
    const bool full_page = page.size() == static_cast<size_t>(limit);
    for (const PendingEntry& entry : page) {
      const std::string& type = entry.op_type;
      std::string_view failure_message;
      try {
        if (type == "record") {
          if (reembed_status()) {
            log_event(LogLevel::Trace, kTarget, "Layer 5: reembed in flight; deferring queued record",
                      {{"op_id", entry.op_id}});
            continue;
          }
          failure_message = "Layer 5 queued reembed record apply failed; leaving pending for retry";
          apply_queued_record(entry.payload);
        } else if (type == "materialize_record_post") {
          failure_message = "post-record materialization failed; leaving pending for retry";
          apply_post_record(entry.payload);
        } else if (type == "materialize_record_with_rid_post") {
          failure_message = "post-record-with-rid materialization failed; leaving pending for retry";
          apply_post_record_with_rid(entry.payload);
        } else {
          // No handler applies this type here ("forget", "relate", "correct",
          // "consolidate" and unknown types): marking it applied would claim
          // work that was never done, so it stays pending.
          log_warn(kTarget, "unknown op_type in pending oplog \u2014 skipping",
                   {{"op_id", entry.op_id}, {"op_type", type}});
          continue;
        }
      } catch (const VexlorDbError& e) {
        log_warn(kTarget, failure_message,
                 {{"op_id", entry.op_id}, {"op_type", type}, {"error", e.message()}});
        continue;
      }
      if (mark_op_applied(entry.op_id)) ++applied;
    }
    if (applied > 0 || !full_page) return applied;
    cursor = page.back();
  }
}

void VexlorDB::apply_queued_record(const std::string& payload_text) {
  constexpr std::string_view kWhat = "Layer 5 record drain";
  nlohmann::json p = parse_payload(payload_text, kWhat);
  const std::string rid = required_text(p, "rid", kWhat);
  const std::string type = member_text(p, "type").value_or("episodic");
  const std::string text = required_text(p, "text", kWhat);
  const double importance = member_number(p, "importance").value_or(0.5);
  const double valence = member_number(p, "valence").value_or(0.0);
  const double half_life = member_number(p, "half_life").value_or(604800.0);
  nlohmann::json metadata = p.contains("metadata") ? p["metadata"] : nlohmann::json::object();
  const double created_at = member_number(p, "created_at").value_or(now_secs());
  const std::string ns = member_text(p, "namespace").value_or("default");
  const double certainty = member_number(p, "certainty").value_or(0.8);
  const std::string domain = member_text(p, "domain").value_or("general");
  const std::string source = member_text(p, "source").value_or("user");
  const std::optional<std::string> emotional_state = member_text(p, "emotional_state");
  const std::optional<std::string> idempotency_key = member_text(p, "idempotency_key");
  const std::optional<std::string> origin_actor = member_text(p, "origin_actor");

  std::shared_ptr<const SearchState> state = search_state();
  if (!state->embedder) {
    throw VexlorDbError::Inference(
        "Layer 5 record drain: active SearchState has no embedder (cannot re-encode)");
  }
  std::vector<float> vector;
  try {
    vector = state->embedder->embed(text);
  } catch (const EmbedderError& e) {
    throw VexlorDbError::Inference(str_cat("Layer 5 record drain: embedder failed on rid ",
                                           nlohmann::json(rid).dump(), ": ", e.what()));
  }
  if (vector.size() != state->provenance.dim()) {
    throw VexlorDbError::Inference(str_cat("Layer 5 record drain: embedder returned len ",
                                           vector.size(), " but SearchState dim ",
                                           state->provenance.dim()));
  }
  const Blob embedding = encrypt_embedding(encryption(), serialize_f32(vector));
  std::string metadata_text;
  try {
    metadata_text = metadata.dump();
  } catch (const nlohmann::json::exception& e) {
    throw VexlorDbError::Serialization(e.what());
  }
  const std::string stored_text = encrypt_text(encryption(), text);
  const std::string stored_metadata = encrypt_text(encryption(), metadata_text);
  // The scoring cache follows every new record, queued ones included. An
  // existing row keeps its own values, so the cached row is read back.
  std::optional<ScoringRow> row;
  {
    ConnectionGuard c = conn();
    Statement insert = c->prepare(
        "INSERT OR IGNORE INTO memories (rid, type, text, embedding, created_at, updated_at, "
        "importance, half_life, last_access, valence, metadata, namespace, certainty, domain, "
        "source, emotional_state, embedding_generation, idempotency_key, origin_actor) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    insert.bind_all(rid, type, stored_text, embedding, created_at, created_at, importance,
                    half_life, created_at, valence, stored_metadata, ns, certainty, domain, source,
                    emotional_state, static_cast<int64_t>(state->generation), idempotency_key,
                    origin_actor);
    insert.run();
    row = load_scoring_row(*c, rid);
  }
  const uint64_t seq = next_delta_seq();
  state->delta->append_inner(rid, vector, seq, /*published=*/true);
  bump_visible_seq(ns, seq);
  if (row && row->consolidation_status != "tombstoned") cache_insert(rid, std::move(*row));
}

void VexlorDB::apply_post_record(const std::string& payload_text) {
  constexpr std::string_view kWhat = "materialize_record_post";
  nlohmann::json p = parse_payload(payload_text, kWhat);
  const std::string rid = required_text(p, "rid", kWhat);
  std::string text = required_text(p, "text", kWhat);
  const std::string ns = member_text(p, "namespace").value_or("default");
  const double ts = member_number(p, "ts_secs").value_or(now_secs());
  const std::string domain = member_text(p, "domain").value_or("general");
  const std::string source = member_text(p, "source").value_or("user");
  if (encryption_) text = encryption_->decrypt_string(text);

  const std::vector<std::string> words = graph::tokenize(text);
  const std::vector<std::string> entities = graph::extract_heuristic_entities(text);

  // Names to link: the extracted entities, then every known entity the text
  // mentions. The entities table counts a new link as a mention only for the
  // extracted ones; the matched ones are linked alone.
  std::vector<std::string> linked = entities;
  with_graph_read([&](const GraphIndex& g) {
    for (auto& match : g.entity_matches_query(words)) {
      if (std::find(linked.begin(), linked.end(), match.name) == linked.end()) {
        linked.push_back(std::move(match.name));
      }
    }
    return 0;
  });
  const size_t matched_in_graph = linked.size() - entities.size();
  const std::vector<std::string> types = entity_types(linked);
  if (!linked.empty()) {
    {
      ConnectionGuard c = conn();
      Statement link = c->prepare(
          "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
      Statement upsert = c->prepare(
          "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
          "(?1, ?2, ?3, ?3, ?4) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = "
          "mention_count + ?4, entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != "
          "'unknown' THEN ?2 ELSE entity_type END");
      for (size_t i = 0; i < linked.size(); ++i) {
        link.bind_all(rid, linked[i]);
        const int64_t is_new = link.run() > 0 ? 1 : 0;
        link.reset();
        if (i >= entities.size()) continue;
        upsert.bind_all(linked[i], types[i], ts, is_new);
        upsert.run();
        upsert.reset();
      }
    }
    with_graph_write([&](GraphIndex& g) {
      link_in_graph(g, rid, linked, types);
      return 0;
    });
  }

  for (const graph::RelationCandidate& cand : graph::extract_heuristic_relations(text, entities)) {
    bool exists = false;
    try {
      ConnectionGuard c = conn();
      Statement st = c->prepare(
          "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
          "namespace = ?4 AND extractor = 'heuristic_v1' AND tombstoned = 0");
      st.bind_all(cand.src, cand.rel_type, cand.dst, ns);
      exists = st.step() && st.column_int64(0) > 0;
    } catch (const VexlorDbError&) {
      // Ingest without the check.
    }
    if (exists) continue;
    ClaimInput claim;
    claim.src = cand.src;
    claim.rel_type = cand.rel_type;
    claim.dst = cand.dst;
    claim.namespace_ = ns;
    claim.polarity = cand.polarity;
    claim.modality = cand.modality;
    claim.extractor = "heuristic_v1";
    claim.extractor_version = "1.0";
    claim.confidence_band = cand.confidence_band;
    claim.source_memory_rid = rid;
    claim.weight = 1.0;
    try {
      ingest_claim(claim);
    } catch (const VexlorDbError&) {
      // A failed claim never fails the entry.
    }
  }

  if (log_enabled()) {
    graph::TextFeatures f = graph::analyze_text_features(text, entities);
    log_event(LogLevel::Info, "vexlordb::audit::extraction",
              "extraction audit (materialized post-record)",
              {{"namespace", ns},
               {"memory_rid", rid},
               {"domain", domain},
               {"source", source},
               {"extractor_version", "heuristic_v1"},
               {"char_length", std::to_string(f.char_length)},
               {"sentence_count", std::to_string(f.sentence_count)},
               {"entity_count", std::to_string(f.entity_count)},
               {"entities_matched_in_graph", std::to_string(matched_in_graph)},
               {"negation_cue_count", std::to_string(f.negation_cue_count)},
               {"temporal_cue_count", std::to_string(f.temporal_cue_count)},
               {"modality_cue_count", std::to_string(f.modality_cue_count)},
               {"has_compound_markers", f.has_compound_markers ? "true" : "false"},
               {"likely_assertion", f.likely_assertion ? "true" : "false"}});
  }
}

void VexlorDB::apply_post_record_with_rid(const std::string& payload_text) {
  constexpr std::string_view kWhat = "materialize_record_with_rid_post";
  nlohmann::json p = parse_payload(payload_text, kWhat);
  const std::string rid = required_text(p, "rid", kWhat);
  const double ts = member_number(p, "ts_secs").value_or(now_secs());
  const bool was_new_row = p.contains("was_new_row") && p["was_new_row"].is_boolean() &&
                           p["was_new_row"].get<bool>();
  std::vector<std::string> names;
  if (p.contains("extracted_entities") && p["extracted_entities"].is_array()) {
    for (const auto& item : p["extracted_entities"]) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  if (names.empty()) return;
  const std::vector<std::string> types = entity_types(names);
  {
    ConnectionGuard c = conn();
    Statement upsert = c->prepare(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
        "(?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = CASE "
        "WHEN ?4 THEN mention_count + 1 ELSE mention_count END, entity_type = CASE WHEN "
        "entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 ELSE entity_type END");
    Statement link =
        c->prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
    for (size_t i = 0; i < names.size(); ++i) {
      upsert.bind_all(names[i], types[i], ts, was_new_row);
      upsert.run();
      upsert.reset();
      link.bind_all(rid, names[i]);
      link.run();
      link.reset();
    }
  }
  with_graph_write([&](GraphIndex& g) {
    link_in_graph(g, rid, names, types);
    return 0;
  });
}

std::string VexlorDB::ingest_claim(const ClaimInput&) {
  // Claim ingestion (propositions, warrant state, the "claim" entry) is not
  // built yet; callers treat the failure as a claim not written.
  throw VexlorDbError::InvalidInput("claim ingestion is not available in this build");
}

}  // namespace vexlordb
