// A file written under a temporary name beside its destination and moved
// into place only once complete, so that a reader never sees half a file
// and a failure leaves nothing behind.

#ifndef VEXLORDB_PACKS_STAGED_FILE_H_
#define VEXLORDB_PACKS_STAGED_FILE_H_

#include <string>

namespace vexlordb::packs {

class StagedFile {
 public:
  // Creates a new empty file "<dest>.<tag>-<random>" beside `dest` (never an
  // existing one). Throws Database with the system's reason when it cannot.
  StagedFile(const std::string& dest, const char* tag);
  // Removes the staged file (and a journal SQLite may have left) unless it
  // was moved into place.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }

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
