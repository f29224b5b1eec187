/*
 * Builds the graph index by reading the memories and ranges of links in parallel, then joining the
 * parts in one last step.
 */
#include "engine/graph_index_rows.h"

#include <algorithm>
#include <vector>

#include "base/parallelism.h"
#include "engine/rowid_ranges.h"

namespace vexlordb {

GraphIndex read_graph_index(Connection& conn) {
  GraphIndexBuild build(conn);
  // One processor gives 1 / 2 = 0, which the max raises to 1; eight ask for 4.
  const std::vector<RowidRange> ranges = rowid_ranges(
      conn, "memory_entities", std::max<size_t>(1, available_parallelism() / 2));
  // Sized before the readings start, so each one fills its own slot without a lock.
  std::vector<GraphIndexBuild::LinkRange> links(ranges.size());
  // The last reading is the memories'.
  read_in_ranges(conn, ranges.size() + 1, [&](Connection& reader, size_t i) {
    if (i == ranges.size()) {
      build.read_memories(reader);
    } else {
      links[i] = build.read_links(reader, ranges[i].first, ranges[i].last);
    }
  });
  return std::move(build).finish(std::move(links));
}

}  // namespace vexlordb
