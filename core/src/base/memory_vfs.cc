#include "base/memory_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb::memory_vfs {

namespace {

// The bytes of one file, in chunks that never move once made. The bytes
// past the end, up to the end of the last chunk, are always zeros.
//
// A read and a write copy bytes under the shared lock: SQLite never reads
// bytes another connection is writing (a reader of the log reads only
// frames its snapshot covers, written before; a checkpoint writes only
// pages no reader reads from the database file), so only the chunk table
// needs guarding, and a write takes the lock exclusively only to add chunks
// or to cut the file: a reader waits for neither a commit nor a checkpoint
// copying its pages, only, now and then, for a chunk being added.
class Bytes {
 public:
  static constexpr size_t kChunk = size_t{64} << 10;

  // Copies [offset, offset + amount) out; what lies past the end reads as
  // zeros and makes the read short (SQLite's rule for every file system).
  int read(void* out, int amount, sqlite3_int64 offset) const {
    std::shared_lock lock(mu_);
    auto* to = static_cast<char*>(out);
    const uint64_t from = static_cast<uint64_t>(offset);
    const uint64_t end = from + static_cast<uint64_t>(amount);
    const uint64_t have = std::min(end, size_.load(std::memory_order_acquire));
    uint64_t at = from;
    while (at < have) {
      const size_t in_chunk = static_cast<size_t>(at % kChunk);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - in_chunk, have - at));
      std::memcpy(to + (at - from), chunks_[at / kChunk].get() + in_chunk, n);
      at += n;
    }
    if (at >= end) return SQLITE_OK;
    std::memset(to + (at - from), 0, static_cast<size_t>(end - at));
    return SQLITE_IOERR_SHORT_READ;
  }

  void write(const void* in, int amount, sqlite3_int64 offset) {
    const auto* from_bytes = static_cast<const char*>(in);
    const uint64_t from = static_cast<uint64_t>(offset);
    const uint64_t end = from + static_cast<uint64_t>(amount);
    const size_t chunks = static_cast<size_t>((end + kChunk - 1) / kChunk);
    for (;;) {
      {
        std::shared_lock lock(mu_);
        if (chunks_.size() >= chunks) {
          for (uint64_t at = from; at < end;) {
            const size_t in_chunk = static_cast<size_t>(at % kChunk);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk - in_chunk, end - at));
            std::memcpy(chunks_[at / kChunk].get() + in_chunk, from_bytes + (at - from), n);
            at += n;
          }
          // One writer at a time (SQLite's locks), so no larger end races.
          if (end > size_.load(std::memory_order_relaxed)) {
            size_.store(end, std::memory_order_release);
          }
          return;
        }
      }
      std::unique_lock lock(mu_);
      while (chunks_.size() < chunks) chunks_.push_back(std::make_unique<char[]>(kChunk));  // zeroed
    }
  }

  void truncate(sqlite3_int64 size) {
    std::unique_lock lock(mu_);
    const uint64_t to = static_cast<uint64_t>(size);
    const uint64_t old = size_.load(std::memory_order_relaxed);
    if (to >= old) {
      const size_t chunks = static_cast<size_t>((to + kChunk - 1) / kChunk);
      while (chunks_.size() < chunks) chunks_.push_back(std::make_unique<char[]>(kChunk));
      size_.store(to, std::memory_order_release);
      return;
    }
    chunks_.resize(static_cast<size_t>((to + kChunk - 1) / kChunk));
    if (to % kChunk != 0) {
      char* last = chunks_.back().get();
      std::memset(last + to % kChunk, 0, kChunk - to % kChunk);
    }
    size_.store(to, std::memory_order_release);
  }

  uint64_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;  // guards the table chunks_, not the bytes in the chunks
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::atomic<uint64_t> size_{0};
};

struct Opened;

// One file, shared by every connection that has it open.
struct File {
  Bytes bytes;

  // The locks on the file, as SQLite takes them on a database file.
  std::mutex lock_mu;
  int shared_holders = 0;             // guarded by lock_mu: SHARED or above
  const Opened* reserved = nullptr;   // guarded by lock_mu
  const Opened* pending = nullptr;    // guarded by lock_mu
  const Opened* exclusive = nullptr;  // guarded by lock_mu

  // The log's shared index and its locks.
  std::mutex shm_mu;
  std::vector<std::unique_ptr<char[]>> regions;  // guarded by shm_mu
  int shm_users = 0;                             // guarded by shm_mu: handles mapping it
  int shm_readers[SQLITE_SHM_NLOCK] = {};        // guarded by shm_mu
  bool shm_writer[SQLITE_SHM_NLOCK] = {};        // guarded by shm_mu

