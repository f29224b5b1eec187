/*
 * Brings a named model from its release archive into the user's cache and loads it from there.
 * fetch() combines the model's table row with the test overrides, derives the model directory from
 * the cache root and, under a process-wide lock, calls fetch_and_extract() if cache_is_populated()
 * finds that directory incomplete. The archive is held in memory and its digest compared before
 * the disk is touched; it is then unpacked into a temporary sibling, which install() renames into
 * place. After loading, the model's dimension must equal the resolved one.
 */
#include "embedder/downloaded_embedder.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "embedder/https_get.h"
#include "embedder/json_text.h"
#include "embedder/tarball.h"

#ifndef VEXLORDB_MODEL_RELEASE_BASE
#define VEXLORDB_MODEL_RELEASE_BASE "https://github.com/vexlordb/vexlordb/releases/download/"
#endif

namespace vexlordb {

namespace {

constexpr std::string_view kLogTarget = "vexlordb::embedder::download";
constexpr std::string_view kReleaseBase = VEXLORDB_MODEL_RELEASE_BASE;

// The archives of these models are not published yet, so no digest can be
// pinned for them: this value matches no archive, and a download of any of
// them fails its integrity check until the real digest takes its place.
constexpr std::string_view kUnpublished =
    "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::array<DownloadableModel, 3> kModels = {{
    {"potion-base-8M", "v0.1.0", "potion-base-8M.tar.gz", 256, kUnpublished},
    {"potion-base-32M", "v0.1.0", "potion-base-32M.tar.gz", 512, kUnpublished},
    {"potion-multilingual-128M", "v0.2.0", "potion-multilingual-128M.tar.gz", 256, kUnpublished},
}};

// These names decide whether a directory counts as complete, both before a download and after
// install(). An archive without one of them fails the fetch at that last check.
constexpr std::array<std::string_view, 4> kModelFiles = {"model.safetensors", "tokenizer.json",
                                                         "config.json", "modules.json"};

// ---------------------------------------------------------------------------
// Test overrides

std::mutex& overrides_mutex() {
  static std::mutex mu;
  return mu;
}

ModelDownloadOverrides& overrides() {
  // The object is not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static ModelDownloadOverrides* o = new ModelDownloadOverrides();  // guarded by overrides_mutex()
  return *o;
}

// One model as fetch() uses it: its table row with the overrides applied,
// and where its archive comes from.
struct ResolvedModel {
  std::string name;
  std::string release_tag;
  std::string archive_file;
  size_t dim = 0;
  std::string sha256;
  std::string release_base;
  std::optional<std::string> ca_file;
};

