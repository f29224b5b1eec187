/*
 * Runs one maintenance cycle over the database and returns what it found as triggers and counts.
 * The cycle links earlier records, runs the detectors, then the optional conflict scans,
 * consolidation and pattern mining, and then the learning run, collecting candidate triggers on
 * the way. The candidates are filtered and persisted together, sorted and cut to the configured
 * maximum. After that come the personality derivation and the record of the cycle itself. Some
 * steps catch their database errors and log them, so the cycle goes on; an error from the others
 * ends the call. The helpers that build triggers return nothing when there is nothing to report.
 */
#include "cognition/think.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <utility>

#include "base/encryption.h"
#include "base/error.h"
#include "base/free_memory.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "claims/attribute_ingest.h"
#include "claims/post_record.h"
#include "cognition/consolidation.h"
#include "cognition/pattern_support.h"
#include "cognition/patterns.h"
#include "cognition/personality.h"
#include "cognition/trigger_detectors.h"
#include "cognition/trigger_gossip.h"
#include "cognition/trigger_redundancy.h"
#include "conflicts/claim_scan.h"
#include "conflicts/memory_scan.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "recall/learning_run.h"

namespace vexlordb::cognition {

namespace {

constexpr const char* kThinkTarget = "vexlordb::engine::cognition";

// Hours since the last session before the cycle greets the agent, and the
// gaps past which it grows more urgent.
constexpr double kSessionGapHours = 4.0;
constexpr double kLongGapHours = 24.0;
constexpr double kVeryLongGapHours = 72.0;
// Topics the short greeting names at most.
constexpr size_t kGreetingTopics = 3;
// The active patterns the cycle announces when mining found a new one.
constexpr uint64_t kAnnouncedPatterns = 10;

// `more` is taken by value, so a detector's temporary result is moved through to the list without
// copying its triggers.
template <class T>
void append(std::vector<T>& to, std::vector<T> more) {
  for (T& t : more) to.push_back(std::move(t));
}

// A JSON array of strings as a list; anything else (not JSON, another
// shape, a member that is not a string) gives no topic at all.
std::vector<std::string> parse_topics(const std::string& text) {
  // With exceptions off, invalid text gives a discarded value, which is not an array and so falls
  // out at the next check.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> topics;
  if (!value.is_array()) return topics;
  for (const nlohmann::json& item : value) {
    if (!item.is_string()) return {};
    topics.push_back(item.get<std::string>());
  }
  return topics;
}

int64_t count_active_memories(VexlorDB& db) {
  ConnectionGuard conn = db.reader();
  Statement st =
      conn->prepare("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'");
  // A COUNT without GROUP BY gives exactly one row, even over an empty table, so the result of the
  // step is not tested.
  st.step();
  return st.checked_int64(0);
}

// The ids of the sessions open now, as the sessions table holds them.
std::vector<std::string> open_session_ids(VexlorDB& db) {
  std::unordered_map<std::string, std::string> by_namespace;
  {
    ConnectionGuard conn = db.reader();
    by_namespace = VexlorDB::load_active_sessions(*conn);
  }
  std::vector<std::string> ids;
  ids.reserve(by_namespace.size());
  for (auto& [ns, id] : by_namespace) ids.push_back(std::move(id));
  // The map's iteration order is unspecified; sorting gives the same list for the same open
  // sessions.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Consolidates at most `config.consolidation_limit` clusters of the
// default candidate pool.
uint64_t run_consolidation(VexlorDB& db, const ThinkConfig& config) {
  // Both cheap checks come before the candidate search, so a small store or a limit of 0 costs no
  // clustering.
  if (count_active_memories(db) < config.min_active_memories) return 0;
  if (config.consolidation_limit == 0) return 0;
  // The pool constant bounds the search for candidates; the configured limit is applied later, to
  // the clusters found.
  std::vector<std::vector<MemoryWithEmbedding>> clusters = find_consolidation_candidates(
      db, config.min_cluster_size, kThinkConsolidationPool, config.consolidation_use_entities,
      config.consolidation_sim_threshold, config.consolidation_time_window_days);
  if (clusters.empty()) return 0;
  return consolidate_clusters(db, std::move(clusters), config.min_cluster_size, now_secs(),
                              config.consolidation_limit)
      .size();
}

// `last_think_at` and the "think" entry, in one transaction.
void record_cycle(VexlorDB& db, double started_at, const ThinkResult& result) {
  const nlohmann::json payload = {{"conflicts_found", result.conflicts_found},
                                  {"consolidation_count", result.consolidation_count},
                                  {"new_patterns", result.patterns_new},
                                  {"triggers_count", result.triggers.size()}};
  const int64_t generation = db.applied_generation();
  WriteScope scope = db.begin_write();
  // The stored time is the start of the cycle, not the moment of this write. It shares the
  // transaction with the log entry, so neither is committed without the other.
  VexlorDB::put_meta(scope.conn(), "last_think_at", format_f64(started_at));
  db.log_op_in_tx(scope.conn(), "think", std::nullopt, payload, std::nullopt, std::nullopt,
                  generation);
  scope.commit();
}

}  // namespace

// Greets the agent after a long enough break, going by the session that ended last. An open
// session is not looked at, and no ended session means no trigger.
std::optional<Trigger> session_awareness_trigger(VexlorDB& db, double now) {
  std::string session_id, client_id, topics_text;
  double ended_at = 0;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  {
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT session_id, client_id, ended_at, summary, avg_valence, memory_count, topics FROM "
        "sessions WHERE status = 'ended' ORDER BY ended_at DESC LIMIT 1");
    // The try covers the step as well as the column reads, so a value of the wrong storage class
    // costs the greeting and not the whole cycle.
    try {
      if (!st.step()) return std::nullopt;
      session_id = st.checked_text(0);
      client_id = st.checked_text(1);
      ended_at = st.checked_double(2);
      summary = st.checked_opt_text(3);
      avg_valence = st.checked_opt_double(4);
      memory_count = st.checked_int64(5);
      topics_text = st.checked_text(6);
    } catch (const VexlorDbError&) {
      return std::nullopt;  // a row that cannot be read raises nothing
    }
  }
  const double gap = (now - ended_at) / 3600.0;
  // Written as a negation so that a NaN gap also returns here. A gap of exactly 4 hours, or a
  // negative one from an end time in the future, gives no greeting.
  if (!(gap > kSessionGapHours)) return std::nullopt;
  // Opened after the connection is released, like every sealed field; a
  // damaged session gives no trigger.
  std::optional<std::optional<std::string>> opened =
      unless_damaged(SealedRow{"session", session_id}, [&] {
        return open_sealed_or_plain(db.encryption(), SealedRow{"session", session_id}, "summary",
                                    std::move(summary));
      });
  if (!opened) return std::nullopt;
  summary = std::move(*opened);
  const std::vector<std::string> topics = parse_topics(topics_text);

