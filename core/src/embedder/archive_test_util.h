// Building gzip-compressed tar archives in memory, for the embedder's
// tests only (header-only).

#ifndef VEXLORDB_EMBEDDER_ARCHIVE_TEST_UTIL_H_
#define VEXLORDB_EMBEDDER_ARCHIVE_TEST_UTIL_H_

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "embedder/builtin_model.h"

namespace vexlordb::testing {

// One archive member. The defaults describe a regular file with mode 0644 and uid 0, so a plain
// file needs only its path and content.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::File;
  int mode = 0644;
  int uid = 0;
};

// Writes the entries in the given order and adds no missing parent folders. Paths and link targets
// are passed as C strings and end at the first NUL, while file content goes by length and may
// contain NULs.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The whole compressed archive has to fit in this fixed buffer of 64 << 20 = 67,108,864 bytes.
  std::vector<char> buffer(size_t{64} << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory failed");
  }
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_uid(entry, e.uid);
    // Links, folders and devices carry no data, so the size stays 0 unless the File case sets it.
    archive_entry_set_size(entry, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link has no file type of its own: it is a regular entry with a link target and no
      // data.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and the end of the archive, so `used` is final only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The built-in model's four files under the top-level folder `top`.
inline std::vector<TarEntry> builtin_model_entries(const std::string& top = "model") {
  std::vector<TarEntry> entries;
  // The folder comes first so that it precedes the files inside it.
  entries.push_back({top, "", TarEntry::Kind::Dir, 0755});
  for (const BuiltinModelFile& file : builtin_model_files()) {
    entries.push_back({top + "/" + std::string(file.name), std::string(file.content)});
  }
  return entries;
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_EMBEDDER_ARCHIVE_TEST_UTIL_H_
