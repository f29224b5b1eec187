/*
 * Builds small archives in memory, unpacks them into temporary directories and compares the whole
 * resulting tree, so an unexpected file fails a test just as a missing one does. Ordinary paths,
 * entries that must be skipped, a link already present in the target and damaged bytes each have
 * their own test.
 */
#include "embedder/tarball.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/test_util.h"
#include "embedder/archive_test_util.h"
#include "embedder/embedder_test_util.h"

namespace vexlordb {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure_containing;
using testing::make_tar_gz;
using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using Kind = TarEntry::Kind;

// Every path under `root`, relative to it, with a "/" after directories.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // is_directory() follows links, so the second test keeps a link to a directory from being
    // listed as a directory.
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

TEST(TarballTest, DropsTheTopLevelFolderAndKeepsTopLevelFiles) {
  TempDir dir;
  // "top" itself must not appear in the result. In "./top2/c" the "." counts as the top-level
  // folder, so top2 stays.
  extract_tarball_to(make_tar_gz({{"top", "", Kind::Dir},
                                  {"top/a.json", "A"},
                                  {"top/sub/b.bin", "B"},
                                  {"./top2/c", "C"},
                                  {"loose.txt", "L"}}),
                     dir.path().string());
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"a.json", "sub/", "sub/b.bin", "top2/", "top2/c", "loose.txt"}));
  EXPECT_EQ(read_file(dir.file("a.json")), "A");
  EXPECT_EQ(read_file(dir.file("sub/b.bin")), "B");
  EXPECT_EQ(read_file(dir.file("loose.txt")), "L");
}

// A hostile archive writes nothing but plain files inside the target, and
// never applies the archive's modes or owners.
TEST(TarballTest, WritesOnlyRegularFilesInsideTheTarget) {
  TempDir root;
  // The target lies one level below the temporary root, so a file that climbed out with ".." would
  // land in the root, where the test can see it.
  const fs::path target = root.path() / "target";
  fs::create_directory(target);
  extract_tarball_to(
      make_tar_gz({
          {"top/../../escaped", "x"},
          {"/abs/escaped", "x"},
          {"../escaped", "x"},
          {"top/link", "/etc/passwd", Kind::Symlink},
          {"top/dirlink", "..", Kind::Symlink},
          {"top/dirlink/escaped", "x"},  // a plain directory: the link was not made
          {"top/hard", "top/plain", Kind::Hardlink},
          {"top/fifo", "", Kind::Fifo},
          {"top/null", "", Kind::CharDevice},
          {"top/plain", "data", Kind::File, 04777, 4242},
      }),
      target.string());
  // Comparing the full set also proves that the links, the fifo and the device were not created
  // under any name.
  EXPECT_EQ(tree(target), (std::set<std::string>{"dirlink/", "dirlink/escaped", "plain"}));
  EXPECT_EQ(tree(root.path()).count("escaped"), 0u);
  struct stat st;
  ASSERT_EQ(::stat((target / "plain").c_str(), &st), 0);
  // The mask keeps the set-user-ID bit in view: mode 04777 in the archive must end up as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(TarballTest, NeverWritesThroughALinkInTheTarget) {
  TempDir root;
  const fs::path target = root.path() / "target";
  fs::create_directory(target);
  testing::write_file(root.file("outside"), "keep");
  fs::create_symlink(root.path() / "outside", target / "model.json");
  // The expected text stops before the reason, which comes from the operating system.
  expect_failure_containing(
      "link in the target",
      [&] { extract_tarball_to(make_tar_gz({{"top/model.json", "evil"}}), target.string()); },
      "tar unpack " + (target / "model.json").string() + ": ");
  // Opening must fail before anything is truncated, so the linked file keeps its contents.
  EXPECT_EQ(read_file(root.file("outside")), "keep");
}

TEST(TarballTest, ReportsDamagedInput) {
  TempDir dir;
  const std::string good = make_tar_gz({{"top/a", std::string(100000, 'a')}});
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Damage may surface while opening, in a header or in the data, so the last two cases require
  // only the prefix that those messages share.
  const Case cases[] = {
      {"not gzip", "plain bytes that are no archive", "tar open: "},
      {"gzip of no tar", std::string(good.data(), 20) + std::string(200, '\x01'), "tar "},
      {"truncated", good.substr(0, good.size() / 2), "tar "},
  };
  // The cases share one directory. Files left behind by a failed case do no harm, because only the
  // error is checked.
  for (const Case& c : cases) {
    expect_failure_containing(c.what, [&] { extract_tarball_to(c.bytes, dir.path().string()); },
                              c.message);
  }
}

}  // namespace
}  // namespace vexlordb
