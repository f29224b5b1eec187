/*
 * Stores mined patterns in the patterns table, reads them back and drives the mining run that
 * fills it. A run first gathers the miners' candidates in memory, then upserts them one
 * transaction at a time and expires old patterns last. Content is rendered and sealed before the
 * writer is taken, and on the way back rows are read first and decrypted after the reader is
 * released. The dedup key ties both halves together: it sits inside the context JSON, outside the
 * sealed part, because the upsert looks it up there with SQL.
 */
#include "cognition/patterns.h"

#include <cmath>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "cognition/pattern_miners.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

namespace {

// The context member that holds memory text.
constexpr const char* kSummaryMember = "summary";

// Runs `sql` once per value, bound to (id, value).
void insert_rows(Connection& conn, std::string_view sql, const std::string& id,
                 const std::vector<std::string>& values) {
  Statement st = conn.prepare(sql);
  for (const std::string& value : values) {
    st.bind_all(id, value);
    st.run();
    // SQLite takes new bindings only after a stepped statement is reset, so the next value could
    // not be bound without this.
    st.reset();
  }
}

// A stored description and context opened: a sealed description is
// decrypted (one stored plain reads as stored), a context's sealed members
// put back. A sealed value that does not open throws damaged_value.
void open_pattern_content(const EncryptionProvider* enc, Pattern& p) {
  if (enc == nullptr) return;
  const SealedRow row{"pattern", p.pattern_id};
  p.description = open_sealed_or_plain(enc, row, "description", std::move(p.description));
  // A context with no sealed member stays as it is, which is the case for patterns not made of
  // memory text, even on an encrypted database.
  if (p.context.is_object() && p.context.contains(kSealedMember)) {
    try {
      open_sealed_payload(enc, p.context);
    } catch (const VexlorDbError&) {  // does not open, or opens to no object
      // Turned into a damage error so that get_patterns drops this one pattern instead of failing
      // the whole listing.
      throw damaged_value(row, "context");
    }
  }
}

}  // namespace

std::vector<Pattern> get_patterns(VexlorDB& db, const std::optional<std::string>& pattern_type,
                                  const std::optional<std::string>& status, uint64_t limit) {
  std::string sql =
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, "
      "entity_names, context, first_seen, last_confirmed, occurrence_count FROM patterns WHERE "
      "1=1";
  // Placeholders are numbered as filters are added, and the bindings below must follow the same
  // order. With only a status given, status is ?1 and the limit ?2.
  int n = 0;
  if (pattern_type) sql += str_cat(" AND pattern_type = ?", ++n);
  if (status) sql += str_cat(" AND status = ?", ++n);
  sql += str_cat(" ORDER BY confidence DESC LIMIT ?", ++n);

  return intact_page(limit, [&](uint64_t rows_wanted) {
    std::vector<Pattern> out;
    uint64_t rows = 0;
    {
      ConnectionGuard conn = db.reader();
      Statement st = conn->prepare(sql);
      int i = 0;
      if (pattern_type) st.bind(++i, *pattern_type);
      if (status) st.bind(++i, *status);
      st.bind(++i, sql_limit(rows_wanted));
      while (st.step()) {
        // Counted before the row is checked, so damaged rows are included.
        ++rows;
        Pattern p;
        // A value of the wrong storage class is damage: the row is left out.
        const bool intact = unless_damaged(SealedRow{"pattern", st.column_text_view(0)}, [&] {
                              p.pattern_id = st.checked_text(0);
                              p.pattern_type = st.checked_text(1);
                              p.status = st.checked_text(2);
                              p.confidence = st.checked_double(3);
                              p.description = st.checked_text(4);
                              p.evidence_rids = string_list_or_empty(st.checked_text(5));
                              p.entity_names = string_list_or_empty(st.checked_text(6));
                              p.context = nlohmann::json::parse(st.checked_text(7), nullptr, false);
                              // Parsing runs with exceptions off, so malformed text arrives as a
                              // discarded value rather than a throw.
                              if (p.context.is_discarded()) p.context = nlohmann::json::object();
                              p.first_seen = st.checked_double(8);
                              p.last_confirmed = st.checked_double(9);
                              p.occurrence_count = st.checked_int64(10);
                              return true;
                            }).has_value();
        if (intact) out.push_back(std::move(p));
      }
    }
    std::erase_if(out, [&](Pattern& p) {
      return !unless_damaged(SealedRow{"pattern", p.pattern_id}, [&] {
                open_pattern_content(db.encryption(), p);
                return true;
              }).has_value();
    });
    // The two numbers differ once damage is dropped: ten rows read with two damaged return 10 and
    // eight patterns.
    return std::pair(rows, std::move(out));
  });
}

