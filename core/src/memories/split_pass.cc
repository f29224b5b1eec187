/*
 * Turns long episodic memories into several linked semantic facts and retires the original. A pass
 * first reads all candidates into memory, then for each one opens the text, segments it, records
 * or finds each fact, links it to the parent and finally marks the parent consolidated.
 * Deterministic idempotency keys tie the steps together: they let a repeated pass pick up facts
 * that an earlier one left behind. Retiring comes last, because a consolidated parent is no longer
 * selected.
 */
#include "memories/split_pass.h"

#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/types.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/idempotency.h"
#include "engine/sealed_records.h"
#include "memories/links.h"
#include "memories/record.h"
#include "memories/split.h"

namespace vexlordb::memories {

namespace {

constexpr const char* kSplitTarget = "vexlordb::audit::split";

// One candidate episode as the scan read it.
struct Episode {
  std::string rid;
  // Kept in stored form because both the fact key and the check in retire_parent compare against
  // exactly what the row held.
  std::string stored_text;  // as stored (sealed when encryption is on)
  double importance = 0;
  double half_life = 0;
  std::string namespace_;
  std::string domain;
};

// Returns a complete list rather than a live cursor, so the reader connection is released before
// the pass starts writing. Rows found damaged are left out and the scan goes on.
std::vector<Episode> read_episodes(VexlorDB& db, size_t min_chars) {
  ConnectionGuard conn = db.reader();
  // The length test is a coarse filter on the stored form; the caller measures again on the opened
  // text.
  Statement st = conn->prepare(
      "SELECT rid, text, importance, half_life, namespace, domain FROM memories WHERE "
      "consolidation_status = 'active' AND storage_tier = 'hot' AND type = 'episodic' AND "
      "length(text) >= ?1 ORDER BY rid");
  // SQLite binds signed 64-bit integers, so a larger min_chars is clamped instead of turning
  // negative.
  st.bind(1, static_cast<int64_t>(std::min<size_t>(min_chars, INT64_MAX)));
  std::vector<Episode> out;
  while (st.step()) {
    const std::optional<std::string> rid = intact_rid(st, 0);
    if (!rid) continue;
    std::optional<Episode> episode = unless_damaged(*rid, [&] {
      return Episode{*rid, st.checked_text(1), st.checked_double(2), st.checked_double(3),
                     st.checked_text(4), st.checked_text(5)};
    });
    if (episode) out.push_back(std::move(*episode));
  }
  return out;
}

// The idempotency key of the fact at `index` of `parent` (see the header).
std::string fact_key(const Episode& parent, size_t index) {
  // For parent p1 the first key reads "split:p1:0:" followed by 32 hex digits. The index keeps two
  // equal facts of one parent apart; the digest changes when the stored text does.
  return str_cat("split:", parent.rid, ":", index, ":",
                 blake3_hex(parent.stored_text).substr(0, 32));
}

// Builds the same key for the same parent, text and position on every pass. Importance and
// half-life come from the parent as read now, but they are not part of the key.
RecordInput fact_input(const Episode& parent, const std::string& fact, size_t index) {
  RecordInput in;
  in.text = fact;
  in.memory_type = "semantic";
  // NaN needs its own branch, since std::min with NaN as first argument returns NaN. Otherwise 0.9
  // becomes 0.7 and 0.2 stays 0.2.
  in.importance = std::isnan(parent.importance)
                      ? kSplitFactMaxImportance
                      : std::min(parent.importance, kSplitFactMaxImportance);
  in.valence = 0.0;
  in.half_life = parent.half_life;
  in.certainty = 0.8;
  in.metadata = {{"derived_from", parent.rid}, {"kind", "atomic_fact"}};
  in.namespace_ = parent.namespace_;
  in.domain = parent.domain;
  in.source = "consolidation";
  in.idempotency_key = fact_key(parent, index);
  return in;
}

// The memory an earlier pass recorded under the fact's key, whatever its
// other attributes were then (the parent's importance may have changed
// since).
std::optional<std::string> recorded_fact(VexlorDB& db, const RecordInput& in) {
  ConnectionGuard conn = db.reader();
  // The key as stored now (keyed on an encrypted database), or as a record
  // written before keyed forms holds it.
  Statement st = conn->prepare(
      "SELECT rid FROM memories WHERE origin_actor = ?1 AND namespace = ?2 AND idempotency_key IN "
      "(?3, ?4) LIMIT 1");
  // Needs an input whose idempotency_key is set, as fact_input does; the optional is dereferenced
  // unchecked.
  st.bind_all(db.actor_id(), in.namespace_,
              idempotency::stored_key(db.encryption(), *in.idempotency_key), *in.idempotency_key);
  if (!st.step()) return std::nullopt;
  return st.checked_text(0);
}

// Marks the parent consolidated while it is still the active episode the
// scan read; false when it changed meanwhile.
bool retire_parent(VexlorDB& db, const Episode& parent) {
  WriteScope scope = db.begin_write();
  // Status and text are tested inside the UPDATE itself, so no change can slip in between a check
  // and the write. Zero changed rows means the parent is no longer what the scan read.
  const int64_t changed = scope.conn().execute(
      "UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 WHERE rid = ?2 "
      "AND consolidation_status = 'active' AND text = ?3",
      now_secs(), parent.rid, parent.stored_text);
  if (changed == 0) return false;
  scope.commit();
  // Follows the commit, so a failed commit leaves the cached row as it was.
  db.scoring_cache().with_write([&](ScoringWriter& rows) {
    rows.update(parent.rid, [](ScoringRow& row) { row.consolidation_status = "consolidated"; });
  });
  return true;
}

}  // namespace

std::string SplitReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["episodes_scanned"] = episodes_scanned;
  j["episodes_split"] = episodes_split;
  j["atomic_facts_created"] = atomic_facts_created;
  j["sample_parent_rids"] = sample_parent_rids;
  j["errors"] = errors;
  // Invalid UTF-8, which an error message might carry, is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SplitReport split_oversized_episodes(VexlorDB& db, bool dry_run, size_t min_chars) {
  SplitReport report;
  report.dry_run = dry_run;
  const EncryptionProvider* enc = db.encryption();

