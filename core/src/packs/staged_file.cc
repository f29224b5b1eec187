#include "packs/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/compression.h"
#include "base/error.h"
#include "base/random.h"
#include "base/strings.h"

namespace vexlordb::packs {

StagedFile::StagedFile(const std::string& dest, const char* tag) : dest_(dest) {
  std::array<uint8_t, 6> suffix{};
  fill_random(suffix);
  path_ = str_cat(dest, ".", tag, "-", hex_lower(suffix));
  const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    path_.clear();
    throw VexlorDbError::Database(str_cat("unable to create ", dest, ": ", std::strerror(err)));
  }
  ::close(fd);
}

StagedFile::~StagedFile() {
  if (published_ || path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + "-journal").c_str());
}

bool StagedFile::sync() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool StagedFile::publish_no_replace() {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, dest_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) {
      throw VexlorDbError::Database(str_cat("unable to create ", dest_, ": ", std::strerror(errno)));
    }
    // A file system without the no-replace rename: a hard link fails the
    // same way when the name is taken.
    if (::link(path_.c_str(), dest_.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw VexlorDbError::Database(str_cat("unable to create ", dest_, ": ", std::strerror(errno)));
    }
    ::unlink(path_.c_str());
  }
  published_ = true;
  sync_directory();
  return true;
}

bool StagedFile::publish_replacing() {
  if (::rename(path_.c_str(), dest_.c_str()) != 0) return false;
  published_ = true;
  sync_directory();
  return true;
}

void StagedFile::sync_directory() const {
  std::filesystem::path dir = std::filesystem::path(dest_).parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename itself has happened; durability is best effort here
  ::fsync(fd);
  ::close(fd);
}

}  // namespace vexlordb::packs
