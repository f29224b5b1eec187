// The pack channel of recall: hits from knowledge packs mounted beside the
// database. The packs subsystem stands above recall; it registers the
// channel at load time (RegisterPackChannel), and recall calls it through
// the two functions below. Without a registration the channel finds
// nothing.
//
// A pack hit is scored and scaled by its pack's trust before it arrives,
// carries its text and metadata from the pack, and has "pack:<name>" among
// its reasons; recall joins it to its own candidates without a rid check
// and does not hydrate it from the host's rows.

#ifndef VEXLORDB_RECALL_PACK_CHANNEL_H_
#define VEXLORDB_RECALL_PACK_CHANNEL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recall/filters.h"
#include "recall/learned_weights.h"
#include "recall/recall_types.h"
#include "recall/scoring.h"

namespace vexlordb {

class VexlorDB;

namespace recall {

// The recall's filters, which pack hits pass as every other hit does
// (passes_filters, with active memories and, with include_consolidated,
// consolidated ones).
using PackFilters = RecallFilters;

// What one recall hands the pack channel.
struct PackRecallRequest {
  std::span<const float> query;
  size_t top_k = 0;
  const LearnedWeights& weights;
  const PackFilters& filters;
  double now = 0;
  double query_sentiment = 0;
  // Measures the query's similarity scale (scoring.h) over the host's
  // candidates and the cosines given (those of the pack hits the filters
  // admit), and returns it. The channel calls it once, before it scores any
  // hit: host and pack hits are read on one scale, so a pack hit's
  // similarity weighs as a host memory's of the same similarity, whether
  // the host holds many memories, few or none.
  std::function<scoring::EvidenceScale(std::span<const double>)> similarity_scale;
};

struct PackChannel {
  // True when any pack is mounted.
  bool (*any_mounted)(VexlorDB& db) = nullptr;
  // The scored hits of every mounted pack. May throw (the recall fails).
  std::vector<RecallResult> (*collect)(VexlorDB& db, const PackRecallRequest& request) = nullptr;
};

// Registers the channel; the last registration wins.
struct RegisterPackChannel {
  explicit RegisterPackChannel(PackChannel channel);
};

bool any_pack_mounted(VexlorDB& db);
std::vector<RecallResult> collect_pack_candidates(VexlorDB& db, const PackRecallRequest& request);

// The reason every pack hit carries, and the test for it.
inline constexpr std::string_view kPackReasonPrefix = "pack:";
bool is_pack_hit(const RecallResult& result);

}  // namespace recall
}  // namespace vexlordb

#endif  // VEXLORDB_RECALL_PACK_CHANNEL_H_
