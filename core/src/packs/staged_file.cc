#include "packs/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

namespace {

// Closes `fd` keeping errno as it was.
void close_keeping_errno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// Writes every byte of `in` from its start to `out`. False (errno set) on
// failure.
bool copy_bytes(int in, int out) {
  // The kernel copies between the files itself where it can.
  bool copied_any = false;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (errno == EINTR) continue;
    const bool unsupported =
        errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    if (copied_any || !unsupported) return false;
    break;  // not between these files: copied below (nothing was written yet)
  }
  std::array<char, size_t{1} << 16> buffer;
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

StagedFile::StagedFile(const std::string& dest, const char* tag, std::optional<mode_t> mode)
    : dest_(dest) {
  std::array<uint8_t, 6> suffix{};
  fill_random(suffix);
  path_ = str_cat(dest, ".", tag, "-", hex_lower(suffix));
  // Created with no more than `mode` allows (the umask may take bits off),
  // then given `mode` exactly: no other user can ever open it for more.
  const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                        mode.value_or(0666));
  if (fd < 0) {
    const int err = errno;
    path_.clear();
    throw VexlorDbError::Database(str_cat("unable to create ", dest, ": ", std::strerror(err)));
  }
  if (mode && ::fchmod(fd, *mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path_.c_str());
    path_.clear();
    throw VexlorDbError::Database(str_cat("unable to create ", dest, ": ", std::strerror(err)));
  }
  ::close(fd);
}

bool StagedFile::copy_from(const std::string& source) const {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The file this object created: opened again without following a link
  // and without creating or truncating anything.
  const int out = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    close_keeping_errno(in);
    return false;
  }
  const bool copied = copy_bytes(in, out);
  close_keeping_errno(in);
  if (!copied) {
    close_keeping_errno(out);
    return false;
  }
  return ::close(out) == 0;
}

StagedFile::~StagedFile() {
  if (published_ || path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + "-journal").c_str());
}

bool StagedFile::sync() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  close_keeping_errno(fd);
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
