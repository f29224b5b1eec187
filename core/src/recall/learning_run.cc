/*
 * Runs one round of weight learning against the database. run_learning reads the live weights (the
 * champion) and the labelled episodes, lets check_rollback withdraw a promoted champion, and
 * otherwise hands both to fit_and_judge, which passes its evidence gates before it fits anything.
 * The steps share state through two tables: the live row in learned_weights, and
 * learned_weights_history, whose status, fitted_at and evidence_watermark tell a later run what
 * was promoted, when, and which labels were already used. A LearningReport is filled along the way
 * and stored as JSON at the end.
 */
#include "recall/learning_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "engine/engine.h"
#include "recall/learned_weights.h"
#include "recall/preference_episodes.h"
#include "recall/weight_fitting.h"

namespace vexlordb::recall {

namespace {

constexpr double kLabelHorizonSecs = 604800.0;  // seven days
// Both margins are differences in loss, where lower is better: this one is how much worse than its
// predecessor a champion must do to be withdrawn, the next how much better a candidate must do to
// be promoted.
constexpr double kRollbackMargin = 0.02;
constexpr double kImprovementMargin = 0.02;
constexpr size_t kRollbackEpisodes = 20;
constexpr size_t kExplicitEpisodes = 20;
constexpr size_t kImplicitEpisodes = 50;
constexpr int64_t kRidDiversity = 8;
constexpr size_t kNewEvidence = 5;

// snprintf rounds and always terminates the text: fixed(0.03127, 4) gives "0.0313". Output beyond
// 63 characters is cut.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

nlohmann::json optional_number(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A count over the label and impression tables, read on a reader so that
// the scan does not hold up writers (the tables are only inserted into, in
// committed transactions).
int64_t count_query(VexlorDB& db, const char* sql, std::optional<double> arg = std::nullopt) {
  // Must come before the reader is taken: queued impressions are not in the table until they are
  // flushed, and the count would miss them.
  db.flush_deferred();  // the impressions recalls queued
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(sql);
  if (arg) st.bind(1, *arg);
  if (!st.step()) return 0;
  return st.checked_int64(0);
}

// The pointers refer to elements of the caller's vector, which must neither be resized nor
// destroyed while they are in use.
std::vector<const Episode*> refs(const std::vector<Episode>& episodes) {
  std::vector<const Episode*> out;
  out.reserve(episodes.size());
  for (const Episode& e : episodes) out.push_back(&e);
  return out;
}

std::string label_counts_json(const LearningReport& r) {
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [source, n] : r.label_counts) counts[source] = n;
  return counts.dump();
}

// Keeps a loss that could not be computed apart from a loss of 0 in the history.
void bind_optional(Statement& st, int idx, const std::optional<double>& v) {
  if (v) {
    st.bind(idx, *v);
  } else {
    st.bind_null(idx);
  }
}

// Writes the history row of a fitted candidate.
void write_history_row(Connection& conn, const LearnedWeights& candidate,
                       const LearningReport& report, double watermark, const std::string& reason,
                       const std::string& status) {
  // OR REPLACE matters because a rejected candidate does not advance the live generation: with a
  // champion of generation 3, each attempt is numbered 4, and the newest one takes the place of
  // the earlier row.
  Statement st = conn.prepare(
      "INSERT OR REPLACE INTO learned_weights_history (generation, weights_json, fitted_at, "
      "train_loss, validation_loss, champion_validation_loss, label_counts_json, "
      "distinct_queries, swap_reason, status, evidence_watermark) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11)");
  st.bind(1, candidate.generation);
  st.bind(2, candidate.to_json());
  st.bind(3, now_secs());
  bind_optional(st, 4, report.train_loss);
  bind_optional(st, 5, report.validation_loss);
  bind_optional(st, 6, report.champion_validation_loss);
  st.bind(7, label_counts_json(report));
  st.bind(8, static_cast<int64_t>(report.distinct_episodes));
  st.bind(9, reason);
  st.bind(10, status);
  st.bind(11, watermark);
  st.run();
}

// Promotes the candidate: the earlier champion's row is superseded, the
// candidate's row becomes active and the live row takes its weights, all in
// one transaction.
void swap_champion(VexlorDB& db, const LearnedWeights& candidate, const LearningReport& report,
                   double watermark) {
  db.write([&](Connection& conn) {
    // Has to run before the new row is written; afterwards it would match the candidate's own
    // "active" row and supersede that too.
    conn.execute("UPDATE learned_weights_history SET status = 'superseded' WHERE status = 'active'");
    write_history_row(conn, candidate, report, watermark, "held-out improvement", "active");
    save_learned_weights(conn, candidate);
  });
}

void record_fit_attempt(VexlorDB& db, const LearnedWeights& candidate, const LearningReport& report,
                        double watermark) {
  // Stores report.detail as the reason, so callers set the detail before they call this.
  db.write([&](Connection& conn) {
    write_history_row(conn, candidate, report, watermark, report.detail, "rejected");
  });
}

// The weights promoted before the champion, or the defaults when there are
// none or they do not read back as weights a run may restore.
LearnedWeights last_good_weights(VexlorDB& db, int64_t champion_generation) {
  std::optional<std::string> json;
  {
    ConnectionGuard conn = db.writer();
    // Rejected and rolled back generations are skipped. If generation 3 was rolled back and 4 is
    // the champion, this finds 2 or an earlier promoted one.
    Statement st = conn->prepare(
        "SELECT weights_json FROM learned_weights_history WHERE generation < ?1 AND status IN "
        "('active', 'superseded') ORDER BY generation DESC LIMIT 1");
    st.bind(1, champion_generation);
    if (st.step()) json = st.checked_text(0);
  }
  if (!json) return LearnedWeights{};
  try {
    LearnedWeights w = LearnedWeights::from_json(*json);
    // Weights that parse but lie outside the bounds fall through to the defaults, just like text
    // that does not parse.
    if (weights_within_bounds(w)) return w;
  } catch (const VexlorDbError&) {
  }
  return LearnedWeights{};
}

// The rollback check of a promoted champion; a report when it rolled back.
std::optional<LearningReport> check_rollback(VexlorDB& db, const LearnedWeights& champion,
                                            const std::vector<Episode>& all_episodes) {
  std::optional<double> fitted_at;
  {
    ConnectionGuard conn = db.writer();
    // A rollback changes the status of this row, so a later run finds no active row for the same
    // generation and does not roll back twice.
    Statement st = conn->prepare(
        "SELECT weights_json, fitted_at FROM learned_weights_history WHERE generation = ?1 AND "
        "status = 'active'");
    st.bind(1, champion.generation);
    if (st.step()) fitted_at = st.checked_double(1);
  }
  if (!fitted_at) return std::nullopt;
  LearnedWeights good = last_good_weights(db, champion.generation);
  std::vector<const Episode*> all;
  for (const Episode& e : all_episodes) {
    // Only labels given after the promotion say anything about the champion in use. A NaN time
    // fails the comparison and leaves the episode out.
    if (e.newest_label_at > *fitted_at) all.push_back(&e);
  }
  if (all.size() < kRollbackEpisodes) return std::nullopt;
  const std::optional<double> champion_loss = episodes_loss(champion, all);
  const std::optional<double> good_loss = episodes_loss(good, all);
  if (!champion_loss || !good_loss) return std::nullopt;
  const double diff = *champion_loss - *good_loss;
  // The difference is positive when the champion is worse: 0.71 against 0.68 gives 0.03 and rolls
  // back, 0.69 against 0.68 gives 0.01 and does not. A NaN difference does not return here, so it
  // rolls back as well.
  if (!(diff >= kRollbackMargin) && !std::isnan(diff)) return std::nullopt;

  // The restored weights keep the champion's number. After a rollback of generation 3 the next
  // candidate is 4, so the rolled back row is not overwritten.
  good.generation = champion.generation;
  // One transaction, so that the live row and the status in the history cannot disagree.
  db.write([&](Connection& conn) {
    save_learned_weights(conn, good);
    conn.execute("UPDATE learned_weights_history SET status = 'rolled_back' WHERE generation = ?1",
                 champion.generation);
  });
  LearningReport r;
  r.outcome = "rolled_back";
  r.detail = "post-swap loss " + fixed(*champion_loss, 4) + " vs last-good " + fixed(*good_loss, 4) +
             " over " + std::to_string(all.size()) + " episodes";
  // In this report validation_loss is the withdrawn champion's loss and champion_validation_loss
  // that of the weights put back, both over the episodes labelled after the promotion.
  r.validation_loss = champion_loss;
  r.champion_validation_loss = good_loss;
  r.distinct_episodes = all.size();
  r.generation = champion.generation;
  return r;
}

// Orders episodes oldest first by their first impression (total order),
// ties by the episode id of their first impression.
void order_by_first_impression(std::vector<const Episode*>& episodes) {
  // NaN times sort after all numbers, which keeps the comparison a valid ordering for the sort.
  // Each episode must have at least one impression, since ties read the front one.
  std::stable_sort(episodes.begin(), episodes.end(), [](const Episode* a, const Episode* b) {
    const double x = a->first_impression_at, y = b->first_impression_at;
    if (x < y) return true;
    if (y < x) return false;
    if (std::isnan(x) != std::isnan(y)) return !std::isnan(x);
    return a->impressions.front().episode_id < b->impressions.front().episode_id;
  });
}

// Takes the report by value with the counts run_learning has already filled in, and returns it
// from whichever step ends the run. The gates write nothing, so a run they stop leaves the
// watermark where it was.
LearningReport fit_and_judge(VexlorDB& db, const LearnedWeights& champion,
                             const std::vector<Episode>& episodes, LearningReport r) {
  r.distinct_episodes = episodes.size();
  bool any_explicit = false;
  for (const Episode& e : episodes) {
    // A single explicit episode switches the whole run to the explicit path: 20 episodes are
    // enough instead of 50, and the weights may drift by 0.05 instead of 0.03.
    any_explicit = any_explicit || e.has_explicit;
    for (const LabeledImpression& li : e.impressions) ++r.label_counts[li.source];
  }
  const std::string path = any_explicit ? "explicit path" : "implicit-only path";
  const size_t required = any_explicit ? kExplicitEpisodes : kImplicitEpisodes;
  if (episodes.size() < required) {
    r.outcome = "insufficient_evidence";
    r.detail = std::to_string(episodes.size()) + " preference-bearing episodes < " +
               std::to_string(required) + " required (" + path + ")";
    return r;
  }
  const int64_t rids = count_query(db, "SELECT COUNT(*) FROM (SELECT DISTINCT rid FROM ranking_labels)");
  if (rids < kRidDiversity) {
    r.outcome = "insufficient_evidence";
    r.detail = "rid diversity " + std::to_string(rids) + " < " + std::to_string(kRidDiversity);
    return r;
  }
  double watermark = 0;
  {
    ConnectionGuard conn = db.writer();
    // The maximum covers rejected attempts as well as promotions, so evidence that failed once is
    // not fitted again until new labels arrive. An empty history gives 0.
    Statement st =
        conn->prepare("SELECT COALESCE(MAX(evidence_watermark), 0) FROM learned_weights_history");
    if (st.step()) watermark = st.checked_double(0);
  }
  size_t fresh = 0;
  double newest = watermark;
  for (const Episode& e : episodes) {
    // Strictly greater: with a watermark of 5000, an episode last labelled at 5000 counts as used.
    // newest starts at the watermark, so the value stored with this attempt never falls below it.
    if (e.newest_label_at > watermark) ++fresh;
    if (!std::isnan(e.newest_label_at)) newest = std::max(newest, e.newest_label_at);
  }
  if (fresh < kNewEvidence) {
    r.outcome = "no_new_evidence";
    r.detail = std::to_string(fresh) + " episodes with labels beyond watermark " +
               fixed(watermark, 0) + " < " + std::to_string(kNewEvidence);
    return r;
  }

  std::vector<const Episode*> ordered = refs(episodes);
  order_by_first_impression(ordered);
  // The newest 10 episodes are held out, or a quarter from 44 on: 30 episodes split into 20 and
  // 10, 43 into 33 and 10, 44 into 33 and 11. The gate above guarantees at least 20, so the
  // training part is never empty.
  const size_t v = ordered.size() < 44 ? 10 : ordered.size() / 4;
  const std::vector<const Episode*> training(ordered.begin(), ordered.end() - static_cast<ptrdiff_t>(v));
  const std::vector<const Episode*> validation(ordered.end() - static_cast<ptrdiff_t>(v), ordered.end());

  LearnedWeights candidate = fit_candidate(training, champion);
  // Limited before the losses are computed, so that they describe the weights that would really be
  // stored and not the raw fit.
  candidate = clamp_drift(candidate, champion, any_explicit ? 0.05 : 0.03);
  candidate.generation = champion.generation + 1;
  r.train_loss = episodes_loss(candidate, training);
  r.validation_loss = episodes_loss(candidate, validation);
  r.champion_validation_loss = episodes_loss(champion, validation);
  r.semantic_anchor_drop_rate = semantic_anchor_drop_rate(candidate, champion, validation);

  // Returns without a history row, so the watermark does not move and the same labels can be
  // fitted again by the next run.
  if (!weights_within_bounds(candidate)) {
    // Weights a recall could not rank with are never stored.
    r.outcome = "rejected";
    r.detail = "candidate weights are not finite or outside their bounds";
    return r;
  }
  if (!r.validation_loss || !r.champion_validation_loss) {
    r.outcome = "rejected";
    r.detail = "validation slice produced no usable pairs";
    // Recorded with the new watermark, which marks these labels as used although nothing could be
    // judged.
    record_fit_attempt(db, candidate, r, newest);
    return r;
  }
  const double improvement = *r.champion_validation_loss - *r.validation_loss;
  const bool improves = improvement >= kImprovementMargin;
  size_t evaluated = 0, no_worse = 0;
  bool explicit_regressed = false;
  // The average over the slice can hide single losses, so each episode is also judged alone.
  // Episodes without a loss under either set of weights count neither for nor against the
  // candidate.
  for (const Episode* e : validation) {
    const Episode* one[] = {e};
    const std::optional<double> cand = episodes_loss(candidate, one);
    const std::optional<double> champ = episodes_loss(champion, one);
    if (!cand || !champ) continue;
    ++evaluated;
    // The small allowance lets losses that differ only by rounding pass as equal.
    if (*champ + 1e-12 >= *cand) {
      ++no_worse;
    } else if (e->has_explicit) {
      explicit_regressed = true;
    }
  }
  // Six of ten episodes reach the 0.6 share, five of nine (0.56) do not. Testing evaluated first
  // avoids dividing zero by zero.
  const bool promote = evaluated > 0 &&
                       static_cast<double>(no_worse) / static_cast<double>(evaluated) >= 0.6 &&
                       improves && !explicit_regressed;
  if (promote) {
    // The outcome and the generation are set only after the transaction has succeeded; until then
    // the report still names the champion's generation.
    swap_champion(db, candidate, r, newest);
    r.outcome = "swapped";
    r.detail = "held-out loss " + fixed(*r.champion_validation_loss, 4) + " -> " +
               fixed(*r.validation_loss, 4) + " (" + std::to_string(no_worse) + " of " +
               std::to_string(evaluated) + " validation episodes no worse)";
    r.generation = candidate.generation;
    return r;
  }
  // The detail must be complete before record_fit_attempt, which writes it to the history as the
  // reason.
  r.outcome = "rejected";
  r.detail = std::string("improves=") + (improves ? "true" : "false") + " (\u0394=" +
             fixed(improvement, 4) + " vs " + format_f64(kImprovementMargin) +
             "), no_worse=" + std::to_string(no_worse) + "/" + std::to_string(evaluated) +
             ", explicit_regressed=" + (explicit_regressed ? "true" : "false");
  record_fit_attempt(db, candidate, r, newest);
  return r;
}

}  // namespace

std::string LearningReport::to_json() const {
  // The ordered variant prints keys in the order they are assigned, so moving one of these lines
  // changes the stored text.
  nlohmann::ordered_json j;
  j["outcome"] = outcome;
  j["detail"] = detail;
  j["distinct_episodes"] = distinct_episodes;
  // Starts as an object, so that a run without labels prints {} and not null.
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [source, n] : label_counts) counts[source] = n;
  j["label_counts"] = counts;
  j["generation"] = generation;
  j["train_loss"] = optional_number(train_loss);
  j["validation_loss"] = optional_number(validation_loss);
  j["champion_validation_loss"] = optional_number(champion_validation_loss);
  j["semantic_anchor_drop_rate"] = optional_number(semantic_anchor_drop_rate);
  j["engine_resurface_positive_count"] = engine_resurface_positive_count;
  j["expired_unlabeled_impressions"] = expired_unlabeled_impressions;
  return j.dump();
}

