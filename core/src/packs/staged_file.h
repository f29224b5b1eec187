// A file written under a temporary name beside its destination and moved
// into place only once complete, so that a reader never sees half a file
// and a failure leaves nothing behind.

#ifndef VEXLORDB_PACKS_STAGED_FILE_H_
#define VEXLORDB_PACKS_STAGED_FILE_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexlordb::packs {

class StagedFile {
 public:
  // Creates a new empty file "<dest>.<tag>-<random>" beside `dest` (never an
  // existing one, never through a link): with the permission bits `mode`
  // exactly, whatever the umask, from its creation on; without `mode`, as
  // any new file (0666 less the umask). Throws Database with the system's
  // reason when it cannot.
  StagedFile(const std::string& dest, const char* tag, std::optional<mode_t> mode = std::nullopt);
  // Removes the staged file (and a journal SQLite may have left) unless it
  // was moved into place.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }

  // Writes the bytes of the file at `source` into the (empty) staged file,
  // whose mode stays what it was created with. False (errno set) on
  // failure.
  bool copy_from(const std::string& source) const;
  // Flushes the staged file to stable storage. False (errno set) on failure.
  bool sync() const;
  // Moves the file to the destination unless something exists there; false
  // when it does. Throws Database for any other failure.
  bool publish_no_replace();
  // Moves the file to the destination, replacing what is there. False
  // (errno set) on failure.
  bool publish_replacing();

 private:
  void sync_directory() const;

  std::string dest_;
  std::string path_;
  bool published_ = false;
};

}  // namespace vexlordb::packs

#endif  // VEXLORDB_PACKS_STAGED_FILE_H_