bool upsert_pattern(VexlorDB& db, const RawPattern& c, double now) {
  const EncryptionProvider* enc = db.encryption();
  const bool seal = enc != nullptr && c.holds_memory_text;
  // Everything that allocates or encrypts happens before the writer lock.
  const std::string pattern_id = new_id();
  nlohmann::json context = c.context;
  // The lookup below finds a pattern by this member, so the context has to be an object, as it is
  // by default, for a later run to reconfirm it.
  if (context.is_object()) context["dedup_key"] = c.dedup_key;
  nlohmann::json stored_context = context;
  // Only the summary is sealed here. Sealing the whole context would hide dedup_key from
  // json_extract, and each run would insert the pattern anew.
  if (seal && stored_context.is_object()) seal_payload(enc, stored_context, {kSummaryMember});
  const std::string context_text = payload_text(stored_context);
  const std::string description = seal ? encrypt_text(enc, c.description) : c.description;
  const std::string evidence_text = payload_text(c.evidence_rids);
  const std::string entities_text = payload_text(c.entity_names);
  // Describes a pattern seen for the first time, so it is used only on the insert path; a
  // reconfirmation discards it along with the new id.
  nlohmann::json payload = {{"confidence", json_number(c.confidence)},
                            {"context", context},
                            {"description", c.description},
                            {"entity_names", c.entity_names},
                            {"evidence_rids", c.evidence_rids},
                            {"first_seen", now},
                            {"last_confirmed", now},
                            {"occurrence_count", 1},
                            {"pattern_id", pattern_id},
                            {"pattern_type", c.pattern_type},
                            {"status", "active"}};
  // No SQL lookup needs the entry's context, so it is sealed whole, from the clear copy rather
  // than the one with a sealed summary.
  if (seal) seal_payload(enc, payload, {"context", "description"});

  // Lookup and write share this scope, so no other writer can add the same key between them.
  WriteScope scope = db.begin_write();
  WriterHold hold;
  Connection& conn = scope.conn();
  std::optional<std::pair<std::string, int64_t>> found;
  try {
    Statement lookup = conn.prepare(
        "SELECT pattern_id, occurrence_count FROM patterns WHERE pattern_type = ?1 AND "
        "json_extract(context, '$.dedup_key') = ?2 AND status = 'active'");
    lookup.bind_all(c.pattern_type, c.dedup_key);
    if (lookup.step()) found.emplace(lookup.checked_text(0), lookup.checked_int64(1));
  } catch (const VexlorDbError&) {
    // A lookup that fails (a stored context SQLite cannot parse) is no match.
    found.reset();
  }
  // Description, evidence, entities and context stay those of the first candidate. A stored
  // confidence of 0.3 met by 0.5 becomes 0.5, and a later 0.1 leaves it there.
  if (found) {
    conn.execute(
        "UPDATE patterns SET confidence = MAX(confidence, ?1), last_confirmed = ?2, "
        "occurrence_count = ?3 WHERE pattern_id = ?4",
        c.confidence, now, found->second + 1, found->first);
    scope.commit();
    return false;
  }
  const auto hlc = db.tick_hlc().to_bytes();
  conn.execute(
      "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
      "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, "
      "origin_actor) VALUES (?1, ?2, 'active', ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1, ?9, ?10)",
      pattern_id, c.pattern_type, c.confidence, description, evidence_text, entities_text,
      context_text, now, std::span<const uint8_t>(hlc), db.actor_id());
  // A rid listed twice gives one row here, while the JSON column keeps the list as handed in.
  insert_rows(conn, "INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)",
              pattern_id, c.evidence_rids);
  insert_rows(conn,
              "INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)",
              pattern_id, c.entity_names);
  db.log_op_in_tx(conn, "pattern_upsert", pattern_id, payload, std::nullopt, std::nullopt,
                  db.applied_generation());
  scope.commit();
  return true;
}

uint64_t expire_stale_patterns(VexlorDB& db, double now, double max_age) {
  WriteScope scope = db.begin_write();
  WriterHold hold;
  // The comparison is strict: a pattern exactly max_age old stays active. Rows already stale do
  // not match, so the count holds only the newly stale ones.
  const int64_t changed = scope.conn().execute(
      "UPDATE patterns SET status = 'stale' WHERE status = 'active' AND last_confirmed < ?1",
      now - max_age);
  scope.commit();
  return static_cast<uint64_t>(changed);
}

MiningCounts mine_patterns(VexlorDB& db, const PatternConfig& config) {
  // One time serves the upserts and the expiry, so a pattern confirmed in this run cannot be
  // expired by it.
  const double now = now_secs();
  std::vector<RawPattern> candidates;
  auto add = [&](std::vector<RawPattern> found) {
    for (RawPattern& p : found) candidates.push_back(std::move(p));
  };
  add(mine_co_occurrence(db, config));
  add(mine_temporal_clusters(db, config));
  add(mine_valence_trend(db, now));
  add(mine_topic_clusters(db, config));
  add(mine_entity_hubs(db, config.hub_min_degree));
  if (config.cross_domain_enabled) {
    add(mine_cross_domain_patterns(db, config));
    add(mine_entity_bridges(db, config.bridge_min_domains, config.bridge_min_mentions));
  }
  MiningCounts counts;
  // Candidates past the cap are dropped, so a pattern found only there is not reconfirmed and
  // keeps ageing.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(config.max_patterns, candidates.size()));
  for (size_t i = 0; i < take; ++i) {
    // Two candidates with the same type and key in one run count as one insert and one update.
    if (upsert_pattern(db, candidates[i], now)) {
      ++counts.inserted;
    } else {
      ++counts.updated;
    }
  }
  // Must follow the upserts: a pattern 31 days old but found again is confirmed first and
  // survives, where expiring first would make it stale and lead to a second row.
  counts.expired = expire_stale_patterns(db, now, kPatternMaxAgeSecs);
  return counts;
}

}  // namespace vexlordb::cognition