  int main_opens = 0;  // guarded by the registry's mutex: open handles as a main database
};

// One connection's handle of a file.
struct Opened {
  std::shared_ptr<File> file;
  std::string name;  // empty for a nameless temporary file
  bool main_db = false;
  bool delete_on_close = false;
  int lock = SQLITE_LOCK_NONE;  // guarded by file->lock_mu
  uint8_t shm_shared = 0;       // guarded by file->shm_mu
  uint8_t shm_exclusive = 0;    // guarded by file->shm_mu
  bool shm_mapped = false;      // guarded by file->shm_mu
};

// What SQLite allocates for a file (sqlite3_vfs::szOsFile bytes).
struct Handle {
  sqlite3_file base;
  Opened* opened;
};

Opened& opened_of(sqlite3_file* f) { return *reinterpret_cast<Handle*>(f)->opened; }

// The names of the files that exist, process-wide. Never destroyed: a
// connection may close after static destruction began.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<File>> files;  // guarded by mu
  std::atomic<uint64_t> next_name{0};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// ---- the file's methods

int x_close(sqlite3_file* f) {
  Handle* handle = reinterpret_cast<Handle*>(f);
  Opened* o = handle->opened;
  File& file = *o->file;
  {
    std::lock_guard lock(file.lock_mu);
    if (o->lock >= SQLITE_LOCK_SHARED) --file.shared_holders;
    if (file.reserved == o) file.reserved = nullptr;
    if (file.pending == o) file.pending = nullptr;
    if (file.exclusive == o) file.exclusive = nullptr;
  }
  {
    std::lock_guard lock(file.shm_mu);
    for (int i = 0; i < SQLITE_SHM_NLOCK; ++i) {
      if (o->shm_shared & (1u << i)) --file.shm_readers[i];
      if (o->shm_exclusive & (1u << i)) file.shm_writer[i] = false;
    }
    if (o->shm_mapped && --file.shm_users == 0) file.regions.clear();
  }
  if (!o->name.empty()) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto same = [&](const std::string& name) {
      auto it = r.files.find(name);
      return it != r.files.end() && it->second == o->file;
    };
    if (o->main_db && --file.main_opens == 0) {
      // The database is gone with its last connection, and its log too.
      if (same(o->name)) r.files.erase(o->name);
      r.files.erase(o->name + "-wal");
      r.files.erase(o->name + "-journal");
    } else if (o->delete_on_close && same(o->name)) {
      r.files.erase(o->name);
    }
  }
  delete o;
  handle->opened = nullptr;
  return SQLITE_OK;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return opened_of(f).file->bytes.read(out, amount, offset);
}

int x_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  try {
    opened_of(f).file->bytes.write(in, amount, offset);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_FULL;
  }
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  try {
    opened_of(f).file->bytes.truncate(size);
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_FULL;
  }
}

int x_sync(sqlite3_file*, int) { return SQLITE_OK; }

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(opened_of(f).file->bytes.size());
  return SQLITE_OK;
}

// The locks of a database file, as POSIX advisory locks give them to
// SQLite's own file system: any number of SHARED holders; one RESERVED
// beside them; PENDING keeps new SHARED holders out while its holder waits
// for EXCLUSIVE, which it gets once it is the only SHARED holder left.
int x_lock(sqlite3_file* f, int level) {
  Opened& o = opened_of(f);
  File& file = *o.file;
  std::lock_guard lock(file.lock_mu);
  if (o.lock >= level) return SQLITE_OK;
  switch (level) {
    case SQLITE_LOCK_SHARED:
      if (file.pending != nullptr || file.exclusive != nullptr) return SQLITE_BUSY;
      ++file.shared_holders;
      o.lock = SQLITE_LOCK_SHARED;
      return SQLITE_OK;
    case SQLITE_LOCK_RESERVED:
      if (file.reserved != nullptr || file.pending != nullptr || file.exclusive != nullptr) {
        return SQLITE_BUSY;
      }
      file.reserved = &o;
      o.lock = SQLITE_LOCK_RESERVED;
      return SQLITE_OK;
    case SQLITE_LOCK_EXCLUSIVE:
      if ((file.reserved != nullptr && file.reserved != &o) ||
          (file.pending != nullptr && file.pending != &o) || file.exclusive != nullptr) {
        return SQLITE_BUSY;
      }
      file.pending = &o;
      o.lock = SQLITE_LOCK_PENDING;
      if (file.shared_holders > 1) return SQLITE_BUSY;
      file.exclusive = &o;
      o.lock = SQLITE_LOCK_EXCLUSIVE;
      return SQLITE_OK;
    default:
      return SQLITE_IOERR_LOCK;
  }
}

