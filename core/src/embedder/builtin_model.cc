#include "embedder/builtin_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/blake3.h"
#include "base/resource.h"
#include "base/strings.h"

VEXLORDB_DECLARE_RESOURCE(builtin_model_safetensors);
VEXLORDB_DECLARE_RESOURCE(builtin_tokenizer_json);
VEXLORDB_DECLARE_RESOURCE(builtin_config_json);
VEXLORDB_DECLARE_RESOURCE(builtin_modules_json);

namespace vexlordb {

namespace {

// Separates this use of BLAKE3 from every other; 21 bytes.
constexpr std::string_view kFingerprintTag = "vexlordb-embedder-fp1";
static_assert(kFingerprintTag.size() == 21);

std::string errno_text(int err) { return std::strerror(err); }

// Creates `path` owner-only, or accepts an existing one that is a real
// directory (not a symbolic link) owned by this user. Returns an error
// text, empty on success.
std::string ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno_text(errno);
  if (!S_ISDIR(st.st_mode)) return str_cat(path, " is not a directory");
  if (st.st_uid != ::geteuid()) return str_cat(path, " belongs to another user");
  return {};
}

std::string temp_base() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

// The directory private to this user under `base`.
std::string user_dir(const std::string& base) { return str_cat(base, "/vexlordb-", ::geteuid()); }

// The directory of this process's model files under `user_dir`.
std::string model_dir(const std::string& user_dir) {
  return str_cat(user_dir, "/", kBuiltinModelName, "-", ::getpid());
}

// Writes `content` to `path` unless a regular file of that size is there.
// The bytes go to a fresh temporary file in the same directory, which is
// then renamed over `path`; readers see the old file or the whole new one.
void write_file_once(const std::string& dir, const BuiltinModelFile& file) {
  const std::string path = str_cat(dir, "/", file.name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == file.content.size()) {
    return;
  }

  static std::atomic<uint64_t> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = str_cat(dir, "/.", file.name, ".", ::getpid(), ".", counter.fetch_add(1), ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error(str_cat("create ", path, ": ", errno_text(errno)));

  auto fail = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error(std::move(text));
  };
  const char* data = file.content.data();
  size_t left = file.content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(str_cat("write ", path, ": ", errno_text(errno)));
    if (n == 0) fail(str_cat("write ", path, ": failed to write whole buffer"));
    data += n;
    left -= static_cast<size_t>(n);
  }
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(str_cat("write ", path, ": ", errno_text(errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    fail(str_cat("create ", path, ": ", errno_text(errno)));
  }
}

}  // namespace

const std::array<BuiltinModelFile, 4>& builtin_model_files() {
  static const std::array<BuiltinModelFile, 4> files = {{
      {"model.safetensors", VEXLORDB_RESOURCE(builtin_model_safetensors)},
      {"tokenizer.json", VEXLORDB_RESOURCE(builtin_tokenizer_json)},
      {"config.json", VEXLORDB_RESOURCE(builtin_config_json)},
      {"modules.json", VEXLORDB_RESOURCE(builtin_modules_json)},
  }};
  return files;
}

std::unique_ptr<StaticModel> load_builtin_model() {
  const auto& files = builtin_model_files();
  return StaticModel::load(files[1].content, files[0].content, files[2].content);
}

const std::string& bundled_embedder_fingerprint() {
  static const std::string fingerprint = [] {
    Blake3Hasher hasher;
    hasher.update(kFingerprintTag);
    hasher.update(kBuiltinModelName);
    for (const BuiltinModelFile& file : builtin_model_files()) {
      uint8_t size_le[8];
      const uint64_t size = file.content.size();
      for (int i = 0; i < 8; ++i) size_le[i] = static_cast<uint8_t>(size >> (8 * i));
      hasher.update(size_le, sizeof size_le);
      hasher.update(file.content);
    }
    return str_cat("blake3:", hasher.finalize_hex());
  }();
  return fingerprint;
}

std::string builtin_model_dir() { return model_dir(user_dir(temp_base())); }

std::string materialize_builtin_model() {
  const std::string base = temp_base();
  const std::string user = user_dir(base);
  const std::string dir = model_dir(user);

  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string error = ec ? ec.message() : ensure_private_dir(user);
  if (error.empty()) error = ensure_private_dir(dir);
  if (!error.empty()) throw std::runtime_error(str_cat("create temp dir ", dir, ": ", error));

  for (const BuiltinModelFile& file : builtin_model_files()) write_file_once(dir, file);
  return dir;
}

}  // namespace vexlordb
