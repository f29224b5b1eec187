/*
 * Checks the built-in embedder from outside: what its lazy slot holds after embed, embed_batch or
 * background preparation, which files and directories that leaves on disk, and which text a
 * failure carries. Each test gets its own temporary directory through TMPDIR, so the paths must be
 * asked for after TMPDIR is set. The loaded model is shared by the whole process, but each new
 * embedder has its own slot and goes through the disk step again, which lets one process exercise
 * that step repeatedly. The last tests go through an engine, to see that opening starts the
 * preparation and that an index made with another model is refused.
 */
#include "embedder/bundled_embedder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "embedder/builtin_model.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Points TMPDIR at a fresh directory for the test's duration.
class BundledEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tmpdir(tmp_.path().string()); }
  // TMPDIR is read anew at each slot fill and each builtin_model_dir() call, so a change takes
  // effect at once. The final 1 makes setenv overwrite the value already there.
  static void set_tmpdir(const std::string& dir) { setenv("TMPDIR", dir.c_str(), 1); }

  // Built from tmp_ rather than from TMPDIR, so it stays the same when a test points TMPDIR
  // elsewhere. For user id 1000 it is "<tmp>/vexlordb-1000".
  std::string user_dir() const { return tmp_.file("vexlordb-" + std::to_string(geteuid())); }

  // The failure text of `call`, which must throw EmbedderError.
  template <typename F>
  static std::string failure_of(F call) {
    // An exception of another type is not caught here and fails the test by itself. If nothing is
    // thrown, the failure is recorded and the empty text lets the caller go on to its own
    // comparison.
    try {
      call();
    } catch (const EmbedderError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no EmbedderError";
    return {};
  }

  // Restores the caller's TMPDIR when the test ends.
  testing::ScopedEnv restore_tmpdir_{"TMPDIR", std::getenv("TMPDIR")};
  TempDir tmp_;
};

TEST_F(BundledEmbedderTest, AnswersIdentityWithoutLoading) {
  BundledEmbedder embedder;
  EXPECT_EQ(embedder.dim(), 64u);
  EXPECT_EQ(embedder.name(), "vexlordb-static-64-v2");
  const std::optional<std::string> fp = embedder.fingerprint();
  ASSERT_TRUE(fp.has_value());
  // 71 is the 7 characters of "blake3:" plus 64 hex digits. The digit search below starts at 7
  // because the prefix has letters, such as 'l' and 'k', that are not hex digits.
  EXPECT_EQ(fp->size(), 71u);
  EXPECT_TRUE(fp->starts_with("blake3:"));
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_FALSE(embedder.slot_filled());
  EXPECT_FALSE(fs::exists(user_dir())) << "nothing is written before the first embed";
}

TEST_F(BundledEmbedderTest, BuiltInBytesAreTheCommittedFilesAndTheFingerprintHashesThem) {
  const std::string data_dir = std::string(VEXLORDB_SOURCE_DIR) + "/core/data/builtin_model/";
  // In the order of builtin_model_files(), which is also the order of hashing; a reordered list
  // would fail here as well as in the fingerprint.
  const size_t sizes[] = {7559256, 683662, 218, 278};
  for (size_t i = 0; i < 4; ++i) {
    const BuiltinModelFile& f = builtin_model_files()[i];
    EXPECT_EQ(f.content.size(), sizes[i]) << f.name;
    EXPECT_TRUE(f.content == read_file(data_dir + std::string(f.name))) << f.name;
  }
  // Computed in another process by the reference BLAKE3, so the value is
  // the same in every process and follows the documented layout.
  const std::string script = R"(
import blake3, struct
d = ")" + data_dir + R"("
h = blake3.blake3(b"vexlordb-embedder-fp1" + b"vexlordb-static-64-v2")
for name in ["model.safetensors", "tokenizer.json", "config.json", "modules.json"]:
    data = open(d + name, "rb").read()
    h.update(struct.pack("<Q", len(data)) + data)
print("blake3:" + h.hexdigest(), end="")
)";
  // The script prints without a newline, so the texts can be compared whole. Its "<Q" packs the
  // size as 8 little-endian bytes: 278 is 0x0116 and becomes 16 01 followed by six zero bytes.
  EXPECT_EQ(testing::run_python(script), bundled_embedder_fingerprint());
}

