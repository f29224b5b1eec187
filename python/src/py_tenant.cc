// The Python class TenantManager: one database file per tenant under one
// base directory, each opened on request as an ordinary VexlorDB with the
// tenant's own key and dimension.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encryption.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "embedder/json_text.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

constexpr std::string_view kSuffix = ".db";
// What the files of a tenant add to its id, the longest first:
// "<id>.db-hnsw.tmp" (the saved graph while it is written), "<id>.db-journal"
// (SQLite's rollback journal), and the shorter "-img.tmp" (the saved caches
// while they are written), "-hnsw", "-img", "-wal" and "-shm".
constexpr std::string_view kCompanions[] = {"-hnsw.tmp", "-journal", "-img.tmp", "-hnsw", "-img",
                                              "-wal", "-shm"};
// The tenant's pack directory, "<id>.packs", where installed packs live.
constexpr std::string_view kPackDirSuffix = ".packs";
constexpr size_t kLongestAddition = kSuffix.size() + kCompanions[0].size();

// One registered tenant. The key is wiped when the entry is replaced or
// destroyed (SecretKey wipes its bytes).
struct TenantEntry {
  std::optional<uint64_t> embedding_dim;
  std::optional<SecretKey> encryption_key;
};

// The binding object. Only touched with the interpreter lock held; the
// registry is read by get() before the engine work, never during it.
class PyTenantManager {
 public:
  PyTenantManager(std::string base_dir, std::string base_path, size_t max_id_bytes,
                  uint64_t embedding_dim)
      : base_dir(std::move(base_dir)), base_path(std::move(base_path)),
        max_id_bytes(max_id_bytes), embedding_dim(embedding_dim) {}
  PyTenantManager(const PyTenantManager&) = delete;
  PyTenantManager& operator=(const PyTenantManager&) = delete;
  PyTenantManager(PyTenantManager&&) = default;

  BorrowFlag& borrow_flag() { return borrow_; }

  std::string base_dir;   // as given to the constructor
  std::string base_path;  // its absolute form, fixed at construction
  // The longest id whose files all have names the base directory takes.
  size_t max_id_bytes;
  std::unordered_map<std::string, TenantEntry> tenants;
  uint64_t embedding_dim;

 private:
  BorrowFlag borrow_;
};

[[noreturn]] void raise_os_error(std::string_view what, int err) {
  raise(PyExc_OSError, str_cat(what, ": ", std::strerror(err)));
}

// A tenant id names exactly one file under the base directory: it is not
// empty, "." or "..", and holds no "/" or NUL; nor "?", "#" or "%", which
// would make the path mean something else to a URI parser; and it is short
// enough for the names of all its files.
bool is_tenant_file_name(std::string_view id, size_t max_bytes) {
  if (id.empty() || id == "." || id == ".." || id.size() > max_bytes) return false;
  return id.find_first_of(std::string_view("/\0?#%", 5)) == std::string_view::npos;
}

void check_tenant_id(const std::string& id, size_t max_bytes) {
  if (!is_tenant_file_name(id, max_bytes)) {
    raise(PyExc_ValueError,
          str_cat("tenant_id must be a single file name (not empty, \".\" or \"..\", "
                  "without \"/\", NUL, \"?\", \"#\" or \"%\", and at most ",
                  max_bytes, " bytes long), got ", json_quoted(id)));
  }
}

// The longest tenant id the directory `path` holds all the files of.
size_t max_id_bytes_in(const std::string& path) {
  const long name_max = ::pathconf(path.c_str(), _PC_NAME_MAX);
  const size_t longest_name = name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
  return longest_name > kLongestAddition ? longest_name - kLongestAddition : 0;
}

// Creates `path` owner-only (0700 whatever the umask), its missing parents
// as mkdir -p does; an existing directory keeps its mode. Returns errno, 0
// on success.
int make_base_dir(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec.value();
  }
  if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), 0700) == 0 ? 0 : errno;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err == EEXIST ? ENOTDIR : err;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The files of the tenant whose database is at `path`, before its open:
// none of them (its pack directory included) a symbolic link (OSError
// otherwise, so that no tenant's data lands outside the base directory), the
// database created owner-read-write
// whatever the umask when it is missing (SQLite and the engine give every
// other file of it the database's mode), and which of them the open will
// have created. A failure to create the database is left for the open to
// report.
class TenantFiles {
 public:
  explicit TenantFiles(std::string path) : path_(std::move(path)) {
    const std::string pack_dir =
        str_cat(std::string_view(path_).substr(0, path_.size() - kSuffix.size()), kPackDirSuffix);
    if (is_symbolic_link(pack_dir)) refuse_link(pack_dir);
    for (std::string_view companion : kCompanions) {
      std::string file = str_cat(path_, companion);
      if (is_symbolic_link(file)) refuse_link(file);
      if (!exists(file)) new_companions_.push_back(std::move(file));
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const bool private_file = ::fchmod(fd, 0600) == 0;
      const int err = errno;
      ::close(fd);
      if (!private_file) {
        ::unlink(path_.c_str());
        raise_os_error("failed to create tenant database", err);
      }
      created_ = true;
    } else if (errno == EEXIST && is_symbolic_link(path_)) {
      refuse_link(path_);
    }
  }

