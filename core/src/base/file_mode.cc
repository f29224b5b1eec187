/*
 * Reads a file's permission bits and derives the matching bits for a directory.
 */
#include "base/file_mode.h"

#include <sys/stat.h>

namespace vexlordb {

std::optional<mode_t> permission_bits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

mode_t directory_bits(mode_t file_bits) {
  mode_t bits = file_bits & 0777;
  // Entering a directory takes the execute bit, so 0640 becomes 0750.
  if (bits & S_IRUSR) bits |= S_IXUSR;
  if (bits & S_IRGRP) bits |= S_IXGRP;
  if (bits & S_IROTH) bits |= S_IXOTH;
  return bits;
}

}  // namespace vexlordb