// Copies the row and the overrides into owned strings under the lock, so the result stays valid
// when another thread replaces the overrides later.
ResolvedModel resolve(const DownloadableModel& row) {
  ResolvedModel m{std::string(row.name), std::string(row.release_tag),
                  std::string(row.archive_file), row.dim, std::string(row.sha256),
                  std::string(kReleaseBase), std::nullopt};
  std::lock_guard lock(overrides_mutex());
  const ModelDownloadOverrides& o = overrides();
  if (o.release_base) m.release_base = *o.release_base;
  m.ca_file = o.ca_file;
  // std::less<> in the map type lets find() take the string_view without building a std::string.
  if (auto it = o.pins.find(row.name); it != o.pins.end()) {
    m.sha256 = it->second.sha256;
    // A pin without a dimension keeps the row's value, for example 256 for potion-base-8M.
    if (it->second.dim) m.dim = *it->second.dim;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Files and directories

[[noreturn]] void fail(std::string_view text) { throw VexlorDbError::InvalidInput(text); }

// The digits are lower-case because the caller compares the text exactly with the pinned digest.
// The 32 digest bytes become 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0x3f gives "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Creates `path` and its missing ancestors owner-only; an existing
// directory (or a link to one) is kept as it is. Returns an error text,
// empty on success.
std::string make_private_dirs(const std::string& path) {
  std::string prefix;
  size_t pos = 0;
  while (pos < path.size()) {
    // Searching from pos + 1 steps over the slash at pos, so "/a/b" gives the prefixes "/a" and
    // then "/a/b".
    size_t end = path.find('/', pos + 1);
    if (end == std::string::npos) end = path.size();
    prefix = path.substr(0, end);
    pos = end;
    if (prefix.empty() || prefix == "/") continue;
    // Creating first and examining the error afterwards tolerates another process that makes the
    // same directory at the same moment.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // stat() below can overwrite errno, so the reason mkdir() failed is saved first.
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err == EEXIST ? str_cat(prefix, " is not a directory") : std::strerror(err);
  }
  return {};
}

// Errors are dropped here. A leftover that still blocks the path shows up in the caller's next
// mkdir() or rename().
void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// "/c/models/x" gives "/c/models". A path with no slash, or only a leading one, gives an empty
// string, which fetch_and_extract() refuses.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// Moves the completed temporary directory into place. A model directory
// that is already complete (another process finished first) wins and the
// copy is dropped; an incomplete one left by an earlier failure is moved
// aside and removed, so that a new download can repair it.
void install(const std::string& tmp, const std::string& model_dir) {
  // At most two renames are tried: after the first meets a non-empty directory the way is cleared,
  // and a second failure throws.
  for (int attempt = 0;; ++attempt) {
    if (cache_is_populated(model_dir)) {
      remove_tree(tmp);
      return;
    }
    // rename() replaces an absent or empty directory in one step, but refuses a non-empty one with
    // ENOTEMPTY or EEXIST.
    if (::rename(tmp.c_str(), model_dir.c_str()) == 0) return;
    const int err = errno;
    if ((err != ENOTEMPTY && err != EEXIST) || attempt > 0) {
      fail(str_cat("rename ", tmp, " -> ", model_dir, ": ", std::strerror(err)));
    }
    // Another process may have finished between the check above and the rename. The next pass then
    // drops the temporary copy and returns.
    if (cache_is_populated(model_dir)) continue;
    const std::string stale = str_cat(model_dir, ".stale.", ::getpid());
    remove_tree(stale);
    // A failure here is not reported at once; the second rename above meets the same obstacle and
    // reports it.
    if (::rename(model_dir.c_str(), stale.c_str()) == 0) remove_tree(stale);
  }
}

}  // namespace

std::span<const DownloadableModel> downloadable_models() { return kModels; }

std::optional<std::string> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is passed over, not resolved against the working directory, and the home
  // directory is used.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // The call also returns 0 when the user has no entry, so found must be checked too. pw_dir
    // points into buffer and is copied before buffer goes out of scope.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return str_cat(home, "/.cache");
}

