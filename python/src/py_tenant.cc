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

constexpr const char* kClassDoc =
    "Multi-tenant manager that creates isolated database objects per tenant.\n"
    "\n"
    "Each tenant has a separate SQLite database file, \"<tenant_id>.db\", under the base\n"
    "directory, and optionally its own 32-byte encryption key (defence in depth on top of\n"
    "the file separation) and embedding dimension. The registry of tenants lives in this\n"
    "object only; register tenants again after creating a manager. Every get() opens a new\n"
    "VexlorDB that belongs to the caller.\n"
    "\n"
    "Tenant files hold other people's data: the base directory is created owner-only\n"
    "(0700) and each tenant file is created owner-read-write (0600); an existing directory\n"
    "or file keeps its permissions. Registered keys are wiped from memory when replaced or\n"
    "when the manager goes away, and appear in no error text.\n"
    "\n"
    "Example:\n"
    "    mgr = TenantManager(\"/var/lib/agents\", embedding_dim=384)\n"
    "    mgr.register_tenant(\"acme\", encryption_key=os.urandom(32))\n"
    "    db = mgr.get(\"acme\", embedder=my_embedder)\n"
    "    db.record(\"Acme prefers weekly reports\")";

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
  PyTenantManager(std::string base_dir, std::string base_path, uint64_t embedding_dim)
      : base_dir(std::move(base_dir)), base_path(std::move(base_path)),
        embedding_dim(embedding_dim) {}
  PyTenantManager(const PyTenantManager&) = delete;
  PyTenantManager& operator=(const PyTenantManager&) = delete;
  PyTenantManager(PyTenantManager&&) = default;

  BorrowFlag& borrow_flag() { return borrow_; }

  std::string base_dir;   // as given to the constructor
  std::string base_path;  // its absolute form, fixed at construction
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
// would make the path mean something else to a URI parser.
bool is_tenant_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\0?#%", 5)) == std::string_view::npos;
}

void check_tenant_id(const std::string& id) {
  if (!is_tenant_file_name(id)) {
    raise(PyExc_ValueError,
          str_cat("tenant_id must be a single file name (not empty, \".\" or \"..\", and "
                  "without \"/\", NUL, \"?\", \"#\" or \"%\"), got ",
                  json_quoted(id)));
  }
}

// Creates `path` owner-only, its missing parents as mkdir -p does; an
// existing directory is fine. Returns errno, 0 on success.
int make_base_dir(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec.value();
  }
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err == EEXIST ? ENOTDIR : err;
}

// Creates the tenant's file owner-read-write when it is missing, so that
// SQLite (which gives its journal and WAL files the mode of the database
// file) never creates it with the process's default mode. A failure is
// left for the open to report.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------
// Members

constexpr Param kNewParams[] = {{"base_dir", conv::path}, {"embedding_dim", conv::u64, 384}};

PyTenantManager construct(ArgsOf<kNewParams> a) {
  const std::string& base_dir = a.str<"base_dir">();
  if (const int err = make_base_dir(base_dir); err != 0) {
    raise_os_error("failed to create tenant base dir", err);
  }
  std::error_code ec;
  std::string base_path = std::filesystem::absolute(base_dir, ec).string();
  if (ec) raise_os_error("failed to create tenant base dir", ec.value());
  return PyTenantManager(base_dir, std::move(base_path), a.u64<"embedding_dim">());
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
  self.tenants.insert_or_assign(a.str<"tenant_id">(), std::move(entry));
  return nb::none();
}

constexpr Param kGetParams[] = {{"tenant_id", conv::str}, {"embedder", conv::opt_any, kNone}};

nb::object get(PyTenantManager& self, ArgsOf<kGetParams> a) {
  const std::string& tenant_id = a.str<"tenant_id">();
  check_tenant_id(tenant_id);
  const std::string path =
      (std::filesystem::path(self.base_path) / str_cat(tenant_id, kSuffix)).string();
  uint64_t dim = self.embedding_dim;
  std::optional<SecretKey> key;
  if (auto it = self.tenants.find(tenant_id); it != self.tenants.end()) {
    if (it->second.embedding_dim) dim = *it->second.embedding_dim;
    key = it->second.encryption_key;
  }
  // The path is absolute, so it is never read as a "file:" URI.
  std::shared_ptr<VexlorDB> engine = engine_call([&] {
    create_private_file(path);
    return key ? VexlorDB::open_encrypted(path, dim, key->bytes()) : VexlorDB::open(path, dim);
  });
  return from_engine(std::move(engine), a.object<"embedder">());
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
    if (!is_tenant_file_name(id) || invalid_utf8_offset(id)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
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
        constructor<construct>({.name = "TenantManager"}),
        method<register_tenant>(
            {.name = "register_tenant",
             .doc = "Register a tenant with an optional 32-byte encryption key and embedding "
                    "dimension, replacing an earlier registration of the same id.",
             .borrow = Borrow::Exclusive}),
        method<get>({.name = "get",
                     .doc = "Open the tenant's database and return a new VexlorDB. Every call "
                            "opens its own engine over the tenant's file; a tenant registered "
                            "with a key is opened encrypted, an unregistered one unencrypted "
                            "with the manager's dimension."}),
        method<discovered_tenants>(
            {.name = "discovered_tenants",
             .doc = "The ids of the tenant database files in the base directory, sorted."}),
    });

}  // namespace

void add_tenant_manager_class(nb::module_& m) {
  define_class<PyTenantManager>(m, "TenantManager", "TenantManager", kClassDoc);
}

}  // namespace vexlordb::py