  for (const Episode& parent : read_episodes(db, min_chars)) {
    std::string text;
    try {
      text = open_record_text(enc, parent.rid, "text", parent.stored_text);
    } catch (const VexlorDbError& e) {
      // Damage costs one episode and is reported; any other error ends the whole pass.
      if (!is_damage(e)) throw;
      log_damaged_record(parent.rid, e);
      report.errors.push_back(str_cat(parent.rid, ": decrypt failed: ", e.message()));
      continue;
    }
    // A sealed text can pass the SQL filter merely because sealing made it longer, so the limit is
    // applied again to the real characters.
    if (utf8_char_count(text) < min_chars) continue;
    const std::vector<std::string> facts =
        split::segment_into_atomic_facts(text, kSplitMaxFactBytes, kSplitMaxFacts);
    // A text that yields a single fact stays active and is not counted as scanned, however long it
    // is.
    if (facts.size() < 2) continue;

    ++report.episodes_scanned;
    if (report.sample_parent_rids.size() < kSplitSampleSize) {
      report.sample_parent_rids.push_back(parent.rid);
    }
    if (dry_run) {
      report.atomic_facts_created += facts.size();
      continue;
    }

    uint64_t recorded = 0;
    bool failed = false;
    for (size_t i = 0; i < facts.size(); ++i) {
      const RecordInput in = fact_input(parent, facts[i], i);
      std::string fact_rid;
      try {
        // Looking up first means a fact from an earlier pass is reused by its rid and not recorded
        // again.
        std::optional<std::string> earlier = recorded_fact(db, in);
        fact_rid = earlier ? std::move(*earlier) : record_text(db, in);
      } catch (const VexlorDbError& e) {
        report.errors.push_back(str_cat(parent.rid, ": child record failed: ", e.message()));
        failed = true;
        // Goes on with the remaining facts, so a later pass has fewer left to record.
        continue;
      }
      // Counts facts found from an earlier pass as well as new ones.
      ++recorded;
      try {
        // Also runs for a fact found by its key, so a link missing after an interrupted pass is
        // made now.
        link_core(db, fact_rid, RecordLink{parent.rid, LinkType::DerivedFrom});
      } catch (const VexlorDbError& e) {
        report.errors.push_back(
            str_cat(fact_rid, ": link to ", parent.rid, " failed: ", e.message()));
      }
    }
    // The order matters: retire_parent writes, and is reached only when no fact of this parent
    // failed to record.
    if (recorded == 0 || failed || !retire_parent(db, parent)) continue;
    ++report.episodes_split;
    report.atomic_facts_created += recorded;
  }

  LOG_INFO(kSplitTarget, "mega-blob split pass complete",
           {{"episodes_scanned", std::to_string(report.episodes_scanned)},
            {"episodes_split", std::to_string(report.episodes_split)},
            {"atomic_facts_created", std::to_string(report.atomic_facts_created)},
            {"errors", std::to_string(report.errors.size())}});
  return report;
}

}  // namespace vexlordb::memories
