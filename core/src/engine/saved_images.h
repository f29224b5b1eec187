// The scoring cache and the graph index kept beside a file database, so
// that an open loads them instead of reading every memory and every
// memory-entity link again.
//
// Where: a side file "<database path>-img", beside the saved vector
// graph ("-hnsw", saved_graph.h), written as that one is (a temporary file,
// synced, renamed over the old one; the database file's permission bits;
// in an encrypted database everything after the header sealed under the
// data key).
//
// When: at a clean close, when this engine's caches are known to hold what
// the rows hold (write_count.h: no other engine, host SQL, tool or other
// connection of the host wrote since the open, and every write since was
// this engine's, which keeps its caches in step while it holds the
// writer), and the file does not already hold them. The save runs in a
// write transaction of its own: the caches are taken while it holds the
// writer, so nothing is written between taking them and stamping them; the
// file gets a random token and the write count of that transaction, and
// the transaction stores the token in meta ("saved_images") once the file
// is in place. A crash between the two leaves a file whose token no row
// holds.
//
// What: the scoring cache as the writers kept it, and the graph index an
// open from the rows would read: the one the open read, while the engine's
// writes have not changed its rows, else read from the rows again (the
// index the writers keep up holds what the rows hold, but its lists may
// hold edges and nodes in another order, which a reader walking them sees;
// write_count.h). An open with the file therefore answers as an open
// without it, to the score.
//
// Any change of the rows the caches are built from (memories, their entity
// links, entities, claims), by whatever writer, also removes the stored
// token: the schema's triggers delete it (schema.sql).
//
// Loading, at open: the file is used only when its token is the stored one,
// its write count is the file's current count (any later write, by any
// engine or by a host's SQL, raised it), it belongs to this database, it
// checks out (format, length, checksum, and with sealing authentication)
// and the memories' row count and largest rowid and the largest rowids of
// memory_entities, entities and oplog are still those it was saved with
// (a writer that keeps no count, an earlier build say, is caught so when it
// adds or removes rows or logs a change; a change in place that it does not
// log is not). Anything else is logged at info level with the reason, and
// the open reads the rows as without a file; a file that cannot be used
// never fails an open.

#ifndef VEXLORDB_ENGINE_SAVED_IMAGES_H_
#define VEXLORDB_ENGINE_SAVED_IMAGES_H_

#include <future>
#include <optional>
#include <string>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "engine/scoring_cache.h"
#include "engine/write_count.h"
#include "knowledge/graph_index.h"

namespace vexlordb {
class LogFollower;
class VexlorDB;
}

namespace vexlordb::saved_images {

// "<database file>-img"; empty for an in-memory database.
std::string path_for(const Connection& conn);

struct Images {
  ScoringMap scoring;
  // Read on a thread of its own while the caller installs the scoring rows;
  // get() throws BytesRejected when its part of the file does not read.
  std::future<GraphIndex> graph;
  uint64_t write_count = 0;  // the count they were saved at
};

// The saved images of the database `conn` has open, when they hold what
// its rows hold now (see above); none otherwise. Never throws.
std::optional<Images> load(Connection& conn, const std::string& database_id,
                           const EncryptionProvider* provider);

// Saves the caches of `db` when the follower's write count says they are
// in step with the rows and the file does not hold them at that count
// already. A failure is logged and leaves the file and the stamp as they
// were; nothing is thrown. Called by the close.
void save(VexlorDB& db, LogFollower& follower);

}  // namespace vexlordb::saved_images

#endif  // VEXLORDB_ENGINE_SAVED_IMAGES_H_
