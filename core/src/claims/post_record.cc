// The drain's handlers of the entries a record leaves behind for the
// knowledge graph: "materialize_record_post" extracts entities and relation
// claims from the recorded text and stores what it states (its statement
// readings, engine/statement_readings.h); "materialize_record_with_rid_post"
// links the entities a writer already extracted.

#include "claims/post_record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/sqlite.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/claim_ingest.h"
#include "claims/entity_rows.h"
#include "claims/memory_links.h"
#include "engine/drain.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "engine/statement_readings.h"
#include "engine/subsystems.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

namespace {

// The heuristic type of each entity name, in order.
std::vector<std::string> entity_types(const std::vector<std::string>& names) {
  std::vector<std::string> types;
  types.reserve(names.size());
  for (const std::string& name : names) types.push_back(graph::classify_entity_type(name));
  return types;
}

// Gives each name's node the type and mention count its entities row was
// left with (`rows[i]`, for the names the write counted; the others are
// linked alone) and links the memory to it, once the links are committed.
void link_in_graph(VexlorDB& db, const std::string& rid, const std::vector<std::string>& names,
                   const std::vector<std::optional<EntityRow>>& rows) {
  db.with_graph_write([&](GraphIndex& g) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i < rows.size() && rows[i]) {
        g.set_entity(rows[i]->name, rows[i]->entity_type, rows[i]->mention_count);
      }
      g.link_memory(rid, names[i]);
    }
    return 0;
  });
}

// The entities row an upsert RETURNING entity_type, mention_count left.
std::optional<EntityRow> returned_row(CachedStatement& upsert, const std::string& name) {
  std::optional<EntityRow> row;
  if (upsert->step()) row = returned_entity_row(*upsert, name, 0);
  upsert->reset();
  return row;
}

// ---- materialize_record_post ------------------------------------------------

class PostRecord : public PendingApplication {
 public:
  explicit PostRecord(VexlorDB& db) : db_(db) {}

