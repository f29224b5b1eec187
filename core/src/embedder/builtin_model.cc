#include "embedder/builtin_model.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The process id in `name` when it is "<model name>-<decimal pid>", else 0.
pid_t pid_of_model_dir(const std::string& name) {
  const std::string prefix = str_cat(kBuiltinModelName, "-");
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) {
    return 0;
  }
  pid_t pid = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Removes the model directories under `user_dir` whose process has ended
// (one killed before it could remove its own). A process that may still
// run (or that this user may not signal) keeps its directory.
void remove_directories_of_ended_processes(const std::string& user_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(user_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const pid_t pid = pid_of_model_dir(it->path().filename().string());
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// The directories this process wrote, each with the process id that wrote
// it, removed when the process exits normally. A forked child inherits the
// list but removes only what it wrote itself. Never destroyed, so the exit
// handler can run after other statics are gone.
struct WrittenDirs {
  std::mutex mu;
  std::vector<std::pair<pid_t, std::string>> dirs;  // guarded by mu
};

WrittenDirs& written_dirs() {
  static WrittenDirs* dirs = new WrittenDirs;
  return *dirs;
}

void remove_written_dirs_at_exit() {
  WrittenDirs& written = written_dirs();
  std::lock_guard<std::mutex> lock(written.mu);
  for (const auto& [pid, dir] : written.dirs) {
    if (pid != ::getpid()) continue;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

void remember_written_dir(const std::string& dir) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(remove_written_dirs_at_exit); });
  WrittenDirs& written = written_dirs();
  std::lock_guard<std::mutex> lock(written.mu);
  for (const auto& [pid, known] : written.dirs) {
    if (pid == ::getpid() && known == dir) return;
  }
  written.dirs.emplace_back(::getpid(), dir);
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
  return StaticModel::load_in_place(files[1].content, files[0].content, files[2].content);
}

std::shared_ptr<const StaticModel> shared_builtin_model() {
  // Never destroyed (a model may be in use while statics go); the mutex is
  // held only to read or set the pointer, never while loading, so no
  // caller waits for another's load (nor does a forked child, whose parent
  // may have been loading at the fork).
  struct Shared {
    std::mutex mu;
    std::shared_ptr<const StaticModel> model;  // guarded by mu
  };
  static Shared* shared = new Shared;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->model) return shared->model;
  }
  std::shared_ptr<const StaticModel> loaded = load_builtin_model();
  std::lock_guard<std::mutex> lock(shared->mu);
  if (!shared->model) shared->model = std::move(loaded);
  return shared->model;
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

  remember_written_dir(dir);
  remove_directories_of_ended_processes(user);
  for (const BuiltinModelFile& file : builtin_model_files()) write_file_once(dir, file);
  return dir;
}

}  // namespace vexlordb
