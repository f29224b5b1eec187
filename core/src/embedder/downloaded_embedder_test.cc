/*
 * Tests the cache lookup, the refusal messages, and the loading and installing of downloaded
 * models. A temporary XDG_CACHE_HOME and a ScopedModelSource steer the code under test: the
 * built-in model's files are served as potion-base-8M, pinned to 64 dimensions, so its vectors can
 * be compared with those of BundledEmbedder. Cache tests point at an address where a download
 * fails, while the last test runs a local HTTPS server in a child process. Environment and
 * overrides belong to the whole process, so these tests must not run in parallel threads.
 */
#include "embedder/downloaded_embedder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "embedder/archive_test_util.h"
#include "embedder/builtin_model.h"
#include "embedder/bundled_embedder.h"

namespace vexlordb {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kModel = "potion-base-8M";
// This must follow the tag in the model table: fetch() joins name and tag with a dash, and a
// changed tag would make the prepared cache directory go unnoticed.
constexpr const char* kModelDirName = "potion-base-8M-v0.1.0";
// A release base where nothing listens: any download attempt fails at once.
constexpr const char* kNoServer = "https://127.0.0.1:1/";

// Returns the message of the refusal, or "fetched" on success, so that an unexpected success shows
// up in a failed comparison. Exceptions of other types pass through and fail the test.
std::string fetch_error(std::string_view name) {
  try {
    DownloadedEmbedder::fetch(name);
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.message();
    return e.message();
  }
  return "fetched";
}

// The library's function of this name sits in an unnamed namespace of its own source file and
// cannot be called from here.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

void copy_builtin_files(const fs::path& dir) {
  fs::create_directories(dir);
  for (const BuiltinModelFile& file : builtin_model_files()) {
    testing::write_file((dir / file.name).string(), std::string(file.content));
  }
}

// Test overrides for one test's scope: the model comes from `base`, and the
// built-in model's files pass as kModel (64 dimensions) with `sha256`.
class ScopedModelSource {
 public:
  // The default digest serves tests whose model is already in the cache, where fetch() does not
  // compare digests.
  ScopedModelSource(std::string base, std::optional<std::string> ca_file = std::nullopt,
                    std::string sha256 = std::string(64, '0')) {
    ModelDownloadOverrides o;
    o.release_base = std::move(base);
    o.ca_file = std::move(ca_file);
    // Without the pinned dimension fetch() would expect the 256 of the table row and refuse these
    // 64-dimension files.
    o.pins[kModel] = {std::move(sha256), kBuiltinModelDim};
    set_model_download_overrides_for_testing(std::move(o));
  }
  // Runs also when a failed ASSERT leaves the test early, so the overrides do not reach the next
  // test.
  ~ScopedModelSource() { set_model_download_overrides_for_testing({}); }
};

TEST(DownloadedEmbedderTest, CacheRoot) {
  {
    // The directory need not exist, because user_cache_dir() only reads the environment and
    // creates nothing.
    ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(user_cache_dir(), "/x/cache");
  }
  // Stays in force for the two checks that follow, which both fall back to the home directory.
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(user_cache_dir(), "/home/u/.cache");
  }
  ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(user_cache_dir(), "/home/u/.cache");
  ScopedEnv no_home("HOME", nullptr);
  // The password database names this user's home.
  const std::optional<std::string> root = user_cache_dir();
  // The value is dereferenced on the next line, so the test has to stop here if there is none.
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->ends_with("/.cache")) << *root;
}

TEST(DownloadedEmbedderTest, CompleteModelDirectories) {
  TempDir dir;
  const fs::path model = dir.path() / "m";
  copy_builtin_files(model);
  // Shows that the undamaged set is accepted, so a false result below comes from the damage.
  EXPECT_TRUE(cache_is_populated(model.string()));

  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"a file missing", [](const fs::path& m) { fs::remove(m / "modules.json"); }},
      {"an empty config", [](const fs::path& m) { testing::write_file((m / "config.json").string(), ""); }},
      {"a directory in place of a file",
       [](const fs::path& m) {
         // A directory can have a size above zero, so this case depends on the check for a regular
         // file.
         fs::remove(m / "tokenizer.json");
         fs::create_directory(m / "tokenizer.json");
       }},
      {"a dangling link",
       [](const fs::path& m) {
         // stat() follows the link and fails on its absent target, although the link itself
         // exists.
         fs::remove(m / "config.json");
         fs::create_symlink(m / "nowhere", m / "config.json");
       }},
  };
  for (const Case& c : cases) {
    // The directory is rebuilt for each case, so only one kind of damage is present at a time.
    fs::remove_all(model);
    copy_builtin_files(model);
    c.damage(model);
    EXPECT_FALSE(cache_is_populated(model.string())) << c.what;
  }
  EXPECT_FALSE(cache_is_populated((dir.path() / "absent").string()));

  // A link to a complete file counts (links are followed).
  fs::remove_all(model);
  copy_builtin_files(model);
  fs::rename(model / "config.json", dir.path() / "config.json");
  fs::create_symlink(dir.path() / "config.json", model / "config.json");
  EXPECT_TRUE(cache_is_populated(model.string()));
}