  // After a failed open: removes the database when this get() created it,
  // with every companion file the open left, so that no half-made tenant
  // stays behind. A database that existed before is never touched.
  void remove_created() const {
    if (!created_) return;
    for (const std::string& file : new_companions_) ::unlink(file.c_str());
    ::unlink(path_.c_str());
  }

 private:
  [[noreturn]] static void refuse_link(const std::string& file) {
    raise(PyExc_OSError, str_cat("tenant file ", file,
                                 " is a symbolic link; a tenant's files must be regular files in "
                                 "the base directory"));
  }

  std::string path_;
  std::vector<std::string> new_companions_;  // missing before the open
  bool created_ = false;
};

// ---------------------------------------------------------------------------
// Members

constexpr Param kNewParams[] = {{"base_dir", conv::path}, {"embedding_dim", conv::u64, 384}};

PyTenantManager construct_manager(ArgsOf<kNewParams> a) {
  const std::string& base_dir = a.str<"base_dir">();
  if (const int err = make_base_dir(base_dir); err != 0) {
    raise_os_error("failed to create tenant base dir", err);
  }
  std::error_code ec;
  std::string base_path = std::filesystem::absolute(base_dir, ec).string();
  if (ec) raise_os_error("failed to create tenant base dir", ec.value());
  const size_t max_id_bytes = max_id_bytes_in(base_path);
  return PyTenantManager(base_dir, std::move(base_path), max_id_bytes, a.u64<"embedding_dim">());
}

constexpr Param kRegisterParams[] = {{"tenant_id", conv::str},
                                     {"encryption_key", conv::opt_bytes, kNone},
                                     {"embedding_dim", conv::opt_u64, kNone}};

nb::object register_tenant(PyTenantManager& self, ArgsOf<kRegisterParams> a) {
  TenantEntry entry;
  entry.embedding_dim = a.opt<uint64_t, "embedding_dim">();
  if (a.has<"encryption_key">()) {
    // The frame's converted copy is wiped as soon as the key has its own.
    auto& raw = const_cast<std::vector<uint8_t>&>(a.get<std::vector<uint8_t>, "encryption_key">());
    const bool valid = raw.size() == SecretKey::kSize;
    if (valid) entry.encryption_key = SecretKey::from_bytes(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!valid) raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
  }
  // An id get() would refuse is refused here too, rather than registered
  // for a tenant that can never be opened.
  check_tenant_id(a.str<"tenant_id">(), self.max_id_bytes);
  self.tenants.insert_or_assign(a.str<"tenant_id">(), std::move(entry));
  return nb::none();
}

constexpr Param kGetTenantParams[] = {{"tenant_id", conv::str}, {"embedder", conv::opt_any, kNone}};

nb::object get_tenant(PyTenantManager& self, ArgsOf<kGetTenantParams> a) {
  const std::string& tenant_id = a.str<"tenant_id">();
  check_tenant_id(tenant_id, self.max_id_bytes);
  const std::string path =
      (std::filesystem::path(self.base_path) / str_cat(tenant_id, kSuffix)).string();
  uint64_t dim = self.embedding_dim;
  std::optional<SecretKey> key;
  if (auto it = self.tenants.find(tenant_id); it != self.tenants.end()) {
    if (it->second.embedding_dim) dim = *it->second.embedding_dim;
    key = it->second.encryption_key;
  }
  nb::object embedder = a.object<"embedder">();
  if (!embedder.is_none()) probe_host_embedder(embedder, dim, EmbedderCheck::kTenant);
  const TenantFiles files(path);
  // The path is absolute, so it is never read as a "file:" URI.
  std::shared_ptr<VexlorDB> engine = engine_call([&] {
    try {
      return key ? VexlorDB::open_encrypted(path, dim, key->bytes()) : VexlorDB::open(path, dim);
    } catch (const VexlorDbError&) {
      files.remove_created();
      throw;
    }
  });
  return from_engine(std::move(engine), std::move(embedder));
}

nb::object discovered_tenants(PyTenantManager& self) {
  DIR* dir = ::opendir(self.base_path.c_str());
  if (dir == nullptr) raise_os_error("failed to read tenant dir", errno);
  struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
  } closer{dir};

  std::vector<std::string> ids;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) raise_os_error("failed to read dir entry", errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (!name.ends_with(kSuffix)) continue;
    const std::string_view id = name.substr(0, name.size() - kSuffix.size());
    // Only ids that get() opens at this very file are listed: a name that
    // is not UTF-8 has no str that names it, and an id get() refuses
    // cannot be opened at all.
    if (!is_tenant_file_name(id, self.max_id_bytes) || invalid_utf8_offset(id)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;  // a link is not a tenant file: get() refuses it
    }
    ids.emplace_back(id);
  }
  std::sort(ids.begin(), ids.end());
  nb::list out;
  for (const std::string& id : ids) out.append(py_str(id));
  return out;
}

const Registration kTenantManagerMembers(
    "TenantManager",
    {
        constructor<construct_manager>({.name = "TenantManager"}),
        method<register_tenant>(
            {.name = "register_tenant",
             .borrow = Borrow::Exclusive}),
        method<get_tenant>({.name = "get"}),
        method<discovered_tenants>({.name = "discovered_tenants"}),
    });

}  // namespace

void add_tenant_manager_class(nb::module_& m) {
  define_class<PyTenantManager>(m, "TenantManager", "TenantManager");
}

}  // namespace vexlordb::py
