// The count of write transactions a database file has seen, kept in its
// meta table (key "write_count"), and whether this engine's in-memory state
// is known to hold what the rows hold at the current count.
//
// Every write transaction of the engine raises the count inside the
// transaction (WriteTransaction, with a started follower: every engine on a
// file), and so does every statement of a host's SQL that is not read-only,
// before it runs (HostSqlScope::step). A count therefore never reads the
// same before and after a committed change: a rolled-back write takes its
// raise with it, and a crash can only leave a raise without its change.
// What is kept beside the file and built from the rows (saved_images.h)
// records the count it was saved at, and is used only while the count is
// unchanged.
//
// In step: the open sets the count its caches were read at; each of this
// engine's own writes then moves it on, as long as the count before that
// write is the one known (the engine's writers update the caches after
// their commit while the writer is still held). A count that moved without
// this engine (another engine on the file, the host's SQL through the
// engine) leaves the engine not in step until it is opened again: its
// caches may lack what the other writer changed, so they are not saved.
// A writer that keeps no count (the host's own sqlite3 connection, a tool,
// an earlier build) is caught by SQLite's data version of the writer
// connection, which moves whenever any other connection commits to the
// file: read when the open starts reading the rows and again before a save,
// under the writer, it tells whether anyone but this engine's writer
// committed in between. The engine's read connections write nothing, and
// the host's SQL through the engine runs on the writer (and keeps the
// count), so an engine alone on its file stays in step.
//
// The rows the graph index is built from (memories' status, memory-entity
// links, entities, claims): temporary triggers on the writer connection
// note when this engine's own writes change them (watch_graph_rows). Until
// one does, the graph index is the one the open read, which held what the
// rows hold; once one has, what is saved of the graph index is read from
// the rows again, not taken from the index the writers kept up (whose
// lists may hold its edges and nodes in another order, which a reader
// walking them sees).
//
// Locks: every member but the static ones runs under the writer
// connection's mutex (or in the open, before the engine is shared).

#ifndef VEXLORDB_ENGINE_WRITE_COUNT_H_
#define VEXLORDB_ENGINE_WRITE_COUNT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/sqlite.h"

namespace vexlordb {

class WriteCount {
 public:
  // Raises the stored count by one on `conn` (inside its transaction, or as
  // a statement of its own); returns the new count. Throws Database.
  static uint64_t raise(Connection& conn);
  // The stored count, 0 when none was ever stored. Throws Database.
  static uint64_t read(Connection& conn);

  // The writer connection's data version (PRAGMA data_version): it moves
  // whenever another connection commits to the file. Throws Database.
  static uint64_t data_version(Connection& conn);

  // The count the engine's in-memory state holds the rows at; none: not
  // known.
  void set_in_step(std::optional<uint64_t> count) { in_step_ = count; }
  // The writer's data version when the open began reading the rows.
  void set_data_version_at_open(uint64_t version) { data_version_at_open_ = version; }
  // Whether the engine is in step, once also checked that no connection
  // other than the writer has committed since the open (one that has
  // leaves it not in step). Run on the writer inside a write transaction,
  // so that nobody commits meanwhile. Throws Database.
  bool confirm_in_step(Connection& writer);
  std::optional<uint64_t> in_step() const { return in_step_; }
  // An own write transaction raised the count to `count`.
  void begun(uint64_t count) {
    if (in_step_ && *in_step_ + 1 != count) in_step_.reset();
  }
  // That transaction committed.
  void committed(uint64_t count) {
    if (in_step_) in_step_ = count;
  }
  // The count of the images kept beside the file (loaded at open or saved
  // since); none when it holds none this engine knows of.
  void set_saved_at(std::optional<uint64_t> count) { saved_at_ = count; }
  std::optional<uint64_t> saved_at() const { return saved_at_; }

  // Makes the writer note each change its statements make to the rows the
  // graph index is built from (temporary triggers, calling a function this
  // object's flag outlives). Throws Database.
  void watch_graph_rows(Connection& writer);
  // True once a statement of the writer changed those rows since
  // watch_graph_rows().
  bool graph_rows_changed() const { return graph_rows_changed_->load(std::memory_order_acquire); }

 private:
  std::optional<uint64_t> in_step_;
  std::optional<uint64_t> saved_at_;
  uint64_t data_version_at_open_ = 0;
  // Shared with the function the writer's triggers call.
  std::shared_ptr<std::atomic<bool>> graph_rows_changed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_WRITE_COUNT_H_