bool cache_is_populated(const std::string& dir) {
  for (std::string_view file : kModelFiles) {
    struct stat st;
    const std::string path = str_cat(dir, "/", file);
    // Only presence, type and size are examined. Damaged contents pass here and are reported when
    // fetch() loads the directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  }
  return true;
}

namespace {

// The caller must hold the install mutex: the temporary name differs by process, not by thread, so
// two threads installing one model would share it.
void fetch_and_extract(const ResolvedModel& model, const std::string& model_dir) {
  // The release base must end in a slash, since none is added: the result is the base followed by
  // "v0.1.0/potion-base-8M.tar.gz".
  const std::string url = str_cat(model.release_base, model.release_tag, "/", model.archive_file);
  LOG_INFO(kLogTarget, "downloading model artifact",
           {{"name", model.name}, {"url", url}, {"sha256", model.sha256}});

  std::string body;
  try {
    body = https_get(url, HttpsGetOptions{std::string(kDownloadUserAgent), model.ca_file,
                                          kMaxModelArchiveBytes});
  } catch (const HttpsGetError& e) {
    if (e.during_body()) fail(str_cat("read body: ", e.what()));
    fail(str_cat("download ", url, ": ", e.what()));
  }

  const std::string got = sha256_hex(body);
  if (got != model.sha256) {
    fail(str_cat("model ", model.name, ": SHA-256 mismatch \u2014 expected ", model.sha256,
                 ", got ", got,
                 ". Refusing to load (corrupted download or upstream tampering). Try again or "
                 "fall back to set_embedder() with your own implementation."));
  }

  const std::string models_dir = parent_of(model_dir);
  if (models_dir.empty()) fail("cache dir has no parent");
  if (std::string error = make_private_dirs(models_dir); !error.empty()) {
    fail(str_cat("mkdir ", models_dir, ": ", error));
  }
  // Being a sibling of model_dir keeps both names under one parent directory, as rename() cannot
  // move a directory across file systems.
  const std::string tmp =
      str_cat(models_dir, "/", model.name, "-", model.release_tag, ".tmp.", ::getpid());
  // Clears what an earlier process with the same id may have left, because the mkdir() below
  // accepts no existing directory.
  remove_tree(tmp);
  if (::mkdir(tmp.c_str(), 0700) != 0) {
    fail(str_cat("mkdir tmp ", tmp, ": ", std::strerror(errno)));
  }
  try {
    extract_tarball_to(body, tmp);
  } catch (const std::runtime_error& e) {
    remove_tree(tmp);
    fail(e.what());
  }
  body = std::string();  // the archive is no longer needed while the files settle

  install(tmp, model_dir);
  // A matching digest proves which archive was received, not that it holds the four files at its
  // top level.
  if (!cache_is_populated(model_dir)) {
    fail(str_cat("after extract, expected files missing in ", model_dir));
  }
  LOG_INFO(kLogTarget, "model ready", {{"name", model.name}, {"cache_dir", model_dir}});
}

// The table row of `name`; InvalidInput naming the known models otherwise.
const DownloadableModel& model_row(std::string_view name) {
  // Names match exactly, including case, so "Potion-Base-8M" is refused.
  for (const DownloadableModel& m : kModels) {
    if (m.name == name) return m;
  }
  std::string known;
  for (const DownloadableModel& m : kModels) known += str_cat(known.empty() ? "" : ", ", m.name);
  fail(str_cat("unknown embedder name ", json_quoted(name), "; known: ", known));
}

}  // namespace

size_t DownloadedEmbedder::model_dim(std::string_view name) {
  return resolve(model_row(name)).dim;
}

std::shared_ptr<DownloadedEmbedder> DownloadedEmbedder::fetch(std::string_view name) {
  const ResolvedModel model = resolve(model_row(name));

  const std::optional<std::string> root = user_cache_dir();
  if (!root) fail("could not resolve user cache dir; set XDG_CACHE_HOME or HOME");
  const std::string model_dir =
      str_cat(*root, "/vexlordb/models/", model.name, "-", model.release_tag);

  {
    // One installation at a time in this process: a second caller of the
    // same model waits and then finds it in the cache.
    static std::mutex install_mutex;
    // One mutex serves all names, so downloads of different models also wait for each other. Other
    // processes are not held back by it; install() deals with them.
    std::lock_guard lock(install_mutex);
    if (!cache_is_populated(model_dir)) fetch_and_extract(model, model_dir);
  }

  std::shared_ptr<const StaticModel> loaded;
  try {
    // Loading happens after the lock is released, so it does not hold up other callers.
    loaded = StaticModel::load_dir(model_dir);
  } catch (const std::exception& e) {
    fail(str_cat("static-model load from ", model_dir, ": ", e.what()));
  }
  if (loaded->dim() != model.dim) {
    fail(str_cat("static-model load from ", model_dir, ": the model has ", loaded->dim(),
                 " dimensions where ", model.name, " has ", model.dim));
  }
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<DownloadedEmbedder>(new DownloadedEmbedder(std::move(loaded), model.dim));
}

std::vector<float> DownloadedEmbedder::embed(std::string_view text) const {
  return model_->encode(text);
}

std::vector<std::vector<float>> DownloadedEmbedder::embed_batch(
    std::span<const std::string> texts) const {
  return model_->encode_batch(texts);
}

void set_model_download_overrides_for_testing(ModelDownloadOverrides replacement) {
  std::lock_guard lock(overrides_mutex());
  // The whole set is replaced, so pins from an earlier call do not carry over.
  overrides() = std::move(replacement);
}

}  // namespace vexlordb