int x_unlock(sqlite3_file* f, int level) {
  Opened& o = opened_of(f);
  File& file = *o.file;
  std::lock_guard lock(file.lock_mu);
  if (o.lock <= level) return SQLITE_OK;
  if (file.reserved == &o) file.reserved = nullptr;
  if (file.pending == &o) file.pending = nullptr;
  if (file.exclusive == &o) file.exclusive = nullptr;
  if (o.lock > SQLITE_LOCK_SHARED) o.lock = SQLITE_LOCK_SHARED;
  if (level == SQLITE_LOCK_NONE && o.lock == SQLITE_LOCK_SHARED) {
    --file.shared_holders;
    o.lock = SQLITE_LOCK_NONE;
  }
  return SQLITE_OK;
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  File& file = *opened_of(f).file;
  std::lock_guard lock(file.lock_mu);
  *out = file.reserved != nullptr || file.pending != nullptr || file.exclusive != nullptr;
  return SQLITE_OK;
}

int x_file_control(sqlite3_file*, int op, void* arg) {
  if (op == SQLITE_FCNTL_VFSNAME) {
    *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName);
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

int x_sector_size(sqlite3_file*) { return 512; }

int x_device_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_SAFE_APPEND |
         SQLITE_IOCAP_SEQUENTIAL;
}

// The log's index: regions of memory every connection of the file sees;
// a region is zeros when first made. All of it is freed once no connection
// maps it (the next one rebuilds it from the log, as after a restart).
int x_shm_map(sqlite3_file* f, int region, int region_size, int extend, void volatile** out) {
  Opened& o = opened_of(f);
  File& file = *o.file;
  std::lock_guard lock(file.shm_mu);
  if (!o.shm_mapped) {
    o.shm_mapped = true;
    ++file.shm_users;
  }
  const size_t index = static_cast<size_t>(region);
  try {
    if (index >= file.regions.size()) {
      if (!extend) {
        *out = nullptr;
        return SQLITE_OK;
      }
      while (file.regions.size() <= index) {
        file.regions.push_back(std::make_unique<char[]>(static_cast<size_t>(region_size)));
      }
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_SHMSIZE;
  }
  *out = file.regions[index].get();
  return SQLITE_OK;
}

// Shared locks are taken one at a time (n is 1); an exclusive lock on a
// range is refused while another handle holds any lock in it.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  Opened& o = opened_of(f);
  File& file = *o.file;
  if (offset < 0 || n < 1 || offset + n > SQLITE_SHM_NLOCK) return SQLITE_IOERR_SHMLOCK;
  const uint8_t mask = static_cast<uint8_t>(((1u << n) - 1) << offset);
  std::lock_guard lock(file.shm_mu);
  if (flags & SQLITE_SHM_UNLOCK) {
    for (int i = offset; i < offset + n; ++i) {
      const uint8_t bit = static_cast<uint8_t>(1u << i);
      if ((flags & SQLITE_SHM_SHARED) && (o.shm_shared & bit)) --file.shm_readers[i];
      if ((flags & SQLITE_SHM_EXCLUSIVE) && (o.shm_exclusive & bit)) file.shm_writer[i] = false;
    }
    if (flags & SQLITE_SHM_SHARED) o.shm_shared &= static_cast<uint8_t>(~mask);
    if (flags & SQLITE_SHM_EXCLUSIVE) o.shm_exclusive &= static_cast<uint8_t>(~mask);
    return SQLITE_OK;
  }
  if (flags & SQLITE_SHM_SHARED) {
    if (o.shm_shared & mask) return SQLITE_OK;
    if (file.shm_writer[offset] && !(o.shm_exclusive & mask)) return SQLITE_BUSY;
    ++file.shm_readers[offset];
    o.shm_shared |= mask;
    return SQLITE_OK;
  }
  for (int i = offset; i < offset + n; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (o.shm_exclusive & bit) continue;
    const int other_readers = file.shm_readers[i] - ((o.shm_shared & bit) ? 1 : 0);
    if (file.shm_writer[i] || other_readers > 0) return SQLITE_BUSY;
  }
  for (int i = offset; i < offset + n; ++i) file.shm_writer[i] = true;
  o.shm_exclusive |= mask;
  return SQLITE_OK;
}