TEST_F(BundledEmbedderTest, FirstEmbedWritesPrivateDirectoryAndFilesOnce) {
  BundledEmbedder first;
  ASSERT_EQ(first.embed("hello").size(), 64u);
  EXPECT_TRUE(first.slot_filled());

  const std::string dir = builtin_model_dir();
  EXPECT_EQ(dir, user_dir() + "/vexlordb-static-64-v2-" + std::to_string(getpid()));
  for (const std::string& d : {user_dir(), dir}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0700 and nothing
    // more.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(st.st_uid, geteuid()) << d;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, hence the sort. It does list names that start with a
  // dot, so a leftover ".tmp" file would show up in the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "model.safetensors", "modules.json",
                                             "tokenizer.json"}))
      << "no temporary file is left behind";
  for (const BuiltinModelFile& f : builtin_model_files()) {
    EXPECT_TRUE(read_file(dir + "/" + std::string(f.name)) == f.content) << f.name;
  }

  // A second embedder of the same process finds the files and writes nothing.
  struct stat before;
  ASSERT_EQ(stat((dir + "/model.safetensors").c_str(), &before), 0);
  BundledEmbedder second;
  EXPECT_EQ(second.embed("hello"), first.embed("hello"));
  struct stat after;
  ASSERT_EQ(stat((dir + "/model.safetensors").c_str(), &after), 0);
  // A rewrite goes to a new file that is renamed over the old one, which would give the path
  // another inode. The same inode therefore shows the file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(BundledEmbedderTest, DirectoriesOfEndedProcessesAreRemovedOthersKept) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Reaping the child matters: until then it is a zombie, kill(pid, 0) still succeeds for it, and
  // its directory would be kept.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);

  const std::string prefix = user_dir() + "/vexlordb-static-64-v2-";
  const std::string ended = prefix + std::to_string(child);
  // One case for each reason to keep a directory: the process still runs, the suffix is not a
  // decimal number, and the name lacks the model's prefix even though its process has ended.
  const std::vector<std::string> kept = {prefix + std::to_string(getppid()), prefix + "12ab",
                                         user_dir() + "/other-" + std::to_string(child)};
  for (const std::string& d : kept) fs::create_directories(d);
  fs::create_directories(ended);
  write_file(ended + "/model.safetensors", "old");
  fs::permissions(user_dir(), fs::perms::owner_all, fs::perm_options::replace);

  ASSERT_EQ(BundledEmbedder().embed("x").size(), 64u);
  EXPECT_FALSE(fs::exists(ended));
  for (const std::string& d : kept) EXPECT_TRUE(fs::exists(d)) << d;
  EXPECT_TRUE(fs::exists(builtin_model_dir() + "/model.safetensors"));
}

