// The co-occurrence, temporal-cluster, valence-trend and topic-cluster
// miners.

#include "cognition/pattern_miners.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/strings.h"
#include "cognition/consolidation.h"
#include "cognition/consolidation_rows.h"
#include "cognition/pattern_support.h"
#include "engine/engine.h"

namespace vexlordb::cognition {

namespace {

// Derives pattern candidates from shared relation targets, creation times, valences and
// embeddings, with four miners that can run in any order because they keep everything in locals.
// Co-occurrence and topic clustering query a reader connection; the temporal and valence miners
// filter a snapshot of the scoring columns, sort it and divide it into hour or week buckets. Each
// applies its thresholds before it emits a pattern, so sparse data gives an empty result. Dedup
// keys use only what identifies a finding, such as the hour or the direction, and leave out counts
// and averages that change between runs.
constexpr size_t kHoursPerWeek = 168;
// Indexed by hour of week / 24, so the order must match hour_of_week, whose hour 0 falls on a
// Thursday. Bucket 100 is day 4, hour 4: "Monday 4:00".
constexpr std::array<const char*, 7> kWeekdays = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                  "Monday",   "Tuesday", "Wednesday"};
constexpr double kSecsPerDay = 86400.0;
// The newest memories the topic miner clusters.
constexpr int64_t kTopicMemories = 200;
// The most evidence a temporal pattern lists.
constexpr size_t kMaxTemporalEvidence = 100;

// The hour of the week (0 = Thursday 00:00 UTC, the weekday of the epoch)
// of a creation time; a negative or NaN time counts as 0.
size_t hour_of_week(double created_at) {
  // Written as a negation so that NaN, which fails every comparison, also takes this branch.
  if (!(created_at > 0)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
  // Converting a double beyond the range of uint64_t is undefined, so huge times are clamped
  // first.
  const uint64_t secs = created_at >= kMax ? std::numeric_limits<uint64_t>::max()
                                           : static_cast<uint64_t>(created_at);
  // A time of 90000 s is 25 whole hours, bucket 25: Friday 1:00.
  return static_cast<size_t>((secs / 3600) % kHoursPerWeek);
}

// An empty vector would give 0/0, a NaN; the caller checks the sizes first.
double mean_of(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<RawPattern> mine_co_occurrence(VexlorDB& db, const PatternConfig& config) {
  std::vector<RawPattern> out;
  ConnectionGuard conn = db.reader();
  // The condition e1.src < e2.src drops self-pairs and yields each pair once, and COUNT(DISTINCT)
  // keeps parallel edges to one target from counting twice.
  Statement st = conn->prepare(
      "SELECT e1.src, e2.src, COUNT(DISTINCT e1.dst) as shared FROM edges e1 JOIN edges e2 ON "
      "e1.dst = e2.dst AND e1.src < e2.src WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 GROUP BY "
      "e1.src, e2.src HAVING shared >= ?1 ORDER BY shared DESC LIMIT 20");
  st.bind(1, sql_limit(config.co_occurrence_min_shared));
  while (st.step()) {
    std::string a = st.checked_text(0);
    std::string b = st.checked_text(1);
    const int64_t shared = st.checked_int64(2);
    RawPattern& p = out.emplace_back();
    p.pattern_type = "co_occurrence";
    p.description = str_cat("'", a, "' and '", b, "' frequently appear together (", shared,
                            " shared connections)");
    // Puts the names in byte order whatever order the query returned them in, so a pair has one
    // key.
    p.dedup_key = a < b ? str_cat("co_occurrence:", a, ",", b) : str_cat("co_occurrence:", b, ",", a);
    p.context = {{"shared_count", shared}};
    // 7 shared targets give 0.7; 10 or more give 1.
    p.confidence = std::min(static_cast<double>(shared) / 10.0, 1.0);
    p.entity_names = {std::move(a), std::move(b)};
  }
  return out;
}

std::vector<RawPattern> mine_temporal_clusters(VexlorDB& db, const PatternConfig& config) {
  ActiveSnapshot episodes =
      ActiveSnapshot::take(db, [](const ScoringRow& r) { return r.memory_type == "episodic"; });
  std::vector<ActiveSnapshot::Row>& all = episodes.rows();
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return episodes.older(a, b); });
  const uint64_t rows = all.size();
  // The buckets point into the snapshot's rows, so these must not be sorted again or resized from
  // here on. Filling from the sorted rows leaves each bucket oldest first, which the evidence cut
  // below relies on.
  std::array<std::vector<const ActiveSnapshot::Row*>, kHoursPerWeek> buckets;
  for (const ActiveSnapshot::Row& m : all) buckets[hour_of_week(m.created_at)].push_back(&m);
  std::vector<RawPattern> out;
  const uint64_t min_events = config.temporal_min_events;
  // The division guards 3 * min_events against overflow. A minimum of 5 events needs at least 15
  // episodes overall.
  if (min_events > std::numeric_limits<uint64_t>::max() / 3 || rows < 3 * min_events) return out;
  const double mean = static_cast<double>(rows) / static_cast<double>(kHoursPerWeek);
  // Without rows this point is reached only when temporal_min_events is 0.
  if (mean == 0) return out;
  double squares = 0;
  for (const auto& bucket : buckets) {
    const double d = static_cast<double>(bucket.size()) - mean;
    squares += d * d;
  }
  // The deviation is taken over all 168 hours, empty ones included. If 168 episodes all fall in
  // one hour, the mean is 1, the deviation about 12.9 and the threshold about 26.8, so that hour
  // passes.
  const double threshold = mean + 2 * std::sqrt(squares / static_cast<double>(kHoursPerWeek));
  for (size_t b = 0; b < kHoursPerWeek; ++b) {
    const std::vector<const ActiveSnapshot::Row*>& events = buckets[b];
    const size_t n = events.size();
    // The comparison is strict, so perfectly even buckets, with deviation 0 and n equal to the
    // mean, report nothing.
    if (n < min_events || !(static_cast<double>(n) > threshold)) continue;
    const std::string label = str_cat(kWeekdays[b / 24], " ", b % 24, ":00");
    double valence_sum = 0;
    for (const ActiveSnapshot::Row* e : events) valence_sum += e->valence;
    const double mean_valence = valence_sum / static_cast<double>(n);
    RawPattern& p = out.emplace_back();
    p.pattern_type = "temporal_cluster";
    p.description = str_cat("Memories cluster around ", label, " (", n, " events)");
    if (std::abs(mean_valence) > 0.3) {
      p.description += str_cat(" with ", mean_valence > 0.0 ? "positive" : "negative",
                               " emotional tone");
    }
    // The newest events of the bucket stand for it (all of them are
    // counted): a bucket of a bulk import can hold tens of thousands.
    const size_t first = n > kMaxTemporalEvidence ? n - kMaxTemporalEvidence : 0;
    for (size_t i = first; i < n; ++i) p.evidence_rids.emplace_back(episodes.rid(*events[i]));
    p.dedup_key = str_cat("temporal_cluster:", b);
    p.context = {{"event_count", n},
                 {"hour_of_week", b},
                 {"label", label},
                 {"mean_valence", json_number(mean_valence)}};
    // The share of the bucket above the mean: 12 events against a mean of 3 give 0.75.
    p.confidence = std::min((static_cast<double>(n) - mean) / static_cast<double>(n), 1.0);
  }
  return out;
}

std::vector<RawPattern> mine_valence_trend(VexlorDB& db, double now) {
  const double since = now - 35 * kSecsPerDay;
  ActiveSnapshot window =
      ActiveSnapshot::take(db, [&](const ScoringRow& r) { return r.created_at > since; });
  std::vector<ActiveSnapshot::Row>& all = window.rows();
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return window.older(a, b); });
  std::array<std::vector<double>, 5> weeks;
  for (const ActiveSnapshot::Row& m : all) {
    // An age of 10 days is 1.43 weeks and lands in week 1.
    const double age_weeks = std::floor((now - m.created_at) / kSecsPerDay / 7);
    // Creation times after `now` give a negative age and count as week 0. Capping at 5 before the
    // cast keeps the conversion in range, and the check below then keeps the index inside the
    // array should rounding reach 5.
    const size_t w = age_weeks > 0 ? static_cast<size_t>(std::min(age_weeks, 5.0)) : 0;
    if (w <= 4) weeks[w].push_back(m.valence);
  }
  std::vector<double> recent = weeks[0];
  recent.insert(recent.end(), weeks[1].begin(), weeks[1].end());
  std::vector<double> baseline = weeks[2];
  for (size_t w = 3; w < 5; ++w) baseline.insert(baseline.end(), weeks[w].begin(), weeks[w].end());
  std::vector<RawPattern> out;
  // Three values on each side are the least that is compared; this also keeps mean_of away from
  // empty input.
  if (recent.size() < 3 || baseline.size() < 3) return out;
  const double recent_avg = mean_of(recent);
  const double baseline_avg = mean_of(baseline);
  // A recent mean of 0.5 against a baseline of 0.1 gives 0.4: a positive shift with confidence
  // 0.4.
  const double delta = recent_avg - baseline_avg;
  if (!(std::abs(delta) > 0.3)) return out;
  const char* direction = delta > 0.0 ? "positive" : "negative";
  RawPattern& p = out.emplace_back();
  p.pattern_type = "valence_trend";
  p.description = str_cat("Emotional tone has shifted ", direction, " by ",
                          fixed_decimals(std::abs(delta), 2), " over recent weeks");
  // Only the direction enters the key, so shifts of different size in the same direction share it.
  p.dedup_key = str_cat("valence_trend:", direction);
  p.context = {{"baseline_avg", json_number(baseline_avg)},
               {"delta", json_number(delta)},
               {"direction", direction},
               {"recent_avg", json_number(recent_avg)}};
  p.confidence = std::min(std::abs(delta), 1.0);
  return out;
}

