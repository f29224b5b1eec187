// Reading a large table on several connections at once: its rowids are cut
// into ranges and each range is read on a connection of its own. An open
// reads its caches this way, beside the vector index.
//
// The ranges are read at about the same moment, not in one snapshot: a row
// another engine commits meanwhile may be seen by one range and not by
// another, as it may be by the caches an open reads one after another. The
// open follows the other engines' writes from before it reads anything, so
// such a row is applied again afterwards rather than missed.

#ifndef VEXLORDB_ENGINE_ROWID_RANGES_H_
#define VEXLORDB_ENGINE_ROWID_RANGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/sqlite.h"

namespace vexlordb {

// Rowids of a table, both ends included.
struct RowidRange {
  int64_t first = 0;
  int64_t last = 0;
};

// The rowids of `table` (a rowid table) on `conn`, cut into consecutive
// ranges of nearly equal length covering them all, found without a scan:
// none for an empty table; one for a database without a file (whose other
// connections would see another database), one not in write-ahead-log mode,
// or a `conn` inside a transaction (whose writes other connections would
// not see); else up to `readers`, and no more than one per kRowidsPerReader
// rowids.
inline constexpr uint64_t kRowidsPerReader = uint64_t{1} << 14;
std::vector<RowidRange> rowid_ranges(Connection& conn, std::string_view table, size_t readers);

// Calls read(connection, i) once for every i < `ranges`, on up to `ranges`
// threads at once: the calling thread reads on `conn`, each other thread on
// a read connection of its own to the file `conn` has open. The first
// exception any call throws (opening a connection included) is rethrown
// once all have finished; the ranges not begun by then are not read.
void read_in_ranges(Connection& conn, size_t ranges,
                    const std::function<void(Connection&, size_t)>& read);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_ROWID_RANGES_H_
