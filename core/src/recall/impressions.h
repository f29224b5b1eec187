// Recall impressions: each recall's served hits as one episode, the ground
// truth that ranking labels bind to.

#ifndef VEXLORDB_RECALL_IMPRESSIONS_H_
#define VEXLORDB_RECALL_IMPRESSIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recall/recall_types.h"

namespace vexlordb {

class Connection;
class VexlorDB;

namespace recall {

// The 16-hex-digit FNV-1a 64 hash of a query vector's bytes.
std::string query_hash(std::span<const float> query_embedding);

// One served hit as an impression row records it.
struct ImpressionRow {
  std::string rid;
  double similarity = 0;
  double decay = 0;
  double recency = 0;
  double importance = 0;
  double valence = 0;
  bool keyword_boosted = false;
  double score = 0;
  // The evidence the score weighed (RecallScores); stored in the columns
  // f_relative_similarity (NULL for NaN) and f_keyword.
  double similarity_evidence = 0;
  double keyword_evidence = 0;
  double fixed_part = 0;
};

// One recall's episode, taken when the recall served it: the clock and the
// query hash read once, one row per served hit in rank order. Its id is
// minted when it is written, off the recall's path (the id generator's lock
// is one the bookkeeping writer takes for every entry it logs), unless the
// writer of the episode set one before.
struct ImpressionEpisode {
  std::string episode_id;  // empty until set or written
  double logged_at = 0;
  std::string query_hash;
  std::optional<std::string> namespace_;
  int64_t weight_generation = 0;
  std::vector<ImpressionRow> rows;
};
ImpressionEpisode make_episode(const std::vector<RecallResult>& served,
                     std::span<const float> query_embedding,
                     const std::optional<std::string>& namespace_, int64_t weight_generation);

// Writes an episode's rows on `conn`, inside the caller's write
// transaction, under its id or, when it has none, a new one; nothing for
// an episode without rows. Throws Database.
void write_episode(Connection& conn, const ImpressionEpisode& episode);

// Writes one episode (one row per served hit) on `conn`, inside the
// caller's write transaction, and returns its episode id. Throws Database.
std::string log_recall_impressions(VexlorDB& db, Connection& conn,
                                   const std::vector<RecallResult>& served,
                                   std::span<const float> query_embedding,
                                   const std::optional<std::string>& namespace_,
                                   int64_t weight_generation);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_IMPRESSIONS_H_
