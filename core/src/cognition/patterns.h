// Patterns: regularities the miners find in the store, and the store that
// keeps them.
//
// A miner hands in candidates (RawPattern). upsert_pattern turns a
// candidate into a new active pattern, or reconfirms the active pattern of
// the same type and dedup key (confidence raised to the larger value,
// last_confirmed moved, occurrence_count + 1). A new pattern and its
// "pattern_upsert" entry commit in one transaction; reconfirmations and
// expiry are local and write no entry. expire_stale_patterns makes
// patterns stale for good once no run has confirmed them for max_age;
// nothing deletes a pattern.
//
// mine_patterns is one mining run: the co-occurrence, temporal-cluster,
// valence-trend, topic-cluster and entity-hub miners, then (when
// cross_domain_enabled) the cross-domain and entity-bridge miners; the
// first max_patterns candidates, in that order, are upserted, then
// patterns not confirmed for 30 days expire. The miners read the scoring
// cache and reader connections and write nothing, so a run holds the writer
// only for each upsert and for the expiry.
//
// On an encrypted database a pattern made of memory text (a topic
// cluster's description and its context "summary") is sealed in the table
// and in its entry, and opened by get_patterns.

#ifndef VEXLORDB_COGNITION_PATTERNS_H_
#define VEXLORDB_COGNITION_PATTERNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexlordb {

class VexlorDB;

namespace cognition {

// A stored pattern.
struct Pattern {
  std::string pattern_id;
  std::string pattern_type;
  std::string status;  // "active" or "stale"
  double confidence = 0;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  nlohmann::json context = nlohmann::json::object();  // with "dedup_key"
  double first_seen = 0;
  double last_confirmed = 0;
  int64_t occurrence_count = 0;
};

// A candidate a miner hands to the store.
struct RawPattern {
  std::string pattern_type;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  std::string dedup_key;  // identity within the type
  nlohmann::json context = nlohmann::json::object();
  double confidence = 0;
  // The description and the context's "summary" are memory text, sealed at
  // rest on an encrypted database.
  bool holds_memory_text = false;
};

// The settings of one mining run (the think cycle's values as defaults).
struct PatternConfig {
  uint64_t co_occurrence_min_shared = 3;
  uint64_t temporal_min_events = 3;
  double topic_sim_threshold = 0.55;
  double topic_window_days = 30.0;
  uint64_t hub_min_degree = 5;
  uint64_t max_patterns = 50;
  uint64_t cross_domain_samples = 15;
  double cross_domain_min_similarity = 0.5;
  uint64_t cross_domain_max_per_pair = 3;
  uint64_t bridge_min_domains = 2;
  uint64_t bridge_min_mentions = 3;
  bool cross_domain_enabled = true;
};

// What one mining run did.
struct MiningCounts {
  uint64_t inserted = 0;  // candidates stored as new patterns
  uint64_t updated = 0;   // candidates that reconfirmed an active pattern
  uint64_t expired = 0;   // patterns the run's expiry made stale
};

// How long a pattern stays active without being confirmed: 30 days.
inline constexpr double kPatternMaxAgeSecs = 2592000.0;

// The patterns of the given type and status (each filter only when given),
// highest confidence first, at most `limit`. Unparsable JSON columns read as
// empty lists and an empty context. A pattern whose sealed description or
// context does not open is damaged: it is left out, with an error log
// naming it. Throws Database.
std::vector<Pattern> get_patterns(VexlorDB& db, const std::optional<std::string>& pattern_type,
                                  const std::optional<std::string>& status, uint64_t limit);

// Stores or reconfirms one candidate at the run time `now`; true when a new
// pattern was made. Throws Database, Serialization and Encryption; nothing
// of the candidate stays then.
bool upsert_pattern(VexlorDB& db, const RawPattern& candidate, double now);

// Makes stale the active patterns last confirmed before now - max_age;
// returns how many. Throws Database.
uint64_t expire_stale_patterns(VexlorDB& db, double now, double max_age);

// One mining run. The first miner that fails ends it before anything is
// stored; a failing upsert ends it with the earlier upserts kept.
MiningCounts mine_patterns(VexlorDB& db, const PatternConfig& config);

}  // namespace cognition
}  // namespace vexlordb

#endif  // VEXLORDB_COGNITION_PATTERNS_H_