TEST_F(BundledEmbedderTest, VectorsComeFromTheBuiltInBytesWhateverIsOnDisk) {
  const std::string dir = builtin_model_dir();
  fs::create_directories(dir);
  fs::permissions(user_dir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // Right size, other content: kept on disk, never loaded.
  const std::string zeros(builtin_model_files()[0].content.size(), '\0');
  // The check before writing compares only file type and size, so these zeros pass for the real
  // file and stay.
  write_file(dir + "/model.safetensors", zeros);
  // Wrong size: replaced.
  write_file(dir + "/tokenizer.json", "{}");
  // A symbolic link: replaced by a file, its target left alone.
  write_file(tmp_.file("victim"), "precious");
  // The check uses lstat, which sees the link and not its target. The rename then replaces the
  // link itself, so nothing is written through it.
  fs::create_symlink(tmp_.file("victim"), dir + "/config.json");

  BundledEmbedder embedder;
  const std::vector<float> v = embedder.embed("hello world");
  EXPECT_TRUE(read_file(dir + "/model.safetensors") == zeros);
  EXPECT_TRUE(read_file(dir + "/tokenizer.json") == builtin_model_files()[1].content);
  EXPECT_FALSE(fs::is_symlink(dir + "/config.json"));
  EXPECT_TRUE(read_file(dir + "/config.json") == builtin_model_files()[2].content);
  EXPECT_EQ(read_file(tmp_.file("victim")), "precious");

  // Loads a separate copy from the built-in bytes, so the expected vector does not come from the
  // embedder under test.
  EXPECT_EQ(v, load_builtin_model()->encode("hello world"));
  // Rules out an all-zero result, which the equality above would accept if both sides had it.
  EXPECT_NE(v, std::vector<float>(64, 0.0f));
}

TEST_F(BundledEmbedderTest, RefusesDirectoriesItDoesNotOwnOrThatAreLinks) {
  const std::string dir = builtin_model_dir();
  // The per-process directory is a symbolic link to a directory.
  fs::create_directories(user_dir());
  fs::create_directories(tmp_.file("elsewhere"));
  fs::create_directory_symlink(tmp_.file("elsewhere"), dir);
  // The directory appears twice: first in the prefix added by materialize_builtin_model(), then in
  // the reason from ensure_private_dir().
  EXPECT_EQ(failure_of([] { BundledEmbedder().embed("x"); }),
            "create temp dir " + dir + ": " + dir + " is not a directory");
  EXPECT_TRUE(fs::is_empty(tmp_.file("elsewhere")));
  fs::remove(dir);

  // The per-user directory belongs to someone else (needs root to arrange).
  if (chown(user_dir().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown";
  // Changing the owner to oneself can succeed, and the directory would then not be foreign at all.
  if (geteuid() == 65534) GTEST_SKIP() << "running as the other user";
  // The prefix names the per-process directory even though the per-user one, checked first, is
  // what was refused.
  EXPECT_EQ(failure_of([] { BundledEmbedder().embed("x"); }),
            "create temp dir " + dir + ": " + user_dir() + " belongs to another user");
}

TEST_F(BundledEmbedderTest, AFileThatCannotBeCreatedFailsWithItsPath) {
  const std::string dir = builtin_model_dir();
  fs::create_directories(dir + "/model.safetensors");  // a directory in the way
  fs::permissions(user_dir(), fs::perms::owner_all, fs::perm_options::replace);
  // A directory is not a regular file, so the content is written to a temporary file and only the
  // rename fails. That error also starts with "create", and it stops the loop before the other
  // three files, so the obstacle is the only entry left.
  const std::string text = failure_of([] { BundledEmbedder().embed("x"); });
  EXPECT_TRUE(text.starts_with("create " + dir + "/model.safetensors: ")) << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "the temporary file is removed";
}

TEST_F(BundledEmbedderTest, UnusableTempDirFailsEveryCallWithTheSameText) {
  write_file(tmp_.file("plain-file"), "");
  // No directory can be created below a plain file, not even by root, so this fails whoever runs
  // the test.
  set_tmpdir(tmp_.file("plain-file") + "/tmp");

  BundledEmbedder embedder;
  const std::string first = failure_of([&] { embedder.embed("x"); });
  // builtin_model_dir() has to be called while TMPDIR still has the bad value, or it would name
  // another path than the failure does.
  EXPECT_TRUE(first.starts_with("create temp dir " + builtin_model_dir() + ": ")) << first;
  EXPECT_TRUE(embedder.slot_filled());

  set_tmpdir(tmp_.path().string());  // usable again: the failure is kept anyway
  EXPECT_EQ(failure_of([&] { embedder.embed("x"); }), first);
  // Even an empty batch throws, because model() is called before any text is looked at.
  EXPECT_EQ(failure_of([&] { embedder.embed_batch(std::vector<std::string>{}); }), first);
  EXPECT_EQ(embedder.dim(), 64u);
  EXPECT_EQ(BundledEmbedder().embed("x").size(), 64u) << "a new embedder tries again";
}

TEST_F(BundledEmbedderTest, EmptyBatchFillsTheSlot) {
  BundledEmbedder embedder;
  EXPECT_TRUE(embedder.embed_batch(std::vector<std::string>{}).empty());
  EXPECT_TRUE(embedder.slot_filled());
  EXPECT_TRUE(fs::exists(builtin_model_dir() + "/model.safetensors"));
}

TEST_F(BundledEmbedderTest, BatchEqualsSingleEmbedsInOrder) {
  const std::vector<std::string> words = {"memory", "agent",  "Berlin", "café", "東京",
                                          "ran",    "quickly", "",       "[UNK]", "tools"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < 2500; ++i) {
    std::string t;
    // Text i has i % 13 words, so every thirteenth is only its number. For i = 5 the indices are
    // 5, 8, 1, 4, 7: "ran", "[UNK]", "agent", "東京" and the empty word, which adds just a space.
    // The number at the end keeps the texts distinct.
    for (size_t k = 0; k < i % 13; ++k) t += words[(i * 7 + k * 3) % words.size()] + " ";
    texts.push_back(t + std::to_string(i));
  }
  BundledEmbedder embedder;
  const auto batch = embedder.embed_batch(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(batch[i], embedder.embed(texts[i])) << "text " << i;
  }
}

TEST_F(BundledEmbedderTest, ConcurrentFirstUseLoadsOnceAndAgrees) {
  BundledEmbedder shared;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::vector<float>> results(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Half share one embedder; half race with their own, over one directory.
      results[i] = i % 2 ? shared.embed("the same words") : BundledEmbedder().embed("the same words");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  for (const BuiltinModelFile& f : builtin_model_files()) {
    EXPECT_TRUE(read_file(builtin_model_dir() + "/" + std::string(f.name)) == f.content) << f.name;
  }
}

// Prepared in the background, the slot fills without an embed, with what
// the first embed would have filled it: the model, or the failure text.
TEST_F(BundledEmbedderTest, PreparedInTheBackgroundFillsTheSlotAsTheFirstEmbedWould) {
  BundledEmbedder prepared;
  prepared.prepare_in_background();
  ASSERT_TRUE(testing::eventually([&] { return prepared.slot_filled(); }));
  EXPECT_TRUE(fs::exists(builtin_model_dir() + "/model.safetensors"));
  EXPECT_EQ(prepared.embed("hello world"), load_builtin_model()->encode("hello world"));

  write_file(tmp_.file("plain-file"), "");
  set_tmpdir(tmp_.file("plain-file") + "/tmp");
  BundledEmbedder failing;
  failing.prepare_in_background();
  ASSERT_TRUE(testing::eventually([&] { return failing.slot_filled(); }));
  // Changed only once the slot is filled: the background thread reads TMPDIR while filling, and
  // setenv must not run alongside getenv.
  set_tmpdir(tmp_.path().string());
  const std::string text = failure_of([&] { failing.embed("x"); });
  EXPECT_TRUE(text.starts_with("create temp dir ")) << text;
}

// An engine of the built-in dimension has its model prepared as it opens:
// the slot fills with no text embedded.
TEST_F(BundledEmbedderTest, AnOpenPreparesTheModel) {
  auto db = VexlorDB::open(":memory:", 64);
  auto* embedder = dynamic_cast<BundledEmbedder*>(db->search_state()->embedder.get());
  ASSERT_NE(embedder, nullptr);
  EXPECT_TRUE(testing::eventually([&] { return embedder->slot_filled(); }));
}

// The identity that databases indexed with the first built-in model
// (vexlordb-static-64-v1) recorded. Its vectors are not comparable with this
// model's, so such a database must refuse this model until it is re-embedded.
constexpr char kFirstModelName[] = "vexlordb-static-64-v1";
// Written out because bundled_embedder_fingerprint() hashes only the files built in now and cannot
// produce this value.
constexpr char kFirstModelFingerprint[] =
    "blake3:4adfe95a3ec60b96d000c4de3f7d4449b0eb2cf859fb9bc6bcd3cb5ef21e5a8d";

TEST_F(BundledEmbedderTest, IndexBuiltWithTheFirstModelRefusesThisOne) {
  ASSERT_NE(bundled_embedder_fingerprint(), kFirstModelFingerprint);
  auto db = VexlorDB::open(":memory:", 64);
  // The dimension is 64, as for the built-in model, so the refusal below must come from the
  // identity and not from the size.
  db->set_embedder(std::make_shared<testing::FakeEmbedder>(64, kFirstModelFingerprint, kFirstModelName));
  {
    // The block gives the writer back before set_embedder is called again.
    ConnectionGuard c = db->writer();
    c->exec(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
        "last_access, embedding) VALUES ('r1', 'episodic', 't', 0, 0, 0.5, 1, 0, x'00000000')");
  }
  try {
    db->set_embedder(std::make_shared<BundledEmbedder>());
    ADD_FAILURE() << "the built-in model was accepted";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::EmbedderChange) << e.what();
    const std::string text = e.what();
    // The message must name both the recorded fingerprint and the refused one.
    EXPECT_NE(text.find(kFirstModelFingerprint), std::string::npos) << text;
    EXPECT_NE(text.find(bundled_embedder_fingerprint()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vexlordb
