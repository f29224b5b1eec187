#include "recall/preference_episodes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "engine/engine.h"

namespace vexlordb::recall {

std::vector<Episode> episodes_from_impressions(std::vector<LabeledImpression> rows) {
  std::unordered_map<std::string, std::vector<LabeledImpression>> groups;
  std::vector<std::string> ids;
  for (LabeledImpression& row : rows) {
    auto [it, inserted] = groups.try_emplace(row.episode_id);
    if (inserted) ids.push_back(row.episode_id);
    it->second.push_back(std::move(row));
  }
  std::sort(ids.begin(), ids.end());
  std::vector<Episode> episodes;
  for (const std::string& id : ids) {
    std::vector<LabeledImpression>& group = groups[id];
    std::vector<size_t> positives, negatives;
    bool has_explicit = false;
    for (size_t i = 0; i < group.size(); ++i) {
      if (group[i].polarity > 0) positives.push_back(i);
      if (group[i].polarity < 0) negatives.push_back(i);
      has_explicit = has_explicit || group[i].source == "explicit";
    }
    if (positives.empty() || negatives.empty()) continue;
    Episode e;
    e.has_explicit = has_explicit;
    const double m = has_explicit ? 1.0 : 0.5;
    double total = 0;
    for (size_t p : positives) {
      for (size_t n : negatives) {
        const double raw = group[p].weight * group[n].weight;
        e.pairs.push_back({p, n, raw});
        total += raw;
      }
    }
    if (total > 0) {
      for (PreferencePair& pair : e.pairs) pair.weight = pair.weight / total * m;
    }
    e.first_impression_at = std::numeric_limits<double>::infinity();
    e.newest_label_at = 0;
    for (const LabeledImpression& li : group) {
      if (!std::isnan(li.impression_created_at)) {
        e.first_impression_at = std::min(e.first_impression_at, li.impression_created_at);
      }
      if (!std::isnan(li.label_created_at)) {
        e.newest_label_at = std::max(e.newest_label_at, li.label_created_at);
      }
    }
    e.impressions = std::move(group);
    episodes.push_back(std::move(e));
  }
  return episodes;
}

std::vector<Episode> load_preference_episodes(VexlorDB& db) {
  std::vector<LabeledImpression> rows;
  {
    // A reader: the scan of every label and its impression takes long on a
    // large history, and on the writer it would stall every recall's
    // bookkeeping and every write for that long. Labels and impressions are
    // only ever inserted in committed transactions, so the reader's snapshot
    // holds everything committed before the call, the impressions recalls
    // queued included once they are flushed.
    db.flush_deferred();
    ConnectionGuard conn = db.reader();
    Statement st = conn->prepare(
        "SELECT i.episode_id, i.rid, i.f_similarity, i.f_decay, i.f_recency, i.f_importance, "
        "i.f_valence, i.keyword_boosted, i.created_at, l.polarity, l.weight, l.source, "
        "l.created_at, i.f_relative_similarity, i.f_keyword, i.f_fixed_part "
        "FROM ranking_labels l JOIN recall_impressions i ON i.episode_id = "
        "l.episode_id AND i.rid = l.rid ORDER BY i.episode_id, i.rank");
    while (st.step()) {
      LabeledImpression li;
      li.episode_id = st.checked_text(0);
      li.f_similarity = st.checked_double(2);
      li.f_decay = st.checked_double(3);
      li.f_recency = st.checked_double(4);
      li.f_importance = st.checked_double(5);
      li.f_valence = st.checked_double(6);
      li.keyword_boosted = st.checked_int64(7) != 0;
      li.impression_created_at = st.checked_double(8);
      li.polarity = static_cast<int32_t>(st.checked_int64(9));
      li.weight = st.checked_double(10);
      li.source = st.checked_text(11);
      li.label_created_at = st.checked_double(12);
      // No similarity evidence: the row was logged on an earlier scale of
      // the evidence, or its hit's cosine was never measured.
      if (st.column_type(13) == SQLITE_NULL) continue;
      li.f_similarity_evidence = st.checked_double(13);
      li.f_keyword_evidence = st.column_type(14) == SQLITE_NULL ? 0.0 : st.checked_double(14);
      li.f_fixed_part = st.checked_double(15);
      rows.push_back(std::move(li));
    }
  }
  return episodes_from_impressions(std::move(rows));
}

}  // namespace vexlordb::recall
