// Preference episodes: the labelled impressions of one recall, with the
// feature values they were served with, and the weighted pairs "this one
// should have scored above that one" between them. Learning works on these
// alone, never on the memories' current state.

#ifndef VEXLORDB_RECALL_PREFERENCE_EPISODES_H_
#define VEXLORDB_RECALL_PREFERENCE_EPISODES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace recall {

// One label joined to the impression it judges (an impression with two
// labels appears twice).
struct LabeledImpression {
  std::string episode_id;
  std::string source;
  double impression_created_at = 0;
  double f_similarity = 0, f_decay = 0, f_recency = 0, f_importance = 0, f_valence = 0;
  bool keyword_boosted = false;
  // The evidence recall weighed (RecallScores): the similarity and keyword
  // evidence read against the query's candidates (stored in the columns
  // f_relative_similarity and f_keyword), and the part of the served score
  // the weights did not set.
  double f_similarity_evidence = 0, f_keyword_evidence = 0, f_fixed_part = 0;
  double weight = 0;
  double label_created_at = 0;
  int32_t polarity = 0;
};

// Positions of a positive and a negative impression within an episode.
struct PreferencePair {
  size_t winner = 0;
  size_t loser = 0;
  double weight = 0;
};

// Invariants: at least one positive and one negative impression; the pair
// weights add up to 1.0 when has_explicit holds, to 0.5 otherwise.
struct Episode {
  std::vector<LabeledImpression> impressions;  // in served rank order
  std::vector<PreferencePair> pairs;           // every positive against every negative
  double first_impression_at = 0;
  double newest_label_at = 0;
  bool has_explicit = false;
};

// Groups labelled impressions (already in served rank order within each
// episode) into episodes ordered by episode id in byte order; groups
// without both a positive and a negative yield nothing.
std::vector<Episode> episodes_from_impressions(std::vector<LabeledImpression> rows);

// Every stored label joined to its impression, as episodes. Labels whose
// impression is gone drop out, and so do those whose impression has no
// similarity evidence: it was logged before recall read its evidence
// against the query's candidates (its evidence columns are NULL), or it is
// a hit recall did not score and whose cosine was not measured. Throws
// Database (also for a NULL feature of another column).
std::vector<Episode> load_preference_episodes(VexlorDB& db);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_PREFERENCE_EPISODES_H_
