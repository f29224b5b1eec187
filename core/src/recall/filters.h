// The filters of one recall and the one test of them that every way into a
// recall's results applies: the vector, importance, keyword, valence,
// cold-memory and graph channels, the mounted packs, and the memories that
// recall_with_links follows a link to. A memory that a filter excludes is
// never served, whichever of them found it. Only the consolidation statuses
// admitted differ between them (StatusCheck).

#ifndef VEXLORDB_RECALL_FILTERS_H_
#define VEXLORDB_RECALL_FILTERS_H_

#include <optional>
#include <string>
#include <utility>

#include "recall/recall_types.h"

namespace vexlordb::recall {

// An absent filter admits everything.
struct RecallFilters {
  std::optional<std::pair<double, double>> time_window;  // created_at, both ends inclusive
  std::optional<double> certainty_min;
  std::optional<std::string> memory_type;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  bool include_consolidated = false;

  static RecallFilters of(const RecallQuery& q) {
    return RecallFilters{q.time_window, q.certainty_min, q.memory_type, q.namespace_,
                         q.domain,      q.source,        q.include_consolidated};
  }
};

// Which consolidation statuses a check admits.
enum class StatusCheck {
  kNone,                 // the caller's statement already chose the rows
  kActive,               // "active" only
  kActiveOrConsolidated  // "active", and "consolidated" with include_consolidated
};

// True when a memory passes `status` and every filter of `f`. `Row` has
// the fields of a memory as the scoring cache (ScoringRow) and the stored
// record (memories::Memory) name them; a row marked damaged never passes.
template <class Row>
bool passes_filters(const Row& row, const RecallFilters& f, StatusCheck status) {
  if constexpr (requires { row.damaged; }) {
    if (row.damaged) return false;  // logged when its row was read
  }
  switch (status) {
    case StatusCheck::kNone:
      break;
    case StatusCheck::kActive:
      if (row.consolidation_status != "active") return false;
      break;
    case StatusCheck::kActiveOrConsolidated:
      if (row.consolidation_status != "active" &&
          !(f.include_consolidated && row.consolidation_status == "consolidated")) {
        return false;
      }
      break;
  }
  if (f.memory_type && row.memory_type != *f.memory_type) return false;
  if (f.time_window &&
      !(f.time_window->first <= row.created_at && row.created_at <= f.time_window->second)) {
    return false;
  }
  if (f.namespace_ && row.namespace_ != *f.namespace_) return false;
  if (f.domain && row.domain != *f.domain) return false;
  if (f.source && row.source != *f.source) return false;
  if (f.certainty_min && !(row.certainty >= *f.certainty_min)) return false;
  return true;
}

}  // namespace vexlordb::recall

#endif  // VEXLORDB_RECALL_FILTERS_H_
