// The permission bits of the files the engine writes beside a database
// file.
//
// SQLite gives its -wal, -shm and -journal files the permission bits of the
// database file itself, whatever the process's umask. The engine's own
// companions of a database (the saved vector graph, the pack directory and
// the installed packs in it) take them the same way, so that a private
// database keeps every file that belongs to it private.

#ifndef VEXLORDB_BASE_FILE_MODE_H_
#define VEXLORDB_BASE_FILE_MODE_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexlordb {

// The read, write and execute bits of owner, group and others of the file
// at `path` (a link followed); none when it cannot be read.
std::optional<mode_t> permission_bits(const std::string& path);

// A database file's bits as a directory's: each class that may read the
// file may also search the directory.
mode_t directory_bits(mode_t file_bits);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_FILE_MODE_H_
