// The engine's SQLite connections: one writer and a pool of readers, each
// used by one thread at a time under its own mutex.
//
// Invariants:
//  - A connection is only touched through a ConnectionGuard, which holds the
//    connection's mutex for its lifetime.
//  - close() takes every mutex in turn and marks the pool closed under it, so
//    a guard obtained afterwards (for example by a background worker that
//    still holds the engine) fails with an error instead of using a closed
//    connection.
//  - The mutexes are not re-entrant and share one lock rank: a thread holds
//    at most one connection (see base/lock_rank.h). Code holding the writer
//    passes the Connection on instead of asking the pool again, and reads
//    on it rather than taking a reader.
//  - A pool inherited by a forked child never closes its connections (that
//    would checkpoint or delete the parent's log): they are abandoned.

#ifndef VEXLORDB_ENGINE_CONNECTIONS_H_
#define VEXLORDB_ENGINE_CONNECTIONS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fork.h"
#include "base/lock_rank.h"
#include "base/sqlite.h"

namespace vexlordb {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int kOpenFlags = 0x8046;

// What each setting is for:
//   busy_timeout=5000  first: switching to WAL needs the file's lock, and a
//                      connection of an engine still closing may hold it
//                      for a moment;
//   journal_mode=WAL   readers never block the writer nor it them;
//   synchronous=NORMAL a commit is durable against a crash of the process
//                      (the log is synced at checkpoints), the WAL default;
//   foreign_keys=ON    the schema's REFERENCES clauses (claims, conflict
//                      categories, warrant records) are kept;
//   temp_store=MEMORY  statement journals (a multi-row or triggered
//                      statement inside a transaction keeps one), sorts and
//                      temporary indexes stay in memory instead of a file
//                      created and unlinked in the temporary directory for
//                      every write;
//   cache_size=-16384  16 MiB of pages: a record touches some thirty pages of
//                      tables and indexes, and keeping them cached saves
//                      reading them back on every commit; a recall's
//                      full-text searches and lookups touch the same index
//                      pages again and again;
//   mmap_size=0        readers read pages into their cache, not through a
//                      map of the file: a reader unmaps the whole map at the
//                      first read after another connection's commit and
//                      faults every page in again, which under a write load
//                      cost the recall after each commit ~2 ms of system
//                      time (copying the few pages it reads costs less).
//   journal_size_limit=33554432
//                      a log started again from its beginning is cut back
//                      to 32 MiB, so a log that grew for a while (a long
//                      read held its checkpoint off) does not keep that
//                      size on disk; any connection may be the one that
//                      starts it again.
// The writer's log checkpoints are taken by the background checkpointer
// (checkpointer.h), which also bounds the log's size; wal_autocheckpoint
// serves until it starts.
//
// The SQL a host runs on the writer may not weaken these settings
// (host_sql.h): it is refused a shorter busy timeout than kBusyTimeoutMs.
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kWriterPragmas =
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
    "PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=1000; "
    "PRAGMA cache_size=-16384; PRAGMA journal_size_limit=33554432;";
inline constexpr const char* kReaderPragmas =
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
    "PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-16384; "
    "PRAGMA mmap_size=0; PRAGMA journal_size_limit=33554432;";
// A connection opened to read one large part of the file and closed again
// (the open's readings of the caches and indexes, in ranges at once) keeps
// a small page cache: it reads each page once, and filling 16 MiB of cache
// with pages it never reads again cost an allocation per page, which on a
// fresh thread grows its heap with a call to mprotect that stalls the page
// faults of every other thread of the process (reading through a map of
// the file instead faulted every page in, at a higher cost still).
inline constexpr const char* kScanReaderPragmas =
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
    "PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048; "
    "PRAGMA mmap_size=0;";
static_assert(kBusyTimeoutMs == 5000 &&
                  std::string_view(kWriterPragmas).starts_with("PRAGMA busy_timeout=5000;") &&
                  std::string_view(kReaderPragmas).starts_with("PRAGMA busy_timeout=5000;") &&
                  std::string_view(kScanReaderPragmas).starts_with("PRAGMA busy_timeout=5000;"),
              "every connection waits kBusyTimeoutMs for a lock");

// True for the path forms that name an in-memory database: ":memory:", any
// "file::memory:..." URI, and any path the opened connection resolved to no
// file at all (for example "file:x?mode=memory").
bool is_in_memory(const std::string& path, const Connection& opened);

class ConnectionGuard {
 public:
  ConnectionGuard(std::unique_lock<RankedMutex> lock, Connection& conn)
      : lock_(std::move(lock)), conn_(&conn) {}
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& get() const { return *conn_; }

 private:
  std::unique_lock<RankedMutex> lock_;
  Connection* conn_;
};

// Marks the calling thread, while it lives, as on a path that never takes
// the writer: a recall answers from the readers and leaves its writes to a
// queue that others commit, so it never waits behind a write transaction
// (the commit of that queue included). Nestable. The pool counts the takes
// of the writer made on such a path anyway, process-wide, which the tests
// hold at zero. Without a read pool, where the readers are the writer, a
// read is not counted.
class ReadingPath {
 public:
  ReadingPath() { ++depth_; }
  ~ReadingPath() { --depth_; }
  ReadingPath(const ReadingPath&) = delete;
  ReadingPath& operator=(const ReadingPath&) = delete;

  static bool active() { return depth_ > 0; }
  // Writer takes on a reading path since the process started.
  static uint64_t writer_takes();

 private:
  static thread_local int depth_;
};

class ConnectionPool {
 public:
  ConnectionPool(Connection writer, std::vector<Connection> readers);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The writer, blocking until its mutex is free. Counted when the calling
  // thread is on a ReadingPath.
  ConnectionGuard writer();
  // A reader: the first free one from a start slot, or the start slot
  // (blocking) when all are busy; the writer when the pool has no readers.
  // The start slot is the one the calling thread's last reader came from,
  // or for a thread's first read a moving cursor (round robin).
  ConnectionGuard reader();

  size_t reader_count() const { return readers_.size(); }
  // Whether read_schemas() has yet to run (false once it ran, whatever it
  // found, and for a pool without readers).
  bool cold() const { return cold_.load(std::memory_order_acquire); }
  // Has each reader read the database's schema, which a connection does at
  // its first statement (about 1.5 ms for this engine's schema): run once,
  // off the callers' path, it saves that to the first query on each
  // reader. Takes each reader's mutex in turn; a failure is left to the
  // reader's next statement, which reads the schema then. Does nothing
  // after its first run.
  void read_schemas();
  // Transactions committed on the writer (counted as each commit starts,
  // whoever runs it: the engine or SQL run through the writer directly).
  uint64_t writer_commits() const { return writer_commits_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // True in a forked child: the connections belong to the parent.
  bool inherited() const { return stamp_.inherited(); }

  // Closes every connection (writer first). Idempotent. In a forked child
  // the inherited connections are abandoned instead, without taking their
  // mutexes (a thread of the parent may have held one at the fork).
  void close();

 private:
  struct Slot {
    RankedMutex mu{LockRank::kConnection};
    Connection conn;
  };
  // Per thread: the pool and slot of its last reader (a hint only).
  struct LastReader {
    const ConnectionPool* pool = nullptr;
    size_t slot = 0;
  };
  ConnectionGuard guard(Slot& slot, std::unique_lock<RankedMutex> lock);

  std::unique_ptr<Slot> writer_;
  std::vector<std::unique_ptr<Slot>> readers_;
  std::atomic<size_t> cursor_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> cold_{false};
  std::atomic<uint64_t> writer_commits_{0};
  ProcessStamp stamp_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_CONNECTIONS_H_
