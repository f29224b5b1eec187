// Unpacking of a model archive (a gzip-compressed tar file held in memory)
// into a directory, over libarchive.

#ifndef VEXLORDB_EMBEDDER_TARBALL_H_
#define VEXLORDB_EMBEDDER_TARBALL_H_

#include <string>
#include <string_view>

namespace vexlordb {

// Writes the regular files of `archive` under `target`, an existing
// directory that holds no symbolic link. For each entry, in archive order:
//  - an absolute path, or one with a parent-directory component, is
//    skipped, so nothing lands outside `target`; otherwise the path loses
//    its first component (the archive's top-level folder) when it has more
//    than one;
//  - directories are skipped (a file's directories are made as needed,
//    owner-only), and so are symbolic links, hard links, devices and FIFOs:
//    only regular files are written;
//  - a file is created owner-read-write, never through a symbolic link, and
//    replaces an earlier file of the same path; no owner, permission or
//    time of the archive is applied.
// Throws std::runtime_error with "tar open: <reason>", "tar entry:
// <reason>", "tar path: <reason>" or "tar unpack <destination>: <reason>";
// files already written stay.
void extract_tarball_to(std::string_view archive, const std::string& target);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_TARBALL_H_
