#include "recall/demand.h"

#include <algorithm>
#include <limits>

#include "base/statement_cache.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::recall {

namespace {

// The namespace key, the same rule for writing and reading: no namespace
// is '', an empty or blank one "default", any other one exactly as given.
std::string namespace_key(const std::optional<std::string>& namespace_) {
  if (!namespace_) return "";
  if (trim_unicode_space(*namespace_).empty()) return "default";
  return *namespace_;
}

bool is_trailing_punct(char c) { return c == ' ' || c == '?' || c == '!' || c == '.'; }

}  // namespace

std::string normalize_query(std::string_view query) {
  const std::string lowered = text::to_lower(query);
  std::string out;
  text::for_each_white_space_piece(lowered, [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  });
  while (!out.empty() && is_trailing_punct(out.back())) out.pop_back();
  return out;
}

double best_served_similarity(const std::vector<RecallResult>& served) {
  double best = 0.0;
  // std::max keeps `best` when the similarity is NaN.
  for (const RecallResult& hit : served) best = std::max(best, hit.scores.similarity);
  return best;
}

void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double best_similarity,
                          size_t result_count) {
  record_recall_demand(db, conn, namespace_, query_text, best_similarity, result_count,
                       now_secs());
}

void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double best_similarity,
                          size_t result_count, double asked_at) {
  // An encrypted database records no demand: the query text would be the
  // one thing stored about it in the clear.
  if (db.encryption() != nullptr) return;
  const std::string key = normalize_query(query_text);
  if (key.empty()) return;
  const std::string sample(query_text);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  const int64_t results =
      static_cast<int64_t>(std::min<uint64_t>(result_count, static_cast<uint64_t>(kMax)));
  // Counts saturate at the largest integer instead of overflowing into a
  // REAL that the readers would refuse.
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, "
      "sum_results, last_seen) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) ON CONFLICT(namespace, "
      "query_norm) DO UPDATE SET count = CASE WHEN count < 9223372036854775807 THEN count + 1 "
      "ELSE count END, sample_text = ?3, sum_top_score = sum_top_score + ?4, sum_results = CASE "
      "WHEN sum_results > 9223372036854775807 - ?5 THEN 9223372036854775807 ELSE sum_results + "
      "?5 END, last_seen = ?6");
  st->bind_all(namespace_key(namespace_), key, sample, best_similarity, results, asked_at);
  st->run();
}

std::vector<KnowledgeGap> knowledge_gaps(VexlorDB& db,
                                         const std::optional<std::string>& namespace_,
                                         int64_t min_count, double max_avg_top_score,
                                         int64_t limit) {
  std::vector<KnowledgeGap> gaps;
  db.flush_deferred();  // the demand recalls queued
  ConnectionGuard conn = db.reader();
  Statement st = conn->prepare(
      "SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand WHERE "
      "namespace = ?1 AND count >= ?2 AND (sum_top_score / count) <= ?3 ORDER BY count DESC, "
      "(sum_top_score / count) ASC LIMIT ?4");
  st.bind_all(namespace_key(namespace_), min_count, max_avg_top_score, limit);
  while (st.step()) {
    KnowledgeGap gap;
    gap.query = st.checked_text(0);
    const int64_t count = st.checked_int64(1);
    // max(count, 1): a zero or negative count never divides.
    const double divisor = static_cast<double>(std::max<int64_t>(count, 1));
    gap.count = count > 0 ? static_cast<uint64_t>(count) : 0;
    gap.avg_top_score = st.checked_double(2) / divisor;
    gap.avg_results = static_cast<double>(st.checked_int64(3)) / divisor;
    gap.last_seen = st.checked_double(4);
    gaps.push_back(std::move(gap));
  }
  return gaps;
}

}  // namespace vexlordb::recall
