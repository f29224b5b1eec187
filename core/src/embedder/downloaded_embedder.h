// DownloadedEmbedder: a static embedding model that is larger than the
// built-in one, downloaded on first use, checked against a pinned SHA-256
// digest, unpacked into the user's cache directory and loaded from there.
// A model already in the cache is loaded without any network access.
//
// The downloadable models:
//
//   name                        release tag  archive file                       dim
//   potion-base-8M              v0.1.0       potion-base-8M.tar.gz              256
//   potion-base-32M             v0.1.0       potion-base-32M.tar.gz             512
//   potion-multilingual-128M    v0.2.0       potion-multilingual-128M.tar.gz    256
//
// The archive of a model is fetched from <release base><tag>/<file>, where
// the release base is fixed when the library is built.
//
// Cache layout: <cache root>/vexlordb/models/<name>-<tag>/ holds the four
// files "model.safetensors", "tokenizer.json", "config.json" and
// "modules.json". The cache root is $XDG_CACHE_HOME when it is an absolute
// path, else the home directory ($HOME, else the password database) joined
// with ".cache". Directories this code creates there are owner-only. An
// installation unpacks into the sibling "<name>-<tag>.tmp.<pid>" and
// renames it into place, so a reader sees no model directory or a complete
// one; installations of one process run one at a time.
//
// Every failure of fetch() is VexlorDbError::InvalidInput; nothing is
// written to the cache before the digest has matched. The archives of the
// three models are not published yet: until their digests are pinned in
// the table, fetching one that is not in the cache fails with the download
// error or the digest mismatch.

#ifndef VEXLORDB_EMBEDDER_DOWNLOADED_EMBEDDER_H_
#define VEXLORDB_EMBEDDER_DOWNLOADED_EMBEDDER_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedder/embedder.h"
#include "embedder/static_model.h"

namespace vexlordb {

// "vexlordb/<version>", sent as the User-Agent of downloads.
inline constexpr std::string_view kDownloadUserAgent = "vexlordb/0.11.1";
// No archive body larger than this is accepted (well above the largest
// model's archive).
inline constexpr uint64_t kMaxModelArchiveBytes = uint64_t{1} << 30;

struct DownloadableModel {
  std::string_view name;
  std::string_view release_tag;
  std::string_view archive_file;
  size_t dim;
  std::string_view sha256;  // of the archive, 64 lower-case hex digits
};

// The downloadable models, in the order of the table above.
std::span<const DownloadableModel> downloadable_models();

class DownloadedEmbedder final : public Embedder {
 public:
  // The model `name`: loaded from the cache when it is complete there, else
  // downloaded, verified and installed first. Blocks for the download.
  // Throws VexlorDbError::InvalidInput.
  static std::shared_ptr<DownloadedEmbedder> fetch(std::string_view name);
  // The dimension of the model `name` (its table row, or its pin), without
  // fetching anything. Throws InvalidInput for a name not in the table,
  // with the text fetch() refuses it with.
  static size_t model_dim(std::string_view name);

  std::vector<float> embed(std::string_view text) const override;
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) const override;
  // The table's dimension; fetch() refuses model files of another.
  size_t dim() const override { return dim_; }
  // A downloaded model has neither fingerprint nor name (the defaults).

 private:
  DownloadedEmbedder(std::shared_ptr<const StaticModel> model, size_t dim)
      : model_(std::move(model)), dim_(dim) {}

  std::shared_ptr<const StaticModel> model_;
  size_t dim_;
};

// The cache root described above, or nothing when neither variable nor the
// password database gives one.
std::optional<std::string> user_cache_dir();

// True when `dir` holds the four model files, each a regular file
// (following links) of more than zero bytes. Any error counts as false.
bool cache_is_populated(const std::string& dir);

// Where downloads come from, for tests: a release base in place of the
// built one, a CA file in place of the system's store, and pinned digests
// (and dimensions) in place of a model's row. An empty override restores
// the built-in value.
struct ModelDownloadOverrides {
  struct Pin {
    std::string sha256;
    std::optional<size_t> dim;
  };
  std::optional<std::string> release_base;
  std::optional<std::string> ca_file;
  std::map<std::string, Pin, std::less<>> pins;  // by model name
};
void set_model_download_overrides_for_testing(ModelDownloadOverrides overrides);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_DOWNLOADED_EMBEDDER_H_