std::vector<RawPattern> mine_topic_clusters(VexlorDB& db, const PatternConfig& config) {
  std::vector<MemoryWithEmbedding> memories;
  {
    ConnectionGuard conn = db.reader();
    // "+": the creation-time index serves the order and the scan stops at
    // the 200th row (the status index would have every row sorted).
    memories = read_memories(*conn,
                             "WHERE +consolidation_status = 'active' AND embedding IS NOT NULL "
                             "ORDER BY created_at DESC LIMIT ?1",
                             kTopicMemories, db.encryption(), db.embedding_dim());
  }
  std::vector<RawPattern> out;
  if (memories.size() < 5) return out;
  // Oldest first: clustering visits seeds by time and lets only memories
  // after the seed in the list join it, so a list newest first would leave
  // every seed alone.
  std::reverse(memories.begin(), memories.end());
  const std::vector<Cluster> clusters = find_clusters(
      memories, nullptr, 5, 20, config.topic_sim_threshold, config.topic_window_days);
  size_t largest = 0;
  // Taken over all clusters, including those the span test drops later. If a cluster of 10 spans 3
  // days and one of 6 spans 9, only the second is reported, with confidence 0.6.
  for (const Cluster& c : clusters) largest = std::max(largest, c.size());
  for (const Cluster& cluster : clusters) {
    const size_t n = cluster.size();
    if (n < 5) continue;
    // fmin and fmax ignore a NaN operand, so the first real time replaces these starting values.
    double earliest = std::numeric_limits<double>::quiet_NaN();
    double latest = std::numeric_limits<double>::quiet_NaN();
    for (size_t i : cluster) {
      earliest = std::fmin(earliest, memories[i].created_at);
      latest = std::fmax(latest, memories[i].created_at);
    }
    const double span_days = (latest - earliest) / kSecsPerDay;
    // The negated test also rejects a NaN span.
    if (!(span_days >= 7.0)) continue;
    size_t representative = cluster.front();
    for (size_t i : cluster) {
      // The strict comparison keeps the member listed first when importances tie.
      if (memories[i].importance > memories[representative].importance) representative = i;
    }
    const std::string& summary = memories[representative].text;
    RawPattern& p = out.emplace_back();
    p.pattern_type = "topic_cluster";
    p.description = str_cat("Recurring topic (", n, " memories over ",
                            fixed_decimals(span_days, 0), " days): ", summary);
    for (size_t i : cluster) p.evidence_rids.push_back(memories[i].rid);
    // Sorts a copy: the key must not depend on member order, while the evidence stays in cluster
    // order. A different member set gives a different key.
    std::vector<std::string> sorted = p.evidence_rids;
    std::sort(sorted.begin(), sorted.end());
    p.dedup_key = "topic_cluster:";
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) p.dedup_key += ",";
      p.dedup_key += sorted[i];
    }
    p.context = {{"cluster_size", n}, {"span_days", json_number(span_days)}, {"summary", summary}};
    p.confidence = static_cast<double>(n) / static_cast<double>(largest);
    // Set because both the description and the context's summary carry the representative's text.
    p.holds_memory_text = true;
  }
  return out;
}

}  // namespace vexlordb::cognition