TEST(DownloadedEmbedderTest, UnknownNames) {
  // The built-in model is not downloadable.
  for (const std::string& name : {std::string(kBuiltinModelName), std::string("potion-base-2M"),
                                 std::string("Potion-Base-8M"), std::string("a\"b\n")}) {
    // The expected text quotes the name with the JSON library, so the quote and newline in the
    // last name must come out of the embedder's own quoting in the same escaped form.
    EXPECT_EQ(fetch_error(name),
              str_cat("invalid input: unknown embedder name ",
                      nlohmann::json(name).dump(),
                      "; known: potion-base-8M, potion-base-32M, potion-multilingual-128M"));
  }
  ASSERT_EQ(downloadable_models().size(), 3u);
  EXPECT_EQ(downloadable_models()[1].dim, 512u);
}

TEST(DownloadedEmbedderTest, CachedModelLoadsWithoutNetwork) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  // With this source an attempted download would throw, so a successful fetch shows that the cache
  // was used.
  ScopedModelSource source(kNoServer);
  copy_builtin_files(cache.path() / "vexlordb" / "models" / kModelDirName);

  const std::shared_ptr<DownloadedEmbedder> model = DownloadedEmbedder::fetch(kModel);
  EXPECT_EQ(model->dim(), kBuiltinModelDim);
  EXPECT_EQ(model->fingerprint(), std::nullopt);
  EXPECT_EQ(model->name(), std::nullopt);
  const BundledEmbedder builtin;
  const std::vector<std::string> texts = {"the cached model", "", "résumé of a long day"};
  // The floats are compared exactly, which is reasonable because both sides work from the same
  // model files. The texts include an empty one and one with non-ASCII letters.
  EXPECT_EQ(model->embed_batch(texts), builtin.embed_batch(texts));
  EXPECT_EQ(model->embed("the cached model"), builtin.embed("the cached model"));
}

TEST(DownloadedEmbedderTest, DamagedCacheGivesAnErrorNotACrash) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  ScopedModelSource source(kNoServer);
  const fs::path dir = cache.path() / "vexlordb" / "models" / kModelDirName;
  // The prefix shows that the failure came from loading. The damaged files are still non-empty, so
  // cache_is_populated() accepts them and no download is tried.
  const std::string prefix = str_cat("invalid input: static-model load from ", dir.string(), ": ");
  const std::string safetensors(builtin_model_files()[0].content);

  struct Case {
    const char* what;
    const char* file;
    std::string content;
    const char* reason;
  };
  std::string huge_header = safetensors;
  // The file begins with its header length as eight little-endian bytes, so byte 5 counts in units
  // of 2^40, and 0x7f there adds 127 * 2^40.
  huge_header[5] = 0x7f;  // a header length of about 2^47 bytes
  std::string wrong_shape = safetensors;
  // The new number has as many digits as the old, so the header keeps its length and only the
  // shape changes: it claims 29529 where the data was written for 29528.
  wrong_shape.replace(wrong_shape.find("29528"), 5, "29529");
  const Case cases[] = {
      {"truncated matrix", "model.safetensors", safetensors.substr(0, safetensors.size() / 2),
       "outside"},
      {"huge header", "model.safetensors", huge_header, "larger than the limit"},
      {"shape not matching the data", "model.safetensors", wrong_shape, "do not match"},
      {"tokenizer not JSON", "tokenizer.json", "{\"model\":", "tokenizer definition: "},
      {"config not an object", "config.json", "[]", "config: not a JSON object"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    copy_builtin_files(dir);
    testing::write_file((dir / c.file).string(), c.content);
    const std::string error = fetch_error(kModel);
    // Only the prefix and a fragment of the reason are compared, which leaves the rest of the
    // loader's wording free to change.
    EXPECT_TRUE(error.starts_with(prefix)) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }

  // Files of another dimension than the model's are refused when loaded.
  fs::remove_all(dir);
  copy_builtin_files(dir);
  // Replaces the whole set made by source, including its pin, so the row's 256 applies again while
  // the files still have 64. The destructor of source later clears this set as well.
  set_model_download_overrides_for_testing({.release_base = kNoServer});
  EXPECT_EQ(fetch_error(kModel),
            prefix + "the model has 64 dimensions where potion-base-8M has 256");
}

