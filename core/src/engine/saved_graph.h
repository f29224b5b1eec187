// The vector index's graph kept beside a file database, so that an open
// loads the graph instead of linking every node again.
//
// Where: a side file "<database path>-hnsw", next to SQLite's -wal and -shm.
// Not a table: a graph of a million nodes is some hundred megabytes, which
// in the database would pass through the write-ahead log twice, hold the
// writer while it is written, grow every copy and backup of the file, and
// be read back through SQLite's pages at open; a side file is written
// without the writer, replaced whole by a rename, read in one pass, and
// losing it costs no more than one build. What it holds and how it is
// checked is in vector/hnsw_saved_graph.h; in an encrypted database the
// file is sealed under the database's data key.
//
// When: at a clean close (close(), or the release of the last reference
// without it), after the delta index is folded in (one step of a fold at
// most: the rest is linked after the next open, in the background); and
// after a compaction of the background compactor, at most every
// kCheckpointInterval and no more often than keeps saving under a
// twentieth of the compactor's time. What is saved is always an installed
// index, which holds only linked nodes: a save while a fold is under way
// (the compactor's, stopped between two steps by a close) keeps the steps
// installed so far, and the rows it lacks are found again at the next open
// as rows written after it.
// A save is skipped when the file already holds the installed index; an
// index that never held a node is not kept (a file left from before is
// removed).
//
// Writing: the bytes go to "<path>.tmp" under an exclusive lock on it, are
// synced, and the temporary file is renamed over the saved graph, so a
// reader (or a crash at any moment) sees the old file, the new one, or
// none. The file has the database file's permission bits, as SQLite's -wal
// and -shm have (base/file_mode.h). Two writers (two engines on one database) never write the
// temporary file at once: the second skips its save.
//
// Loading, at open: the graph is used only when its record matches the
// database (its id, the search generation, the embedder identity, an
// operation log at least as long as when it was saved) and every live node
// matches a stored row with the vector it was saved with. Rows written
// after the save are then added to the delta index, as the live index held
// them: searches scan them exactly, and the compactor links them into the
// graph in the background, so the open never waits for linking (only rows
// beyond what the list takes at once, a bound on its memory, are linked
// before it returns). Anything else (a damaged, torn or foreign file,
// another format, rows removed or changed since) is logged at info level
// with the reason and the index is built from the rows as without a file.

#ifndef VEXLORDB_ENGINE_SAVED_GRAPH_H_
#define VEXLORDB_ENGINE_SAVED_GRAPH_H_

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "engine/engine.h"
#include "engine/index_rows.h"
#include "vector/delta_index.h"
#include "vector/hnsw.h"
#include "vector/hnsw_saved_graph.h"

namespace vexlordb::saved_graph {

// The saved graph's file for the database `conn` has open: its main file's
// name with "-hnsw" added; empty for an in-memory database.
std::string path_for(const Connection& conn);

// The whole file at `path`, or nothing when there is none. Throws
// SavedGraphRejected when it cannot be read or is not a regular file.
std::optional<std::vector<uint8_t>> read_file(const std::string& path);

// Writes `bytes` to `path` through "<path>.tmp" (under an exclusive lock on
// it) and a rename, the file given the permission bits `mode` (owner-only
// when none). False when another writer holds the temporary file. Throws
// std::runtime_error.
bool write_file_atomically(const std::string& path, std::string_view bytes,
                           std::optional<mode_t> mode);

// The vector space an open publishes for a stored identity (kept only when
// its dimension is the database's).
EmbeddingProvenance provenance_of(const std::optional<EmbedderIdentity>& identity, size_t dim);

// What the open checks a saved graph's record against.
struct Expected {
  std::string database_id;
  uint64_t generation = 0;
  EmbeddingProvenance provenance = EmbeddingProvenance::unidentified(0);
};

struct OpenedIndex {
  HnswIndex cold;
  // Rows written after the graph was saved, as entries of the delta index
  // (published_entry(); their seqs are the caller's to give), in rid order.
  std::vector<DeltaEntry> delta_entries;
  // `cold` is the saved graph as its file holds it.
  bool cold_is_saved = false;
  // The dimensions of the stored rows.
  StoredDimensions stored;
  // How long open_index took.
  double seconds = 0;
};

// The cold index at open, from the saved graph of the database `conn` has
// open when it matches the stored rows, else built from them. The rows
// written after the saved graph are handed back for the delta index, at
// most `delta_room` of them (the latest in rid order); any others are
// linked into the graph before this returns. Throws what
// reading the rows throws, and refuses a database whose vectors have
// another dimension than `dim` (check_open_dimension, before the index is
// built); a saved graph that cannot be used never throws.
OpenedIndex open_index(Connection& conn, size_t dim, const EncryptionProvider* provider,
                       const Expected& expected, size_t delta_room);

// open_index on a thread of its own, with a connection of its own to the
// database file `conn` has open at `path` (the caller goes on using `conn`);
// for an in-memory database, a small table, or when no thread can be
// started, open_index on `conn` before it returns. `provider` must outlive
// the result.
std::future<OpenedIndex> start_open_index(Connection& conn, const std::string& path, size_t dim,
                                          const EncryptionProvider* provider,
                                          const Expected& expected, size_t delta_room);

// Writes the installed cold index of `db` to its saved graph unless the
// file holds it already. Takes a reader connection briefly. True when a
// file was written. A failure is logged and leaves the file as it was;
// nothing is thrown.
bool save(VexlorDB& db);

// At a clean close: folds the delta index into the cold index (one step of
// a fold at most, DeltaIndex::kFoldStep new rids), then saves.
// Nothing is thrown.
void save_at_close(VexlorDB& db);

// When the compactor saves (see the file comment).
class CheckpointPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCheckpointInterval{30};

  explicit CheckpointPolicy(Clock::time_point start) : last_end_(start) {}
  bool due(Clock::time_point now) const;
  void saved(Clock::time_point start, Clock::time_point end);

 private:
  Clock::time_point last_end_;
  Clock::duration last_cost_{};
};

// Tests only: replaces kCheckpointInterval for every policy.
void set_checkpoint_interval_for_testing(std::chrono::milliseconds interval);

}  // namespace vexlordb::saved_graph

#endif  // VEXLORDB_ENGINE_SAVED_GRAPH_H_