  Trigger t;
  t.trigger_type = "session_awareness";
  t.suggested_action = "acknowledge";
  t.context = {{"last_session_id", session_id},
               {"client_id", client_id},
               {"gap_hours", gap},
               {"last_session_memory_count", memory_count},
               {"last_session_topics", topics}};
  // The summary and the valence appear as keys only when the session has them, so a reader of the
  // context must allow for their absence.
  if (summary) t.context["last_session_summary"] = *summary;
  if (avg_valence) t.context["last_session_valence"] = *avg_valence;

  // The text shows the gap without decimals, while the comparisons below use the exact value.
  const std::string hours = fixed_decimals(gap, 0);
  // The long form gives the summary and no topics; the short form names up to three topics and
  // leaves the summary out.
  if (gap > kLongGapHours) {
    t.reason = str_cat("It's been ", hours, " hours since your last session. Last time: ",
                       memory_count, " memories stored",
                       summary ? str_cat(" \u2014 ", *summary) : std::string(), ".");
  } else {
    std::string tail;
    if (!topics.empty()) {
      tail = " about ";
      const size_t n = std::min(topics.size(), kGreetingTopics);
      for (size_t i = 0; i < n; ++i) tail.append(i ? ", " : "").append(topics[i]);
    }
    t.reason = str_cat("Welcome back (", hours, "h gap). Last session: ", memory_count,
                       " memories", tail, ".");
  }
  // A gap of 5 hours gives 0.3, 30 hours 0.5 and 80 hours 0.7; exactly 24 hours still counts as
  // short.
  t.urgency = gap > kVeryLongGapHours ? 0.7 : gap > kLongGapHours ? 0.5 : 0.3;
  return t;
}

std::optional<Trigger> weights_trigger(const recall::LearningReport& report) {
  // Only a change of the weights is announced; any other outcome of the learning run gives no
  // trigger.
  if (report.outcome != "swapped" && report.outcome != "rolled_back") return std::nullopt;
  Trigger t;
  t.trigger_type = "weights_updated";
  t.reason = str_cat("Ranking weights ", report.outcome, " (generation ", report.generation,
                     "): ", report.detail);
  t.urgency = 0.3;
  t.suggested_action = "acknowledge";
  return t;
}

// Makes one trigger per pattern, in the order given. The pattern's type chooses the trigger type,
// the suggested action and the urgency.
std::vector<Trigger> pattern_triggers(const std::vector<Pattern>& patterns,
                                      const std::vector<std::string>& active_sessions) {
  std::vector<Trigger> out;
  out.reserve(patterns.size());
  for (const Pattern& p : patterns) {
    Trigger t;
    t.context = {{"pattern_type", p.pattern_type},
                 {"confidence", p.confidence},
                 {"description", p.description}};
    if (p.pattern_type == "entity_bridge") {
      t.trigger_type = "entity_bridge_discovered";
      t.suggested_action = "explore_entity_bridge";
      // The floor keeps weak bridges visible: confidence 0.9 gives 0.63, while 0.5 would give 0.35
      // and is raised to 0.4.
      t.urgency = std::max(p.confidence * 0.7, 0.4);
    } else if (p.pattern_type == "cross_domain") {
      t.trigger_type = "surprise_connection";
      t.suggested_action = "explore_cross_domain";
      // Weighted higher than a bridge: confidence 0.9 gives 0.72, and 0.5 is raised from 0.4 to
      // 0.5.
      t.urgency = std::max(p.confidence * 0.8, 0.5);
      // The two domains are copied only as a pair, and only when both are strings; otherwise the
      // trigger goes out without them.
      if (p.context.is_object()) {
        const auto a = p.context.find("domain_a");
        const auto b = p.context.find("domain_b");
        if (a != p.context.end() && b != p.context.end() && a->is_string() && b->is_string()) {
          t.context["domain_a"] = *a;
          t.context["domain_b"] = *b;
        }
      }
    } else {
      t.trigger_type = "pattern_discovered";
      t.suggested_action = "explore_pattern";
      // There is no floor here, so a confidence of 0.9 gives 0.45 and a weak pattern sinks towards
      // 0.
      t.urgency = p.confidence * 0.5;
    }
    if (!active_sessions.empty()) t.context["active_sessions"] = active_sessions;
    t.reason = str_cat("New pattern discovered: ", p.description);
    t.source_rids = p.evidence_rids;
    out.push_back(std::move(t));
  }
  return out;
}

ThinkResult think(VexlorDB& db, const ThinkConfig& config) {
  // The steady clock measures the duration, unaffected by changes to the system time. The wall
  // time `now` is read once and serves expiry, the greeting, the trigger filter and the recorded
  // start, so these agree on one moment.
  const auto started = std::chrono::steady_clock::now();
  const double now = now_secs();
  ThinkResult result;
  std::vector<Trigger> candidates;

  // What was recorded before the call is linked before the detectors and
  // scans read the links.
  claims::catch_up_extraction(db);

  result.expired_triggers = expire_triggers(db, now);

  // These detectors run before the scans, consolidation and mining below, so their triggers do not
  // reflect what those steps change in this cycle.
  append(candidates, check_decay_triggers(db, config.max_triggers, config.importance_threshold,
                                          config.decay_threshold));
  append(candidates, check_consolidation_triggers(db, config.min_active_memories));
  append(candidates, check_conflict_escalation(db));
  append(candidates, check_temporal_drift(db));
  append(candidates, check_redundancy(db));
  append(candidates, check_relationship_insight(db));
  append(candidates, check_valence_trend(db));
  append(candidates, check_entity_anomaly(db));

  if (config.run_conflict_scan) {
    // Skipped for an encrypted database. It comes ahead of both scans, and a failure is only
    // logged, so the scans still run on the claims already there.
    if (config.extract_attribute_claims && !db.is_encrypted()) {
      try {
        claims::ingest_attribute_claims(db);
      } catch (const VexlorDbError& e) {
        LOG_WARN(kThinkTarget, "attribute-claim extraction pass failed", {{"error", e.message()}});
      }
    }
    std::vector<conflicts::UnfiledContradiction> unfiled;
    result.conflicts_found =
        conflicts::scan_conflicts_limited(db, config.consolidation_limit, &unfiled).size();
    // A close pair that contradicts about no subject the two share files
    // nothing; the host hears of it once.
    for (const conflicts::UnfiledContradiction& u : unfiled) {
      candidates.push_back(unfiled_contradiction_trigger(u));
    }
    // Added to the count of the memory scan, so `conflicts_found` covers both. Each scan is given
    // the full limit; they do not share it.
    result.conflicts_found +=
        conflicts::scan_claim_conflicts(db, config.consolidation_limit).size();
  }

  append(candidates, check_gossip_triggers(db));

  if (config.run_consolidation) result.consolidation_count = run_consolidation(db, config);

  if (config.run_pattern_mining) {
    // Mining runs with the default settings; the cycle's own configuration only switches it on or
    // off.
    const MiningCounts counts = mine_patterns(db, PatternConfig{});
    result.patterns_new = counts.inserted;
    result.patterns_updated = counts.updated;
  }

  // The learning run has no switch in this function and is attempted in each cycle. A database
  // error in it costs only its trigger.
  try {
    if (std::optional<Trigger> t = weights_trigger(recall::run_learning(db))) {
      candidates.push_back(std::move(*t));
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN(kThinkTarget, "learning loop failed", {{"error", e.message()}});
  }

  // Patterns that were merely updated announce nothing; at least one must have been inserted.
  if (result.patterns_new > 0) {
    append(candidates, pattern_triggers(get_patterns(db, std::nullopt, "active", kAnnouncedPatterns),
                                        open_session_ids(db)));
  }
  if (std::optional<Trigger> t = session_awareness_trigger(db, now)) {
    candidates.push_back(std::move(*t));
  }

  // The maximum is applied after this call, so it shortens the returned list and does not limit
  // what is handed over for persisting. Sorting comes before the cut so that urgency, not the
  // order of the detectors, decides which triggers stay.
  result.triggers = filter_and_persist_triggers(db, std::move(candidates), now);
  sort_by_urgency(result.triggers);
  if (result.triggers.size() > config.max_triggers) {
    result.triggers.resize(static_cast<size_t>(config.max_triggers));
  }

  if (config.run_personality) {
    try {
      // The returned profile is not needed, since the derivation stores the scores itself. The
      // flag is set only after it returns, so it stays unset on failure.
      derive_personality(db);
      result.personality_updated = true;
    } catch (const VexlorDbError& e) {
      LOG_WARN(kThinkTarget, "personality derivation failed", {{"error", e.message()}});
    }
  }

  // Runs after the cut, so the logged trigger count is that of the returned list. An error here is
  // not caught and reaches the caller.
  record_cycle(db, now, result);
  // The scans and clusters of a cycle are transient: what they freed goes
  // back to the system rather than staying resident.
  release_free_memory();
  // Measured last, so it includes the recording and the release of memory; the entry written by
  // record_cycle therefore carries no duration.
  result.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  LOG_INFO(kThinkTarget, "think",
           {{"duration_ms", std::to_string(result.duration_ms)},
            {"triggers", std::to_string(result.triggers.size())},
            {"expired_triggers", std::to_string(result.expired_triggers)},
            {"conflicts_found", std::to_string(result.conflicts_found)},
            {"consolidation_count", std::to_string(result.consolidation_count)},
            {"patterns_new", std::to_string(result.patterns_new)},
            {"patterns_updated", std::to_string(result.patterns_updated)}});
  return result;
}

}  // namespace vexlordb::cognition