// A local HTTPS server of one archive, run by the project's Python (the
// certificate is made at start); stops when this object goes away.
class LocalModelServer {
 public:
  // Starts the server and waits for one line of JSON on its standard output, which gives the
  // release base and the CA file. The second pipe, to its standard input, stays open for as long
  // as the server is wanted.
  LocalModelServer(const std::string& dir, const std::string& archive) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child closes its copy of in[1]; if it kept that write end, it would not see end of file
    // when the parent closes its own.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = str_cat(VEXLORDB_SOURCE_DIR, "/python/tests/model_server.py");
      ::execl(VEXLORDB_PYTHON, VEXLORDB_PYTHON, script.c_str(), dir.c_str(), archive.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Reading blocks until the server has printed its line. If the program cannot be started, the
    // child exits with 127, the pipe reaches end of file and the line stays empty.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the model server did not start");
    const nlohmann::json info = nlohmann::json::parse(line);
    base = info.at("base").get<std::string>();
    ca_file = info.at("ca_file").get<std::string>();
  }
  // Closing the pipe is the only stop signal the child gets, so it must come before waitpid(),
  // which then collects the finished child.
  ~LocalModelServer() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  std::string base;
  std::string ca_file;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Gives 0 when the path cannot be examined, which fails the comparison with 0700. The mask also
// keeps the set-id and sticky bits, so an extra one would be noticed.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DownloadedEmbedderTest, DownloadsVerifiesAndInstalls) {
  TempDir work;
  const std::string archive = testing::make_tar_gz(testing::builtin_model_entries());
  testing::write_file(work.file("model.tar.gz"), archive);
  LocalModelServer server(work.path().string(), work.file("model.tar.gz"));

  // A digest that does not match: nothing is written to the cache.
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  // Taken from the archive bytes in memory, the same bytes written to the file that the server is
  // given.
  const std::string digest = sha256_hex(archive);
  {
    ScopedModelSource source(server.base, server.ca_file, std::string(64, 'a'));
    EXPECT_EQ(fetch_error(kModel),
              str_cat("invalid input: model potion-base-8M: SHA-256 mismatch \u2014 expected ",
                      std::string(64, 'a'), ", got ", digest,
                      ". Refusing to load (corrupted download or upstream tampering). Try again "
                      "or fall back to set_embedder() with your own implementation."));
    // Even the parent directories are absent, since they are created only after the digest has
    // matched.
    EXPECT_TRUE(fs::is_empty(cache.path()));
  }
  // Without the server's certificate the peer is not trusted.
  {
    // The digest is the right one here, so the missing CA file is what makes this fetch fail.
    ScopedModelSource source(server.base, std::nullopt, digest);
    const std::string error = fetch_error(kModel);
    EXPECT_TRUE(error.starts_with(
        str_cat("invalid input: download ", server.base, "v0.1.0/potion-base-8M.tar.gz: ")))
        << error;
    EXPECT_TRUE(fs::is_empty(cache.path()));
  }

  ScopedModelSource source(server.base, server.ca_file, digest);
  // Capturing starts after the two refused fetches, so the single download message counted below
  // belongs to the successful one.
  ScopedLogCapture log;
  const std::shared_ptr<DownloadedEmbedder> model = DownloadedEmbedder::fetch(kModel);
  EXPECT_EQ(model->embed("downloaded"), BundledEmbedder().embed("downloaded"));

  const fs::path models = cache.path() / "vexlordb" / "models";
  EXPECT_EQ(testing::read_file((models / kModelDirName / "config.json").string()),
            std::string(builtin_model_files()[2].content));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename());
  // Comparing the full listing also catches a leftover ".tmp." or ".stale." directory beside the
  // model.
  EXPECT_EQ(names, std::vector<std::string>{kModelDirName});  // no temporary left
  // Only directories made by the installation are examined; the cache root itself came from
  // TempDir.
  for (const fs::path& p : {cache.path() / "vexlordb", models, models / kModelDirName}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  const auto started = log.with_message("downloading model artifact");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "vexlordb::embedder::download");
  // server.base must end in a slash for this to match, as the tag is appended directly.
  EXPECT_EQ(*started[0].field("url"), server.base + "v0.1.0/potion-base-8M.tar.gz");
  EXPECT_EQ(*started[0].field("sha256"), digest);
  const auto ready = log.with_message("model ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(*ready[0].field("cache_dir"), (models / kModelDirName).string());
}

}  // namespace
}  // namespace vexlordb
