// Database files kept in this process's memory, shared by every connection
// that opens them as connections share a file on disk: a writer and readers
// of one in-memory database run in write-ahead-log mode, each reader reading
// one committed state while the writer commits, instead of all of them
// taking turns on the one connection SQLite's own ":memory:" allows.
//
// It is a SQLite file system (VFS) registered under kVfsName. Files whose
// names begin with kNamePrefix (new_database_name() makes them) and the
// nameless temporary files live in memory; every other name is handed to
// the default file system, so a database the host attaches or a VACUUM
// INTO target is the file on disk its name says. The log's shared index
// (SQLite's "-shm") is plain memory of the process; the locks between the
// connections are kept here with the semantics of POSIX advisory locks
// (shared, reserved, pending, exclusive on the database file, and the
// eight shared/exclusive locks of the log index).
//
// A database lasts while a connection has it open: when the last
// connection of its main file closes, the file and its log are freed. The
// bytes live in fixed-size chunks that never move, so a file grows without
// copying what it holds.
//
// Thread-safety: every entry point may be called from any thread; a file's
// bytes are guarded by its own reader-writer lock, its locks and log index
// by their own mutexes, the names by one process-wide mutex (never held
// while another of these is taken).

#ifndef VEXLORDB_BASE_MEMORY_VFS_H_
#define VEXLORDB_BASE_MEMORY_VFS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlordb::memory_vfs {

inline constexpr const char* kVfsName = "vexlordb-memory";
// Not a path any file system resolves to: SQLite makes every other name
// absolute (it begins with '/') before it opens it.
inline constexpr std::string_view kNamePrefix = ":vexlordb-memory:";

// Registers the file system with SQLite once (not as the default) and
// returns kVfsName, to pass to sqlite3_open_v2. Throws VexlorDbError
// (Database) when SQLite refuses the registration.
const char* vfs_name();

// A name no database of this process has had before.
std::string new_database_name();

// Whether `name` (a main database's name as SQLite reports it) is one of
// this file system's.
inline bool is_memory_name(std::string_view name) { return name.starts_with(kNamePrefix); }

// What the file system holds now, over every database of the process: the
// files (a database and its log count two) and their bytes.
struct Usage {
  size_t files = 0;
  size_t bytes = 0;
};
Usage usage();

}  // namespace vexlordb::memory_vfs

#endif  // VEXLORDB_BASE_MEMORY_VFS_H_
