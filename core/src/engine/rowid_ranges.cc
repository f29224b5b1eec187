#include "engine/rowid_ranges.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/connections.h"

namespace vexlordb {

namespace {

bool in_wal_mode(Connection& conn) {
  Statement st = conn.prepare("PRAGMA journal_mode");
  return st.step() && st.column_text(0) == "wal";
}

}  // namespace

std::vector<RowidRange> rowid_ranges(Connection& conn, std::string_view table, size_t readers) {
  // Each end by a query of its own: SQLite reads one end of the rowid tree
  // for a lone MIN() or MAX(), but scans the whole table for both in one.
  Statement st = conn.prepare(
      str_cat("SELECT (SELECT MIN(rowid) FROM ", table, "), (SELECT MAX(rowid) FROM ", table, ")"));
  if (!st.step() || st.is_null(0)) return {};
  const int64_t first = st.column_int64(0);
  const int64_t last = st.column_int64(1);
  // Unsigned arithmetic: the span of two int64 values always fits.
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  // Other connections would not see a database without a file, nor what
  // an open transaction of `conn` has written; without the write-ahead log
  // (a file system that refuses it) each would try to switch the file to it.
  const bool alone = conn.filename().empty() || conn.in_transaction() || !in_wal_mode(conn);
  const uint64_t count =
      alone ? 1 : std::clamp<uint64_t>(span / kRowidsPerReader, 1, std::max<size_t>(readers, 1));
  // Each range holds `step` rowids but the last, which holds the rest.
  const uint64_t step = span / count + 1;
  std::vector<RowidRange> ranges;
  for (uint64_t offset = 0; offset <= span; offset += step) {
    const uint64_t end = offset + std::min(step - 1, span - offset);
    ranges.push_back({static_cast<int64_t>(static_cast<uint64_t>(first) + offset),
                      static_cast<int64_t>(static_cast<uint64_t>(first) + end)});
    if (end == span) break;
  }
  return ranges;
}

void read_in_ranges(Connection& conn, size_t ranges,
                    const std::function<void(Connection&, size_t)>& read) {
  if (ranges == 0) return;
  if (ranges == 1) {
    read(conn, 0);
    return;
  }
  const std::string path = conn.filename();
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Ranges are taken in turn, so one left by a thread that could not be
  // started is read by the others (by worker 0 on `conn` at the least).
  run_workers(ranges, stop, [&](size_t worker) {
    std::optional<Connection> own;
    for (size_t i = next.fetch_add(1); i < ranges && !stop.load(); i = next.fetch_add(1)) {
      if (worker != 0 && !own) {
        own.emplace(Connection::open(path, kOpenFlags));
        own->exec(kScanReaderPragmas);
      }
      read(worker == 0 ? conn : *own, i);
    }
  });
}

}  // namespace vexlordb