LearningReport run_learning(VexlorDB& db) {
  // The lambda gives the connection back as soon as the weights are read; the steps below take
  // connections of their own.
  const LearnedWeights champion = [&] {
    ConnectionGuard conn = db.writer();
    return load_learned_weights(*conn);
  }();
  LearningReport r;
  r.generation = champion.generation;
  r.engine_resurface_positive_count = count_query(
      db,
      "SELECT COUNT(*) FROM ranking_labels WHERE source NOT IN ('explicit', 'rejected_refine', "
      "'caller_used')");
  r.expired_unlabeled_impressions = count_query(
      db,
      "SELECT COUNT(*) FROM recall_impressions i WHERE i.created_at < ?1 AND NOT EXISTS (SELECT "
      "1 FROM ranking_labels l WHERE l.episode_id = i.episode_id AND l.rid = i.rid)",
      now_secs() - kLabelHorizonSecs);

  // One read of the labels serves the rollback check and the fit.
  const std::vector<Episode> episodes = load_preference_episodes(db);
  std::optional<LearningReport> rolled;
  // Generation 0 has no promotion behind it, so there is nothing to withdraw.
  if (champion.generation != 0) rolled = check_rollback(db, champion, episodes);
  // A rollback ends the run: no candidate is fitted until the next one, which then starts from the
  // restored weights.
  LearningReport report =
      rolled ? std::move(*rolled) : fit_and_judge(db, champion, episodes, std::move(r));
  // Covers only the storing of the report; errors in the steps above still reach the caller.
  try {
    const std::string json = report.to_json();
    db.write([&](Connection& conn) { VexlorDB::put_meta(conn, "last_learning_report", json); });
  } catch (const VexlorDbError&) {
    // The report is returned even when it cannot be kept.
  }
  return report;
}

std::optional<std::string> last_learning_report(VexlorDB& db) {
  ConnectionGuard conn = db.writer();
  return VexlorDB::get_meta(*conn, "last_learning_report");
}

}  // namespace vexlordb::recall
