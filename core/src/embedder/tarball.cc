/*
 * Unpacks a gzip-compressed tar from memory in a single forward pass. Each header is judged by
 * entry type first and by path second; what passes gets its parent directories and then its data,
 * streamed through a fixed buffer. The archive handle is the shared state: an entry and its data
 * are available only until the next header is read, so an entry must be finished before the loop
 * goes on. Unwanted entries are logged and skipped, while damage and I/O errors throw.
 */
#include "embedder/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace vexlordb {

namespace {

constexpr std::string_view kTarballLogTarget = "vexlordb::embedder::download";
constexpr size_t kCopyBufferBytes = 1 << 16;

// Frees the handle on every way out of the extraction, exceptions included.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The components of an entry's path below the archive's top-level folder,
// or nothing when the entry must not be written: an absolute path, one
// with a parent-directory component anywhere, or one that is empty below
// the top-level folder. Empty and "." components are ignored, except a
// leading "." which is the top-level folder.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // `<=` lets a path ending in "/" produce one last empty component, which is ignored; `pos` then
  // passes the end and the loop stops.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // Refused even where the component would be dropped or cancelled out later: "a/b/../c" is
    // skipped, not resolved.
    if (part == "..") return std::nullopt;
    // A leading "." is kept so that it is the one removed below: "./top2/c" becomes top2/c, while
    // "a/./b//c" becomes b/c.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  if (parts.size() > 1) parts.erase(parts.begin());
  // A "." can only be in front here when it was the sole component, as in "./".
  if (parts.empty() || parts.front() == ".") return std::nullopt;
  return parts;
}

// Makes the directory `path` owner-only unless a real directory is there.
void ensure_directory(const std::string& path, const std::string& destination) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  // Saved because lstat() may overwrite errno before the message is built.
  const int err = errno;
  struct stat st;
  // lstat() does not follow links, so a symbolic link to a directory is refused like any other
  // non-directory.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw std::runtime_error(str_cat("tar unpack ", destination, ": ",
                                   err == EEXIST ? "a path component is not a directory"
                                                 : std::strerror(err)));
}

// O_NOFOLLOW guards only the last component of the path; the directories above it must have gone
// through ensure_directory() first. The archive must be positioned at this entry's data.
void write_entry(archive* a, const std::string& destination) {
  const int fd = ::open(destination.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error(str_cat("tar unpack ", destination, ": ", std::strerror(errno)));
  }
  auto fail = [&](const std::string& reason) {
    ::close(fd);
    // `reason` was made into a string before the call, so the close() above cannot change the
    // errno text it reports.
    throw std::runtime_error(str_cat("tar unpack ", destination, ": ", reason));
  };
  std::vector<char> buffer(kCopyBufferBytes);
  while (true) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    // Zero marks the end of this entry's data, not of the archive. An empty file gets here at once
    // and is still created.
    if (n == 0) break;
    if (n < 0) fail(archive_text(a));
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    // write() may take only part of the buffer, so the rest is offered again from where it
    // stopped.
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail(w < 0 ? std::strerror(errno) : "short write");
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only on close, so the result counts as part of writing
  // the file.
  if (::close(fd) != 0) {
    throw std::runtime_error(str_cat("tar unpack ", destination, ": ", std::strerror(errno)));
  }
}

const char* kind_of(archive_entry* entry) {
  // Asked first because a hard link can carry the file type of a regular file.
  if (archive_entry_hardlink(entry) != nullptr) return "hard link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return "symbolic link";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "fifo";
    case AE_IFSOCK: return "socket";
    default: return "special file";
  }
}

}  // namespace

void extract_tarball_to(std::string_view bytes, const std::string& target) {
  std::unique_ptr<archive, ArchiveDeleter> owner(archive_read_new());
  archive* a = owner.get();
  if (a == nullptr) throw std::runtime_error("tar open: out of memory");
  // The gzip decoder must be libarchive's own (ARCHIVE_WARN would mean an
  // external program), and only tar formats are read.
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
      archive_read_support_format_tar(a) != ARCHIVE_OK) {
    throw std::runtime_error(str_cat("tar open: ", archive_text(a)));
  }
  // libarchive reads from `bytes` without copying it; the handle is freed before this function
  // returns, while the caller's bytes are still there.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw std::runtime_error(str_cat("tar open: ", archive_text(a)));
  }
  // libarchive also opens uncompressed input without being asked to, so a bare tar has to be
  // turned away here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    throw std::runtime_error("tar open: not a gzip stream");
  }

  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // The codes grow more negative with severity. A warning still leaves a usable entry; failed
    // and fatal lie below it and throw.
    if (rc < ARCHIVE_WARN) throw std::runtime_error(str_cat("tar entry: ", archive_text(a)));

    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) throw std::runtime_error("tar path: the entry has no path");
    const std::string_view path(raw_path);
    // Passed over without a log line, since directories are normal in an archive. Data left unread
    // by a `continue` is skipped when the next header is read.
    if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) {
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      LOG_WARN(kTarballLogTarget, "skipped an archive entry that is not a regular file",
               {{"path", std::string(path)}, {"kind", kind_of(entry)}});
      continue;
    }
    const auto parts = relative_components(path);
    if (!parts) {
      LOG_WARN(kTarballLogTarget, "skipped an archive entry whose path leaves the model directory",
               {{"path", std::string(path)}});
      continue;
    }
    std::string destination = target;
    for (std::string_view part : *parts) destination += str_cat("/", part);
    std::string dir = target;
    // Stops before the last component, the file name. For "top/sub/b.bin" it makes only
    // target/sub; for a lone "loose.txt" it makes nothing. Going from the top down, each level is
    // checked before anything is made below it.
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      dir += str_cat("/", (*parts)[i]);
      ensure_directory(dir, destination);
    }
    write_entry(a, destination);
  }
}

}  // namespace vexlordb
