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
// this engine (another engine on the file, a host's SQL, a tool) leaves the
// engine not in step until it is opened again: its caches may lack what the
// other writer changed, so they are not saved.
//
// Locks: every member but the static ones runs under the writer
// connection's mutex (or in the open, before the engine is shared).

#ifndef VEXLORDB_ENGINE_WRITE_COUNT_H_
#define VEXLORDB_ENGINE_WRITE_COUNT_H_

#include <cstdint>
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

  // The count the engine's in-memory state holds the rows at; none: not
  // known.
  void set_in_step(std::optional<uint64_t> count) { in_step_ = count; }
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

 private:
  std::optional<uint64_t> in_step_;
  std::optional<uint64_t> saved_at_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_WRITE_COUNT_H_