void x_shm_barrier(sqlite3_file* f) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::lock_guard lock(opened_of(f).file->shm_mu);
}

int x_shm_unmap(sqlite3_file* f, int /*delete_flag*/) {
  Opened& o = opened_of(f);
  File& file = *o.file;
  std::lock_guard lock(file.shm_mu);
  for (int i = 0; i < SQLITE_SHM_NLOCK; ++i) {
    if (o.shm_shared & (1u << i)) --file.shm_readers[i];
    if (o.shm_exclusive & (1u << i)) file.shm_writer[i] = false;
  }
  o.shm_shared = 0;
  o.shm_exclusive = 0;
  if (o.shm_mapped && --file.shm_users == 0) file.regions.clear();
  o.shm_mapped = false;
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    2,  // the log index methods, no memory-mapped reads
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// ---- the file system's methods: names of this file system are kept
// here, every other name goes to the default file system.

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if (name != nullptr && !is_memory_name(name)) {
    return base_of(vfs)->xOpen(base_of(vfs), name, f, flags, out_flags);
  }
  f->pMethods = nullptr;
  try {
    auto opened = std::make_unique<Opened>();
    opened->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    opened->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
    if (name == nullptr) {
      opened->file = std::make_shared<File>();
    } else {
      opened->name = name;
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      auto it = r.files.find(opened->name);
      if (it == r.files.end()) {
        if (!(flags & SQLITE_OPEN_CREATE)) return SQLITE_CANTOPEN;
        it = r.files.emplace(opened->name, std::make_shared<File>()).first;
      } else if (flags & SQLITE_OPEN_EXCLUSIVE) {
        return SQLITE_CANTOPEN;
      }
      opened->file = it->second;
      if (opened->main_db) ++opened->file->main_opens;
    }
    Handle* handle = reinterpret_cast<Handle*>(f);
    handle->opened = opened.release();
    handle->base.pMethods = &kMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  if (!is_memory_name(name)) return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.files.erase(name);
  return SQLITE_OK;
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  if (!is_memory_name(name)) return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
  std::shared_ptr<File> file;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.files.find(name);
    if (it != r.files.end()) file = it->second;
  }
  // As for a file on disk, an empty file does not count as existing.
  *out = file != nullptr && (flags != SQLITE_ACCESS_EXISTS || file->bytes.size() > 0);
  return SQLITE_OK;
}

int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (!is_memory_name(name)) return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
  const size_t n = std::strlen(name);
  if (n >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xDlOpen(base_of(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  base_of(vfs)->xDlError(base_of(vfs), size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), lib, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* lib) { base_of(vfs)->xDlClose(base_of(vfs), lib); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xRandomness(base_of(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) {
  return base_of(vfs)->xSleep(base_of(vfs), microseconds);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return base_of(vfs)->xCurrentTime(base_of(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xGetLastError(base_of(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
    return base->xCurrentTimeInt64(base, out);
  }
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* vfs_name() {
  static std::mutex mu;
  static sqlite3_vfs vfs;
  std::lock_guard lock(mu);
  if (sqlite3_vfs_find(kVfsName) != nullptr) return kVfsName;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw VexlorDbError::Database("SQLite has no default file system");
  vfs = sqlite3_vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = std::max<int>(static_cast<int>(sizeof(Handle)), base->szOsFile);
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kVfsName;
  vfs.pAppData = base;
  vfs.xOpen = x_open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = x_dl_open;
  vfs.xDlError = x_dl_error;
  vfs.xDlSym = x_dl_sym;
  vfs.xDlClose = x_dl_close;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_get_last_error;
  vfs.xCurrentTimeInt64 = x_current_time_int64;
  const int rc = sqlite3_vfs_register(&vfs, 0);
  if (rc != SQLITE_OK) {
    throw VexlorDbError::Database(str_cat("registering the in-memory file system: ",
                                          sqlite3_errstr(rc)));
  }
  return kVfsName;
}

std::string new_database_name() {
  return str_cat(kNamePrefix, registry().next_name.fetch_add(1, std::memory_order_relaxed));
}

Usage usage() {
  std::vector<std::shared_ptr<File>> files;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    files.reserve(r.files.size());
    for (const auto& [name, file] : r.files) files.push_back(file);
  }
  Usage out;
  out.files = files.size();
  for (const auto& file : files) out.bytes += static_cast<size_t>(file->bytes.size());
  return out;
}

}  // namespace vexlordb::memory_vfs
