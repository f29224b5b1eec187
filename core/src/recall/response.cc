/*
 * Wraps the hits of one recall in a judgement of how far they can be relied on.
 * recall_with_response drives it: it runs the recall, counts the cached memories that pass the
 * filters, looks for a dispute among the first three hits, and hands all of this to assess_hits
 * for the confidence and the reasons. Low confidence adds hints, and the learned threshold then
 * decides the coverage outcome and the label requests. The hits are read by position throughout,
 * best first, so they stay untouched until they are moved into the response at the end.
 */
#include "recall/response.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/statement_cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "knowledge/statements.h"
#include "recall/hints.h"
#include "recall/learned_weights.h"
#include "recall/recall.h"
#include "recall/scoring.h"

namespace vexlordb::recall {

namespace {

constexpr double kStaleAgeSecs = 2592000.0;  // 30 days
constexpr double kLowCertainty = 0.5;
// Sentiment of this size or less, positive or negative, counts as none.
constexpr double kNeutralSentiment = 0.01;
constexpr double kHintConfidence = 0.6;

std::string percent(double similarity) { return scoring::fixed(similarity * 100.0, 0); }

// The leading hits the first is compared with.
constexpr size_t kLeadingHits = 3;

// A dispute between the first hit and `other`, their order by creation.
LeadingDispute between(const RecallResult& first, const RecallResult& other,
                       LeadingDispute::Kind kind) {
  LeadingDispute d;
  d.kind = kind;
  // Written as a negated "greater than", so equal creation times leave the first hit as the newer
  // one.
  const bool first_newer = !(other.created_at > first.created_at);
  d.newer_rid = first_newer ? first.rid : other.rid;
  d.older_rid = first_newer ? other.rid : first.rid;
  return d;
}

// True when two readings state one fact of one subject differently.
bool contradict(const statements::Reading& a, const statements::Reading& b) {
  // Values are comparable only for one attribute of one subject, so every subject match other than
  // kSame ends here as no contradiction.
  if (!statements::match_attributes(a.attribute, b.attribute) ||
      statements::match_subjects(a.subject, b.subject) != statements::SubjectMatch::kSame) {
    return false;
  }
  switch (statements::match_values(a.value, b.value)) {
    case statements::ValueMatch::kOpposite:
      // Opposite values clash when both are affirmed or both denied. With one of them denied they
      // agree: "on" and "not off" say the same.
      return a.negated == b.negated;
    case statements::ValueMatch::kSame:
      // The same value clashes with itself only when one side denies it, as in "allergic to
      // peanuts" and "not allergic to peanuts".
      return a.negated != b.negated;
    case statements::ValueMatch::kOther:
      // Two different values can both hold if either is a denial ("Tuesday", "not Monday") or if
      // the attribute takes several values, such as languages spoken.
      return !a.negated && !b.negated && statements::attribute_traits(a.attribute).one_value;
    case statements::ValueMatch::kIncomparable:
      return false;
  }
  return false;
}

// The text of the reason a dispute gives in place of the top-gap one.
std::string dispute_reason(const LeadingDispute& d) {
  switch (d.kind) {
    case LeadingDispute::Kind::kOpen:
      if (d.conflict_type == "temporal") {
        // A change of a fact the newer tells: settled for it by the next
        // maintenance cycle.
        return str_cat("Changed: the top results are the two sides of an open temporal conflict (",
                       d.priority, " priority), a change the next maintenance cycle settles; the "
                       "newer (", d.newer_rid, ") is likely current");
      }
      return str_cat("Disputed: the top results are the two sides of an open ", d.conflict_type,
                     " conflict (", d.priority, " priority); the newer is ", d.newer_rid,
                     " \u2014 verify before relying");
    case LeadingDispute::Kind::kSettled:
      // The winner is compared with the newer side alone and anything else is called the older, so
      // holds_rid must be one of the two sides. find_leading_dispute passes over resolved rows
      // whose winner is neither.
      return str_cat("Settled: the top results are the two sides of a resolved ",
                     d.conflict_type, " conflict; the ",
                     d.holds_rid == d.newer_rid ? "newer" : "older", " (", d.holds_rid,
                     ") holds");
    case LeadingDispute::Kind::kReadings:
      if (d.changes) {
        return str_cat("Changed: the top results give ", d.attribute,
                       " different values and no conflict is filed; the newer (", d.newer_rid,
                       ") is likely current");
      }
      return str_cat("Contradiction: the top results state ", d.attribute,
                     " differently and no conflict is filed; the newer is ", d.newer_rid,
                     " \u2014 verify before relying");
    case LeadingDispute::Kind::kNone:
      break;
  }
  return std::string();
}

}  // namespace

// Compares each reading of the first text with each reading of the next two texts and returns the
// first clash. A clash with the second hit is therefore reported before one with the third.
LeadingDispute dispute_in_readings(const std::vector<RecallResult>& hits) {
  if (hits.size() < 2) return {};
  const statements::TextReading first = statements::read_statements(hits[0].text);
  if (first.readings.empty()) return {};
  for (size_t j = 1; j < std::min(hits.size(), kLeadingHits); ++j) {
    const statements::TextReading other = statements::read_statements(hits[j].text);
    for (const statements::Reading& a : first.readings) {
      for (const statements::Reading& b : other.readings) {
        if (!contradict(a, b)) continue;
        LeadingDispute d = between(hits[0], hits[j], LeadingDispute::Kind::kReadings);
        d.attribute = a.attribute;
        const statements::AttributeTraits traits = statements::attribute_traits(a.attribute);
        // Only a different value can be a change over time. An opposite or a denial stays a
        // contradiction even when the attribute is one that changes.
        d.changes = traits.changes && statements::match_values(a.value, b.value) ==
                                          statements::ValueMatch::kOther;
        return d;
      }
    }
  }
  return {};
}

LeadingDispute find_leading_dispute(VexlorDB& db, const std::vector<RecallResult>& hits) {
  if (hits.size() < 2) return {};
  {
    // The inner block gives back the statement and the reader before the fallback below starts
    // reading texts.
    ConnectionGuard c = db.reader();
    // The first hit may stand on either side of a stored conflict, hence the two arms. Open rows
    // sort before resolved ones and later detections before earlier ones; the id settles ties, so
    // the same rows give the same dispute.
    CachedStatement st = cached_statement(
        *c,
        "SELECT conflict_type, priority, status, memory_a, memory_b, winner_rid FROM conflicts "
        "WHERE status IN ('open', 'resolved') AND ((memory_a = ?1 AND memory_b IN (?2, ?3)) OR "
        "(memory_b = ?1 AND memory_a IN (?2, ?3))) ORDER BY status = 'open' DESC, detected_at "
        "DESC, conflict_id");
    // With two hits the third parameter is NULL, which matches nothing inside IN, so the same
    // statement serves both cases.
    st->bind_all(hits[0].rid, hits[1].rid,
                 hits.size() > 2 ? std::optional<std::string>(hits[2].rid) : std::nullopt);
    while (st->step()) {
      bool readable = true;
      // The winner, column 5, is left out of this check because a resolved conflict may have none;
      // it is tested separately below.
      for (int col = 0; col < 5; ++col) readable = readable && st->column_type(col) == SQLITE_TEXT;
      if (!readable) continue;
      const std::string_view a = st->column_text_view(3);
      const std::string_view b = st->column_text_view(4);
      // The query guarantees that one side is the first hit and the other is the second or third.
      // hits[2] is therefore reached only when a third hit was bound.
      const RecallResult& other = a == hits[0].rid ? (b == hits[1].rid ? hits[1] : hits[2])
                                                   : (a == hits[1].rid ? hits[1] : hits[2]);
      if (st->column_text_view(2) == "open") {
        LeadingDispute d = between(hits[0], other, LeadingDispute::Kind::kOpen);
        d.conflict_type = st->column_text(0);
        d.priority = st->column_text(1);
        return d;
      }
      if (st->column_type(5) != SQLITE_TEXT) continue;  // resolved keeping both
      const std::string winner = st->column_text(5);
      if (winner != hits[0].rid && winner != other.rid) continue;  // merged into another
      LeadingDispute d = between(hits[0], other, LeadingDispute::Kind::kSettled);
      d.conflict_type = st->column_text(0);
      d.holds_rid = winner;
      return d;
    }
  }
  // Filed conflicts take precedence: the texts are read only when no row above returned a dispute.
  return dispute_in_readings(hits);
}

// Encryption removes only the full-text channel; the sentiment of the query text still counts. The
// length of this list feeds the confidence, so adding a name here raises it.
std::vector<std::string> sources_used(const RecallQuery& query, bool encrypted) {
  std::vector<std::string> sources = {"hnsw"};
  if (query.query_text && !encrypted) sources.emplace_back("fts5");
  if (query.expand_entities) sources.emplace_back("graph");
  if (query.query_text &&
      std::fabs(scoring::detect_query_sentiment(*query.query_text)) > kNeutralSentiment) {
    sources.emplace_back("valence");
  }
  return sources;
}

// Walks the whole scoring cache, so the cost grows with the number of cached memories and not with
// top_k. A filter that is not set lets every row pass.
uint64_t count_candidates(VexlorDB& db, const RecallQuery& query) {
  auto passes = [&](const ScoringRow& row) {
    const bool status_ok =
        row.consolidation_status == "active" ||
        (query.include_consolidated && row.consolidation_status == "consolidated");
    return !row.damaged && status_ok &&
           (!query.memory_type || row.memory_type == *query.memory_type) &&
           (!query.namespace_ || row.namespace_ == *query.namespace_) &&
           (!query.domain || row.domain == *query.domain) &&
           (!query.source || row.source == *query.source);
  };
  return db.scoring_cache().with_read([&](const ScoringMap& rows) {
    uint64_t count = 0;
    for (const auto& [rid, row] : rows) count += passes(row) ? 1 : 0;
    return count;
  });
}

// The reasons are appended in a fixed order: similarity, filled slots, dispute or gap, graph, age,
// certainty. The similarity reason is present in every case and comes first.
ResponseAssessment assess_hits(const std::vector<RecallResult>& hits, size_t top_k,
                               std::vector<std::string> sources, uint64_t candidate_count,
                               double now, const LeadingDispute& dispute) {
  ResponseAssessment a;
  const size_t n = hits.size();
  RetrievalSummary& s = a.summary;
  s.top_similarity = n > 0 ? hits.front().scores.similarity : 0.0;
  // The spread covers the whole list, while top_gap below looks no further than the third hit.
  s.score_spread = n >= 2 ? hits.front().score - hits.back().score : 0.0;
  s.candidate_count = candidate_count;
  s.sources_used = std::move(sources);

  double top_gap = 0.0;
  if (n >= 3) {
    // Scores 0.9, 0.7, 0.5 give a gap of 0.4, measured to the third hit. With two hits the second
    // is used, and with fewer the gap stays 0.
    top_gap = hits[0].score - hits[2].score;
  } else if (n == 2) {
    top_gap = hits[0].score - hits[1].score;
  }
  // A recall of no slots is filled by nothing: fill 0, never 0/0.
  const double fill =
      top_k == 0 ? 0.0 : std::min(static_cast<double>(n) / static_cast<double>(top_k), 1.0);

  std::vector<std::string>& why = a.certainty_reasons;
  const double top = s.top_similarity;
  // The lower edges belong to their band: 0.7 is strong and 0.4 moderate. Zero and negative
  // similarities fall through to the last branch even when there are hits.
  if (top >= 0.7) {
    why.push_back("Strong semantic match (top similarity: " + percent(top) + "%)");
  } else if (top >= 0.4) {
    why.push_back("Moderate semantic match (top similarity: " + percent(top) + "%)");
  } else if (top > 0.0) {
    why.push_back("Weak semantic match (top similarity: " + percent(top) +
                  "%) — query may be outside stored knowledge");
  } else {
    why.push_back("No matching memories found");
  }
  if (n > 0 && fill < 0.5) {
    why.push_back("Sparse results: only " + std::to_string(n) + "/" + std::to_string(top_k) +
                  " slots filled");
  } else if (n == 0) {
    why.push_back("No results from " + std::to_string(candidate_count) + " candidates");
  }
  if (dispute.kind != LeadingDispute::Kind::kNone) {
    why.push_back(dispute_reason(dispute));
    // Has to happen before the confidence is summed below. A gap of 0.4 would otherwise add 0.25 ×
    // 0.4 = 0.1.
    if (dispute.kind != LeadingDispute::Kind::kSettled) top_gap = 0.0;
  } else if (top_gap > 0.3) {
    why.push_back("Clear winner: top result stands out from the rest");
  } else if (top_gap < 0.05 && n >= 2) {
    // A single hit has a gap of 0 too, so the count check keeps it from being called ambiguous.
    // Gaps from 0.05 to 0.3 give no reason at all.
    why.push_back("Ambiguous: multiple results scored similarly — consider refining query");
  }
  // Said of what the graph channel did, not of its running: a hit it
  // brought in or lifted names the entity it came through.
  const bool graph_reached = std::any_of(hits.begin(), hits.end(), [](const RecallResult& h) {
    return std::any_of(h.why_retrieved.begin(), h.why_retrieved.end(),
                       [](const std::string& r) { return r.starts_with(kGraphReasonPrefix); });
  });
  if (graph_reached) why.push_back("Graph expansion contributed entity-linked memories");
  const size_t stale = static_cast<size_t>(std::count_if(
      hits.begin(), hits.end(),
      [&](const RecallResult& h) { return now - h.created_at > kStaleAgeSecs; }));
  // Integer division makes this a strict majority: 3 of 5 is reported, 2 of 4 is not, and with no
  // hits 0 > 0 is false.
  if (stale > n / 2) {
    why.push_back("Note: " + std::to_string(stale) + "/" + std::to_string(n) +
                  " results are older than 30 days — information may be outdated");
  }
  const size_t uncertain = static_cast<size_t>(std::count_if(
      hits.begin(), hits.end(), [](const RecallResult& h) { return h.certainty < kLowCertainty; }));
  if (uncertain >= 1) {
    why.push_back(std::to_string(uncertain) + "/" + std::to_string(n) +
                  " results have low memory certainty (<50%) — treat with caution");
  }

  // Without this branch the channel term alone would still give a recall of no slots some
  // confidence.
  if (top_k == 0) {
    a.confidence = 0.0;
  } else {
    // Each channel is worth 0.2 × 0.25 = 0.05 of the final confidence, and four of them fill the
    // term.
    const double channels = 0.25 * static_cast<double>(s.sources_used.size());
    const double c = 0.35 * top + 0.25 * top_gap + 0.2 * channels + 0.2 * fill;
    // A NaN signal (never expected from finite vectors) must not leak out.
    a.confidence = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
  }
  return a;
}

// The order of the tests matters: with no candidates the outcome is "no_matching_record" even if
// there are hits. A similarity equal to the threshold counts as matched.
std::string coverage_outcome(uint64_t candidate_count, size_t hit_count, double top_similarity,
                             double threshold_tau) {
  if (candidate_count == 0) return "no_matching_record";
  if (hit_count == 0 || top_similarity < threshold_tau) return "below_threshold";
  return "matched";
}

RecallResponse recall_with_response(VexlorDB& db, const RecallQuery& query) {
  // Works on a copy, so the caller's query keeps the settings cleared here.
  RecallQuery q = query;
  q.certainty_min.reset();
  q.order.reset();
  q.include_superseded = false;

  // The recall records its own impressions, reinforcement and demand
  // (unless skip_reinforce); nothing below records them again.
  std::vector<RecallResult> hits = recall(db, q);

  // Counted once and used for both the summary and the coverage, so the two report the same
  // number.
  const uint64_t candidates = count_candidates(db, q);
  ResponseAssessment a = assess_hits(hits, q.top_k, sources_used(q, db.is_encrypted()),
                                     candidates, now_secs(), find_leading_dispute(db, hits));

  RecallResponse r;
  if (a.confidence < kHintConfidence) {
    r.hints = generate_hints(db, q.query_text, hits, a.summary.top_similarity);
  }
  // Read once, so the reported threshold, the outcome and the label requests all rest on the same
  // gate_tau.
  const LearnedWeights weights = current_learned_weights(db);

  SearchCoverage& cov = r.coverage;
  cov.namespace_ = q.namespace_;
  cov.memory_type = q.memory_type;
  cov.candidate_count = candidates;
  cov.threshold_tau = weights.gate_tau;
  cov.top_similarity = a.summary.top_similarity;
  cov.outcome = coverage_outcome(candidates, hits.size(), cov.top_similarity, cov.threshold_tau);
  if (!hits.empty()) {
    cov.label_request = propose_label_requests(db, q.query_embedding, hits, weights.gate_tau);
  }

  // The moves come last because the hints, the coverage and the label requests above still read
  // the hits and the summary.
  r.results = std::move(hits);
  r.confidence = a.confidence;
  r.certainty_reasons = std::move(a.certainty_reasons);
  r.retrieval_summary = std::move(a.summary);
  return r;
}

}  // namespace vexlordb::recall
