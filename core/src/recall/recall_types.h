// The values a recall passes between its stages and hands to its callers
// (the ranking weights, LearnedWeights, are in learned_weights.h): one ranked
// hit with its signals and stamps, the options of one recall, and the
// response that wraps a recall with its confidence, coverage and hints. Plain values: each owns its strings and
// lists, and a copy shares nothing with the original.

#ifndef VEXLORDB_RECALL_RECALL_TYPES_H_
#define VEXLORDB_RECALL_RECALL_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>


namespace vexlordb {

// What each signal adds to a score; the fields add up to the score.
// `importance` is what the importance factor adds (and the boost of a
// never-recalled memory), `valence` what the emotional factor adds (and the
// boost of an emotional match); the graph's and the reserved keyword
// place's lifts are in `graph_proximity` and `keyword`. `current` is what
// serving the current statement first adds: the lift of the memory that
// states the current value of the fact a question asks about, and of the
// newer of two hits that contradict each other (recall/current_statements.h).
struct ScoreContributions {
  double similarity = 0;
  double decay = 0;
  double recency = 0;
  double importance = 0;
  double graph_proximity = 0;
  double keyword = 0;
  double valence = 0;
  double current = 0;
};

// The signals behind a hit's score.
struct RecallScores {
  double similarity = 0;  // the cosine to the query
  double decay = 0;
  double recency = 0;
  double importance = 0;
  double graph_proximity = 0;
  double valence_multiplier = 1;
  ScoreContributions contributions;
  // The evidence the score weighs, kept for the impressions (callers are
  // shown the contributions): the similarity and the keyword relevance, each
  // read against the query's candidates (scoring::evidence: 0 at or below
  // their mean, 1 three spreads above it); and the part of the score that
  // the ranking weights do not set (the lifts of the graph, the emotional
  // and never-recalled channels and the reserved keyword place). A hit the
  // pipeline did not score (one a link led to) has no similarity evidence
  // until its caller reads its cosine on the query's scale
  // (recall_with_links does where it reads the hit's vector): without one
  // its impression leaves it NULL, and the learning leaves the hit out.
  double similarity_evidence = std::numeric_limits<double>::quiet_NaN();
  double keyword_evidence = 0;
  double fixed_part = 0;
};

// What a hit the graph channel brought in or lifted carries in its
// why_retrieved: this prefix, then the entity it was reached through.
inline constexpr std::string_view kGraphReasonPrefix = "graph-connected via ";

// One ranked hit. Fields in the order callers present them.
struct RecallResult {
  std::string rid;
  std::string type;
  std::string text;  // empty until hydration
  double created_at = 0;
  double importance = 0;
  double valence = 0;
  double score = 0;
  RecallScores scores;
  std::vector<std::string> why_retrieved;  // appended to, never removed from
  nlohmann::json metadata;                 // null until hydration
  std::string namespace_;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  bool superseded = false;  // presented as "active" / "superseded"
  std::optional<std::string> superseded_by;
  std::vector<std::string> disputed_with;
  std::optional<double> aged_last_verified;

  const char* current_status() const { return superseded ? "superseded" : "active"; }
};

// The order of a recall's results.
enum class RecallOrder { kRelevance, kCertainty, kRecency };

// The options of one recall.
struct RecallQuery {
  std::vector<float> query_embedding;
  size_t top_k = 10;
  std::optional<std::pair<double, double>> time_window;  // (start, end), Unix seconds
  std::optional<std::string> memory_type;
  std::optional<std::string> query_text;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  std::optional<double> certainty_min;
  std::optional<std::string> order;  // parsed by parse_recall_order
  bool include_consolidated = false;
  bool expand_entities = false;
  bool skip_reinforce = false;
  bool include_superseded = false;

  RecallQuery() = default;
  RecallQuery(std::vector<float> embedding, size_t k)
      : query_embedding(std::move(embedding)), top_k(k) {}

  // Builder setters: each replaces an earlier value and returns the query.
  RecallQuery with_memory_type(std::string v) && { memory_type = std::move(v); return std::move(*this); }
  RecallQuery with_namespace(std::string v) && { namespace_ = std::move(v); return std::move(*this); }
  RecallQuery with_domain(std::string v) && { domain = std::move(v); return std::move(*this); }
  RecallQuery with_source(std::string v) && { source = std::move(v); return std::move(*this); }
  // Sets the query text and turns the graph channel on.
  RecallQuery with_expand_entities(std::string text) && {
    query_text = std::move(text);
    expand_entities = true;
    return std::move(*this);
  }
};

// A suggestion for a better query.
struct RefinementHint {
  std::string hint_type;
  std::string suggestion;
  std::vector<std::string> related_entities;
};

struct RetrievalSummary {
  double top_similarity = 0;
  double score_spread = 0;
  std::vector<std::string> sources_used;
  uint64_t candidate_count = 0;
};

struct SearchCoverage {
  std::optional<std::string> namespace_;
  std::optional<std::string> memory_type;
  uint64_t candidate_count = 0;
  double threshold_tau = 0;
  double top_similarity = 0;
  std::string outcome;  // "no_matching_record", "below_threshold" or "matched"
  std::vector<std::string> label_request;
};

// A recall with how far it can be relied on.
struct RecallResponse {
  std::vector<RecallResult> results;
  double confidence = 0;
  std::vector<std::string> certainty_reasons;
  RetrievalSummary retrieval_summary;
  std::vector<RefinementHint> hints;
  SearchCoverage coverage;
};

// One question that recalls keep asking and answering badly.
struct KnowledgeGap {
  std::string query;  // the most recent asking's text
  uint64_t count = 0;
  double avg_top_score = 0;
  double avg_results = 0;
  double last_seen = 0;
};

}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_RECALL_TYPES_H_