  void write(Connection& conn) override {
    claims_.clear();
    const std::vector<std::string> created = names_made_known(conn);
    if (!linked.empty()) {
      CachedStatement link = cached_statement(conn,
          "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
      CachedStatement upsert = cached_statement(conn,
          "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
          "(?1, ?2, ?3, ?3, ?4) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = "
          "mention_count + ?4, entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != "
          "'unknown' THEN ?2 ELSE entity_type END RETURNING entity_type, mention_count");
      // The entities table counts a new link as a mention only for the
      // extracted names; the names matched in the graph are linked alone.
      rows_.assign(extracted_count, std::nullopt);
      for (size_t i = 0; i < linked.size(); ++i) {
        link->bind_all(rid, linked[i]);
        const int64_t is_new = link->run() > 0 ? 1 : 0;
        link->reset();
        if (i >= extracted_count) continue;
        upsert->bind_all(linked[i], types[i], ts, is_new);
        rows_[i] = returned_row(upsert, linked[i]);
      }
    }
    // A memory recorded after this one whose extraction ran first could
    // not match the names this one makes known: it is linked now.
    later_links_ = link_names_to_later_memories_in_tx(db_, conn, created, rid);
    for (const graph::RelationCandidate& cand : relations) ingest_relation(conn, cand);
    // Read from the text the entry carries: dropped when a correction has
    // changed it since (the correction read its own).
    readings::write_readings_in_tx(conn, db_.encryption(), rid, stated, stored_text);
  }

  void publish() override {
    if (!linked.empty()) link_in_graph(db_, rid, linked, rows_);
    link_in_graph_index(db_, later_links_);
    publish_ingested_claims(db_, claims_);
    if (log_enabled(LogLevel::Info)) {
      graph::TextFeatures f = graph::analyze_text_features(text, extracted);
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
                 {"entities_matched_in_graph", std::to_string(linked.size() - extracted_count)},
                 {"negation_cue_count", std::to_string(f.negation_cue_count)},
                 {"temporal_cue_count", std::to_string(f.temporal_cue_count)},
                 {"modality_cue_count", std::to_string(f.modality_cue_count)},
                 {"has_compound_markers", f.has_compound_markers ? "true" : "false"},
                 {"likely_assertion", f.likely_assertion ? "true" : "false"}});
    }
  }

  std::string rid, text, ns, domain, source;
  double ts = 0;
  std::vector<std::string> extracted;  // entity names found in the text
  std::vector<std::string> linked;     // the extracted names, then known names the text mentions
  size_t extracted_count = 0;
  std::vector<std::string> types;      // of `linked`
  std::vector<graph::RelationCandidate> relations;
  std::string stored_text;             // the text as the row held it when recorded
  statements::TextReading stated;      // what the text states

 private:
  // The extracted names nothing made known before this write (under the
  // writer): neither an earlier commit (the graph index holds them all,
  // published before the writer was released) nor an earlier entry of
  // this transaction (the entities table).
  std::vector<std::string> names_made_known(Connection& conn) const {
    std::vector<std::string> created;
    db_.with_graph_read([&](const GraphIndex& g) {
      for (size_t i = 0; i < extracted_count; ++i) {
        if (!g.node_id(linked[i])) created.push_back(linked[i]);
      }
    });
    if (created.empty()) return created;
    CachedStatement known =
        cached_statement(conn, "SELECT EXISTS (SELECT 1 FROM entities WHERE name = ?1)");
    std::erase_if(created, [&](const std::string& name) {
      known->reset();
      known->bind(1, name);
      return known->step() && known->column_int64(0) != 0;
    });
    return created;
  }

  // One relation candidate as a claim, unless the same heuristic edge is
  // already live. A claim is written whole or not at all (its own
  // savepoint); a failed claim never fails the entry.
  void ingest_relation(Connection& conn, const graph::RelationCandidate& cand) {
    try {
      CachedStatement st = cached_statement(
          conn,
          "SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
          "namespace = ?4 AND extractor = 'heuristic_v1' AND tombstoned = 0");
      st->bind_all(cand.src, cand.rel_type, cand.dst, ns);
      if (st->step() && st->column_int64(0) > 0) return;
    } catch (const VexlorDbError&) {
      // The candidate is ingested without the check.
    }
    try {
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
      claims_.push_back(ingest_claim_in_tx(db_, conn, claim));
    } catch (const VexlorDbError& e) {
      LOG_DEBUG("vexlordb::ingest::materialize", "relation claim not ingested",
                {{"memory_rid", rid}, {"rel_type", cand.rel_type}, {"error", e.what()}});
    }
  }

  VexlorDB& db_;
  // Written by write(), published after the commit.
  std::vector<std::optional<EntityRow>> rows_;  // of the extracted names
  std::vector<IngestedClaim> claims_;
  std::vector<MemoryEntityLink> later_links_;  // of later memories to the names made known
};

std::unique_ptr<PendingApplication> prepare_post_record(VexlorDB& db, const PendingEntry& entry) {
  constexpr std::string_view kWhat = "materialize_record_post";
  const nlohmann::json p = parse_payload(entry.payload, kWhat);
  auto post = std::make_unique<PostRecord>(db);
  post->rid = required_text(p, "rid", kWhat);
  post->text = required_text(p, "text", kWhat);
  post->ns = member_text(p, "namespace").value_or("default");
  post->ts = member_number(p, "ts_secs").value_or(now_secs());
  post->domain = member_text(p, "domain").value_or("general");
  // Sealed like the text; entries written before it was sealed hold it
  // plain. A value that does not open fails the entry, naming the damage.
  post->source = open_record_field(db.encryption(), post->rid, "source",
                                   member_text(p, "source").value_or("user"));
  post->stored_text = post->text;
  post->text = open_record_text(db.encryption(), post->rid, "text", post->text);

  const std::vector<std::string> words = graph::tokenize(post->text);
  post->extracted = graph::extract_heuristic_entities(post->text);
  post->linked = post->extracted;
  post->extracted_count = post->extracted.size();
  db.with_graph_read([&](const GraphIndex& g) {
    // A known name is linked unless an extracted one is the same entity
    // ("Dana's" stored by an earlier build, "Dana" extracted).
    for (auto& match : g.entity_matches_query(words)) {
      if (std::none_of(post->linked.begin(), post->linked.end(), [&](const std::string& name) {
            return graph::same_entity(name, match.name);
          })) {
        post->linked.push_back(std::move(match.name));
      }
    }
    return 0;
  });
  post->types = entity_types(post->linked);
  post->relations = graph::extract_heuristic_relations(post->text, post->extracted);
  post->stated = statements::read_statements(post->text);
  return post;
}

// ---- materialize_record_with_rid_post ---------------------------------------

