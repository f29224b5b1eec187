/*
 * Reports what changed in the memories after a given time, and turns a session summary into
 * provisional memories. The report is gathered by two queries, one for new active records and one
 * for supersedes links, and then written as JSON by hand in a fixed member order. Drafting splits
 * the summary into facts and records each under an idempotency key derived from the whole summary
 * and the fact's position.
 */
#include "sessions/changes_since.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "memories/admission.h"
#include "memories/record.h"
#include "memories/split.h"

namespace vexlordb::sessions {

namespace {

void hash_field(Blake3Hasher& hasher, std::string_view field) {
  // Length-prefixed, so distinct field tuples never hash the same bytes.
  const uint64_t n = field.size();
  // The length is written low byte first by shifting, so the digest does not depend on the host's
  // byte order: 258 becomes 2, 1, then six zeros. With the prefixes, "ab","c" and "a","bc" feed
  // different bytes.
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  hasher.update(len, sizeof len);
  hasher.update(field);
}

}  // namespace

void StatusTransition::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "rid");
  append_json_string(out, rid);
  out.push_back(',');
  append_json_key(out, "from");
  append_json_string(out, digest_status_text(from));
  out.push_back(',');
  append_json_key(out, "to");
  append_json_string(out, digest_status_text(to));
  out.push_back(',');
  append_json_key(out, "by_rid");
  append_json_opt_string(out, by_rid);
  out.push_back(',');
  append_json_key(out, "at");
  append_json_float(out, at);
  out.push_back('}');
}

void ChangesSince::serialize(std::string& out) const {
  out.push_back('{');
  append_json_key(out, "since");
  append_json_float(out, since);
  out.push_back(',');
  append_json_key(out, "new_records");
  out.push_back('[');
  for (size_t i = 0; i < new_records.size(); ++i) {
    if (i) out.push_back(',');
    new_records[i].serialize(out);
  }
  out.append("],");
  append_json_key(out, "status_transitions");
  out.push_back('[');
  for (size_t i = 0; i < status_transitions.size(); ++i) {
    if (i) out.push_back(',');
    status_transitions[i].serialize(out);
  }
  out.append("]}");
}

// Both time bounds are strict, so a row created exactly at `since` is left out.
ChangesSince what_changed_since(VexlorDB& db, double since,
                                const std::optional<std::string>& namespace_,
                                uint64_t snippet_chars) {
  ChangesSince report;
  report.since = since;
  {
    ConnectionGuard conn = db.reader();
    // One read transaction spans both queries, so records and links come from the same state of
    // the database even if a writer commits in between.
    ReadTransaction tx(*conn);

    Statement records = conn->prepare(
        str_cat("SELECT ", memories::kMemoryColumns,
                " FROM memories WHERE created_at > ?1 AND consolidation_status = 'active'",
                namespace_ ? " AND namespace = ?2" : "", " ORDER BY created_at ASC"));
    records.bind(1, since);
    // The SQL has a ?2 only when a namespace is given, so the bind follows the same condition.
    if (namespace_) records.bind(2, *namespace_);
    const memories::MemoryReader reader(records, db.encryption());
    while (records.step()) {
      std::optional<DigestEntry> entry = read_entry(reader, records, snippet_chars);
      // A row for which read_entry gives nothing is skipped, so the report can hold fewer records
      // than the query matched.
      if (entry) report.new_records.push_back(std::move(*entry));
    }

    // A link's target is the memory that was superseded and its source the one that replaced it.
    // The namespace filter therefore joins on the target, and a replacement from another namespace
    // is still reported.
    Statement links = conn->prepare(
        namespace_
            ? "SELECT l.target_rid, l.source_rid, l.created_at FROM record_links l "
              "JOIN memories m ON m.rid = l.target_rid WHERE l.link_type = 'supersedes' "
              "AND l.status = 'active' AND l.selection_state = 'selected' "
              "AND l.created_at > ?1 AND m.namespace = ?2 ORDER BY l.created_at ASC"
            : "SELECT l.target_rid, l.source_rid, l.created_at FROM record_links l "
              "WHERE l.link_type = 'supersedes' AND l.status = 'active' "
              "AND l.selection_state = 'selected' AND l.created_at > ?1 "
              "ORDER BY l.created_at ASC");
    links.bind(1, since);
    if (namespace_) links.bind(2, *namespace_);
    while (links.step()) {
      // `from` and `to` are not assigned here and keep the values StatusTransition gives them;
      // `at` is the link's creation time.
      StatusTransition t;
      t.rid = links.checked_text(0);
      t.by_rid = links.checked_text(1);
      t.at = links.checked_double(2);
      report.status_transitions.push_back(std::move(t));
    }
  }
  return report;
}

// The index stays outside the hash: facts of one summary share the hex part and end in :0, :1 and
// so on. Changing the summary, namespace or domain changes the key of every fact.
std::string draft_fact_key(std::string_view namespace_, std::string_view domain,
                           std::string_view summary, size_t index) {
  Blake3Hasher hasher;
  hash_field(hasher, namespace_);
  hash_field(hasher, domain);
  hash_field(hasher, summary);
  // About 110 bytes: far below memories::kMaxIdempotencyKeyBytes.
  return str_cat("session_summary_draft:", hasher.finalize_hex(), ":", index);
}

std::vector<std::string> draft_memories_from_summary(VexlorDB& db, std::string_view summary,
                                                     std::string_view namespace_,
                                                     std::string_view domain) {
  const std::vector<std::string> facts =
      memories::split::segment_into_atomic_facts(summary, kDraftFactMaxChars, kDraftMaxFacts);
  std::vector<std::string> rids;
  if (facts.empty()) return rids;

  memories::RecordInput input;
  input.memory_type = "semantic";
  input.importance = 0.5;
  input.valence = 0.0;
  input.half_life = 604800.0;
  input.metadata = nlohmann::json{{"kind", kDraftSource}, {"provisional", true}};
  input.namespace_ = std::string(namespace_);
  input.certainty = 0.7;
  input.domain = std::string(domain);
  input.source = kDraftSource;
  // The input is reused, with only text and key replaced per fact. Repeating the call with the
  // same arguments presents the same keys in the same order.
  for (size_t i = 0; i < facts.size(); ++i) {
    input.text = facts[i];
    input.idempotency_key = draft_fact_key(namespace_, domain, summary, i);
    rids.push_back(memories::record_text(db, input));
  }
  return rids;
}

}  // namespace vexlordb::sessions
