/*
 * Turns the hits a recall served into rows of recall_impressions. make_episode copies what is
 * needed from the hits into a self-contained episode without touching the database, and
 * write_episode later binds that episode to multi-row INSERT statements on the caller's
 * connection. log_recall_impressions does both in one go and hands back the id. A hit's position
 * in the served list is its rank, so the order of rows must survive from one step to the next.
 */
#include "recall/impressions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/ids.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "engine/engine.h"

namespace vexlordb::recall {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

bool keyword_boosted(const RecallResult& hit) {
  return std::any_of(hit.why_retrieved.begin(), hit.why_retrieved.end(), [](const std::string& r) {
    // Whole strings are compared, so a reason such as "keyword_matched" does not count as a boost.
    return r == "keyword_reserved" || r == "keyword_match";
  });
}

// Impression rows per INSERT statement: one statement for the rows of a
// recall of up to this many hits, and a bounded set of statements cached.
constexpr size_t kRowsPerInsert = 16;
// Must equal both the number of columns named in the INSERT and the number of binds per row in
// write_episode. A full statement takes 16 * 17 = 272 parameters.
constexpr size_t kImpressionColumns = 17;

// The INSERT of `rows` impression rows (1 <= rows <= kRowsPerInsert).
const std::string& insert_impressions_sql(size_t rows) {
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid. Entry 0 stays empty.
  static const std::array<std::string, kRowsPerInsert + 1> kSql = [] {
    std::array<std::string, kRowsPerInsert + 1> sql;
    std::string values;
    for (size_t n = 1; n <= kRowsPerInsert; ++n) {
      // The list grows across iterations: n = 2 appends a second group to the one left by n = 1,
      // and each length is saved as its own statement.
      values += n == 1 ? "(" : ", (";
      for (size_t c = 0; c < kImpressionColumns; ++c) values += c == 0 ? "?" : ", ?";
      values += ")";
      sql[n] =
          "INSERT OR IGNORE INTO recall_impressions (episode_id, rid, rank, f_similarity, "
          "f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, "
          "weight_generation, namespace, query_hash, created_at, f_relative_similarity, f_keyword, "
          "f_fixed_part) VALUES " + values;
    }
    return sql;
  }();
  return kSql[rows];
}

}  // namespace

std::string query_hash(std::span<const float> query_embedding) {
  uint64_t h = kFnvOffsetBasis;
  for (float f : query_embedding) {
    uint32_t bits;
    // Hashes the bit pattern, not the numeric value, so 0.0f and -0.0f give different hashes. 1.0f
    // is 0x3F800000 and goes in as 00, 00, 80, 3F.
    std::memcpy(&bits, &f, sizeof bits);
    // Little-endian byte order, whatever the host's.
    for (int shift = 0; shift < 32; shift += 8) {
      // XOR before multiply is what makes this FNV-1a; the product wraps modulo 2^64.
      h ^= (bits >> shift) & 0xFFu;
      h *= kFnvPrime;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards and always runs 16 times, so leading zeros are kept.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xF];
  return out;
}

ImpressionEpisode make_episode(const std::vector<RecallResult>& served,
                     std::span<const float> query_embedding,
                     const std::optional<std::string>& namespace_, int64_t weight_generation) {
  ImpressionEpisode e;
  // Skips the clock and the hash; write_episode ignores an episode without rows.
  if (served.empty()) return e;
  // One clock reading and one hash per episode: every row shares them.
  e.logged_at = now_secs();
  e.query_hash = query_hash(query_embedding);
  e.namespace_ = namespace_;
  e.weight_generation = weight_generation;
  e.rows.reserve(served.size());
  for (const RecallResult& hit : served) {
    // Positional initialisation: the values must follow the field order of ImpressionRow. Swapping
    // two of the doubles would still compile and store them in the wrong columns.
    e.rows.push_back({hit.rid, hit.scores.similarity, hit.scores.decay, hit.scores.recency,
                      hit.scores.importance, hit.valence, keyword_boosted(hit), hit.score,
                      hit.scores.similarity_evidence, hit.scores.keyword_evidence,
                      hit.scores.fixed_part});
  }
  return e;
}

void write_episode(Connection& conn, const ImpressionEpisode& e) {
  if (e.rows.empty()) return;
  // Chosen before the loop so that all statements of one episode share the id.
  const std::string episode_id = e.episode_id.empty() ? new_id() : e.episode_id;
  // Rows go in statements of up to kRowsPerInsert rows each, in rank
  // order. INSERT OR IGNORE: a rid served twice keeps its first (better)
  // rank.
  for (size_t first = 0; first < e.rows.size(); first += kRowsPerInsert) {
    // 40 rows go as 16, 16 and 8.
    const size_t n = std::min(kRowsPerInsert, e.rows.size() - first);
    CachedStatement st = cached_statement(conn, insert_impressions_sql(n));
    // Runs on across the rows of a statement, so the second row starts at parameter 18. The binds
    // below must keep the column order of the INSERT.
    int param = 0;
    for (size_t rank = first; rank < first + n; ++rank) {
      const ImpressionRow& row = e.rows[rank];
      st->bind(++param, episode_id);
      st->bind(++param, row.rid);
      // The index in the whole episode, not in this statement.
      st->bind(++param, static_cast<int64_t>(rank));
      st->bind(++param, row.similarity);
      st->bind(++param, row.decay);
      st->bind(++param, row.recency);
      st->bind(++param, row.importance);
      st->bind(++param, row.valence);
      st->bind(++param, static_cast<int64_t>(row.keyword_boosted ? 1 : 0));
      st->bind(++param, row.score);
      st->bind(++param, e.weight_generation);
      st->bind(++param, e.namespace_);
      st->bind(++param, e.query_hash);
      st->bind(++param, e.logged_at);
      st->bind(++param, std::isnan(row.similarity_evidence)
                            ? std::nullopt
                            : std::optional<double>(row.similarity_evidence));
      st->bind(++param, row.keyword_evidence);
      st->bind(++param, row.fixed_part);
    }
    st->run();
  }
}

std::string log_recall_impressions(VexlorDB& /*db*/, Connection& conn,
                                   const std::vector<RecallResult>& served,
                                   std::span<const float> query_embedding,
                                   const std::optional<std::string>& namespace_,
                                   int64_t weight_generation) {
  ImpressionEpisode e = make_episode(served, query_embedding, namespace_, weight_generation);
  // Set here because write_episode takes the episode as const and could not report an id it made
  // itself. An empty list still gets an id, though no row carries it.
  e.episode_id = new_id();
  write_episode(conn, e);
  return e.episode_id;
}

}  // namespace vexlordb::recall