class PostRecordWithRid : public PendingApplication {
 public:
  explicit PostRecordWithRid(VexlorDB& db) : db_(db) {}

  void write(Connection& conn) override {
    if (names.empty()) return;
    CachedStatement upsert = cached_statement(conn,
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
        "(?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = CASE "
        "WHEN ?4 THEN mention_count + 1 ELSE mention_count END, entity_type = CASE WHEN "
        "entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 ELSE entity_type END "
        "RETURNING entity_type, mention_count");
    Statement link =
        conn.prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
    rows_.assign(names.size(), std::nullopt);
    for (size_t i = 0; i < names.size(); ++i) {
      upsert->bind_all(names[i], types[i], ts, was_new_row);
      rows_[i] = returned_row(upsert, names[i]);
      link.bind_all(rid, names[i]);
      link.run();
      link.reset();
    }
  }

  void publish() override {
    if (!names.empty()) link_in_graph(db_, rid, names, rows_);
  }

  std::string rid;
  double ts = 0;
  bool was_new_row = false;
  std::vector<std::string> names;
  std::vector<std::string> types;

 private:
  VexlorDB& db_;
  std::vector<std::optional<EntityRow>> rows_;  // written by write(), published after the commit
};

std::unique_ptr<PendingApplication> prepare_post_record_with_rid(VexlorDB& db,
                                                                 const PendingEntry& entry) {
  constexpr std::string_view kWhat = "materialize_record_with_rid_post";
  const nlohmann::json p = parse_payload(entry.payload, kWhat);
  auto post = std::make_unique<PostRecordWithRid>(db);
  post->rid = required_text(p, "rid", kWhat);
  post->ts = member_number(p, "ts_secs").value_or(now_secs());
  post->was_new_row = member_bool(p, "was_new_row").value_or(false);
  auto it = p.find("extracted_entities");
  if (it != p.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) post->names.push_back(item.get<std::string>());
    }
  }
  post->types = entity_types(post->names);
  return post;
}

const subsystems::RegisterPendingHandler kPostRecord({
    .op_type = "materialize_record_post",
    .prepare = &prepare_post_record,
    .failure_message = "post-record materialization failed; leaving pending for retry",
});

const subsystems::RegisterPendingHandler kPostRecordWithRid({
    .op_type = "materialize_record_with_rid_post",
    .prepare = &prepare_post_record_with_rid,
    .failure_message = "post-record-with-rid materialization failed; leaving pending for retry",
});

}  // namespace

size_t extract_waiting_memories(VexlorDB& db, int64_t limit,
                                std::optional<std::string_view> session_id) noexcept {
  try {
    std::vector<PendingEntry> waiting;
    {
      ConnectionGuard c = db.reader();
      // Down the partial index of pending entries, in their order.
      constexpr std::string_view kWaiting =
          "SELECT o.op_id, o.op_type, o.payload, o.hlc, o.target_rid, o.rowid FROM oplog o ";
      constexpr std::string_view kExtraction =
          "o.applied = 0 AND o.op_type IN ('materialize_record_post', "
          "'materialize_record_with_rid_post') ";
      constexpr std::string_view kOrder = "ORDER BY o.hlc, o.op_id LIMIT ?1";
      Statement st = c->prepare(
          session_id ? str_cat(kWaiting, "JOIN memories m ON m.rid = o.target_rid WHERE ",
                               kExtraction,
                               "AND m.session_id = ?2 AND EXISTS (SELECT 1 FROM sessions s "
                               "WHERE s.session_id = ?2 AND s.status = 'active') ",
                               kOrder)
                     : str_cat(kWaiting, "WHERE ", kExtraction, kOrder));
      st.bind(1, limit);
      if (session_id) st.bind(2, *session_id);
      while (st.step()) waiting.push_back(pending_entry_at(st));
    }
    if (waiting.empty()) return 0;
    return db.apply_pending_ops_now(waiting);
  } catch (const std::exception& e) {
    LOG_WARN("vexlordb::engine::extraction", "extracting the memories still waiting failed",
             {{"session_id", session_id ? std::string(*session_id) : std::string()},
              {"error", e.what()}});
    return 0;
  }
}

size_t catch_up_extraction(VexlorDB& db) noexcept {
  return extract_waiting_memories(db, kMaxCaughtUp);
}

}  // namespace vexlordb::claims
