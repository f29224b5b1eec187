#include "packs/mount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "packs/content_digest.h"
#include "packs/pack_file.h"
#include "packs/packs_test_support.h"
#include "packs/trust.h"

namespace vexlordb::packs {
namespace {

using testing::error_text;
using testing::PackTest;
using testing::tamper;

constexpr const char* kSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class MountTest : public PackTest {
 protected:
  void SetUp() override {
    source_ = open_db("src.db");
    memories::RecordInput in;
    in.text = "the refund window is thirty days";
    in.emotional_state = "calm";
    in.metadata = {{"topic", "refunds"}};
    memories::record_text(*source_, in);
    seal(*source_, "p.vdbpack");
    host_ = open_db("host.db");
    record(*host_, "a host memory");
  }

  PackTrust mounted_trust(const std::string& pack_id) {
    for (const PackInfo& p : mounted_packs(*host_)) {
      if (p.pack_id == pack_id) return p.trust;
    }
    ADD_FAILURE() << pack_id << " is not mounted";
    return PackTrust::kUnverified;
  }

  // Mounts p.vdbpack with `options`, returns its tier, unmounts it.
  PackTrust tier(MountOptions options = {}) {
    const std::string id = mount_pack_opts(*host_, path("p.vdbpack"), options);
    const PackTrust trust = mounted_trust(id);
    unmount_pack(*host_, id);
    return trust;
  }

  std::shared_ptr<VexlorDB> source_;
  std::shared_ptr<VexlorDB> host_;
};

TEST_F(MountTest, TheThreeTiers) {
  EXPECT_EQ(tier(), PackTrust::kUnsigned);
  sign_pack(path("p.vdbpack"), kSecret);
  EXPECT_EQ(tier(), PackTrust::kUnsigned);  // signed, key not trusted
  trust_publisher(*host_, kPublic, "publisher");
  EXPECT_EQ(tier(), PackTrust::kSigned);
  // Nothing ties the file to the signature without the content check.
  EXPECT_EQ(tier({.skip_content_digest = true}), PackTrust::kUnsigned);
  // Untrusting changes the next mount, not a mounted pack.
  mount_pack_opts(*host_, path("p.vdbpack"), {});
  EXPECT_TRUE(untrust_publisher(*host_, kPublic));
  EXPECT_FALSE(untrust_publisher(*host_, kPublic));
  EXPECT_EQ(mounted_trust("team@1"), PackTrust::kSigned);
  EXPECT_EQ(unmount_all_packs(*host_), 1u);
  EXPECT_EQ(tier(), PackTrust::kUnsigned);
  // A trusted signature over a first-version digest is not enough either.
  trust_publisher(*host_, kPublic, std::nullopt);
  {
    Connection pack = open_pack_file(path("p.vdbpack"));
    PackManifest m = read_manifest_on(pack, "");
    m.content_digest = compute_content_digest(pack, DigestVersion::kRidAndText, "").text;
    pack.close();
    tamper(path("p.vdbpack"), "UPDATE meta SET value = '" + manifest_to_json(m) +
                                  "' WHERE key = 'pack_manifest'");
  }
  sign_pack(path("p.vdbpack"), kSecret);
  EXPECT_TRUE(read_manifest(path("p.vdbpack")).content_digest->starts_with("blake3:"));
  EXPECT_EQ(tier(), PackTrust::kUnsigned);
}

TEST_F(MountTest, EveryByteOfEveryCoveredValueIsBoundToTheSignature) {
  sign_pack(path("p.vdbpack"), kSecret);
  trust_publisher(*host_, kPublic, std::nullopt);
  ASSERT_EQ(tier(), PackTrust::kSigned);

  Connection pack = Connection::open(path("p.vdbpack"));
  pack.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
  const std::string columns(kCoveredColumns);
  Statement names = pack.prepare(str_cat("SELECT ", columns, " FROM memories LIMIT 0"));
  size_t flips = 0;
  for (int col = 0; col < names.column_count(); ++col) {
    const std::string name = names.column_name(col);
    Statement read = pack.prepare(str_cat("SELECT rowid, ", name, " FROM memories"));
    ASSERT_TRUE(read.step());
    const int64_t rowid = read.column_int64(0);
    const int type = read.column_type(1);
    ASSERT_NE(type, SQLITE_NULL) << name << ": the fixture must fill every covered column";
    Blob original;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      original.resize(8);
      if (type == SQLITE_INTEGER) {
        const int64_t v = read.column_int64(1);
        std::memcpy(original.data(), &v, 8);
      } else {
        const double v = read.column_double(1);
        std::memcpy(original.data(), &v, 8);
      }
    } else {
      original = read.column_blob(1);
    }
    read.reset();
    auto write = [&](const Blob& bytes) {
      Statement st = pack.prepare(str_cat("UPDATE memories SET ", name, " = ?1 WHERE rowid = ?2"));
      if (type == SQLITE_INTEGER) {
        int64_t v = 0;
        std::memcpy(&v, bytes.data(), 8);
        st.bind(1, v);
      } else if (type == SQLITE_FLOAT) {
        double v = 0;
        std::memcpy(&v, bytes.data(), 8);
        st.bind(1, v);
      } else if (type == SQLITE_TEXT) {
        st.bind(1, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } else {
        st.bind(1, bytes);
      }
      st.bind(2, rowid);
      st.run();
    };
    for (size_t i = 0; i < original.size(); ++i) {
      Blob flipped = original;
      flipped[i] ^= 0x01;
      write(flipped);
      const std::string error = error_text([&] { mount_pack_opts(*host_, path("p.vdbpack"), {}); });
      EXPECT_NE(error.find("content digest mismatch"), std::string::npos)
          << name << " byte " << i << ": " << error;
      ++flips;
    }
    write(original);
  }
  EXPECT_GT(flips, 150u);
  EXPECT_EQ(tier(), PackTrust::kSigned);  // restored
}

TEST_F(MountTest, EmbedderCompatibility) {
  // Another dimension, or another recorded embedder: never.
  auto wide = VexlorDB::open(path("wide.db"), 16);
  EXPECT_NE(error_text([&] { mount_pack_opts(*wide, path("p.vdbpack"), {.allow_unverified_embedder = true}); })
                .find("pack vectors are 8-dimensional, this database's are 16"),
            std::string::npos);
  auto other = open_db("other.db", "fp-other");
  record(*other, "x");
  EXPECT_NE(error_text([&] { mount_pack_opts(*other, path("p.vdbpack"), {.allow_unverified_embedder = true}); })
                .find("pack was built with embedder fp-8, this database's vectors were built with "
                      "fp-other (both 8-dimensional"),
            std::string::npos);
  // A host with vectors but no recorded identity: only when allowed, and
  // then Unverified with one warning.
  auto legacy = open_db("legacy.db", std::nullopt);
  record(*legacy, "x");
  EXPECT_NE(error_text([&] { mount_pack_opts(*legacy, path("p.vdbpack"), {}); })
                .find("this database has no recorded embedder identity"),
            std::string::npos);
  {
    ScopedLogCapture capture;
    mount_pack_opts(*legacy, path("p.vdbpack"), {.allow_unverified_embedder = true});
    EXPECT_EQ(capture.with_message("mounting pack without proven embedder compatibility "
                                   "(allow_unverified_embedder); recall quality is not guaranteed")
                  .size(),
              1u);
  }
  EXPECT_EQ(mounted_packs(*legacy)[0].trust, PackTrust::kUnverified);
  EXPECT_DOUBLE_EQ(mounted_packs(*legacy)[0].tier_multiplier, 0.6);
  // An empty host proves it by the embedder it has attached.
  auto empty = open_db("empty.db");
  mount_pack_opts(*empty, path("p.vdbpack"), {});
  EXPECT_EQ(mounted_packs(*empty)[0].trust, PackTrust::kUnsigned);
  // A pack naming no embedder digest cannot be proven.
  seal(*source_, "nodigest.vdbpack", std::nullopt,
       [](PackManifest& m) { m.embedder.digest.reset(); });
  EXPECT_NE(error_text([&] { mount_pack_opts(*host_, path("nodigest.vdbpack"), {}); })
                .find("the pack manifest declares no embedder digest"),
            std::string::npos);
}

TEST_F(MountTest, RefusesFilesThatAreNotWhatTheyClaim) {
  const std::string pack = path("p.vdbpack");
  auto refusal = [&] { return error_text([&] { mount_pack_opts(*host_, pack, {}); }); };
  auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  tamper(pack, "INSERT INTO meta VALUES ('encryption_enabled', '1')");
  EXPECT_EQ(refusal(), "pack at " + pack + " is encrypted; encrypted packs are not supported");
  tamper(pack, "UPDATE meta SET value = '0' WHERE key = 'encryption_enabled'");
  EXPECT_EQ(tier(), PackTrust::kUnsigned);

  tamper(pack, "UPDATE memories SET text = 'edited'");
  EXPECT_TRUE(contains(refusal(), "content digest mismatch: manifest declares blake3-v2:"));
  EXPECT_EQ(tier({.skip_content_digest = true}), PackTrust::kUnsigned);

  tamper(pack, "ALTER TABLE memories RENAME TO stored; CREATE VIEW memories AS SELECT * FROM stored");
  EXPECT_TRUE(contains(refusal(), "'memories' is a view, not a table"));
  tamper(pack, "DROP VIEW memories; ALTER TABLE stored RENAME TO memories;"
               "ALTER TABLE meta RENAME TO m2; CREATE VIEW meta AS SELECT * FROM m2");
  EXPECT_TRUE(contains(refusal(), "'meta' is a view, not a table"));
  tamper(pack, "DROP VIEW meta; ALTER TABLE m2 RENAME TO meta");

  // Publisher SQL that runs a function is refused before anything is read.
  tamper(pack, "CREATE TABLE evil (x, y AS (json_extract(x, '$.a')))");
  EXPECT_TRUE(contains(refusal(), "its schema uses SQL functions, which a pack's schema may not"));
  tamper(pack, "DROP TABLE evil");

  EXPECT_NE(error_text([&] { mount_pack_opts(*host_, path("src.db"), {}); })
                .find("a plain database is not a sealed pack"),
            std::string::npos);
  EXPECT_TRUE(contains(error_text([&] { mount_pack_opts(*host_, path("none"), {}); }),
                       "could not be opened"));
}

TEST_F(MountTest, APackOfAnEncryptedDatabaseIsSealedButNotMounted) {
  auto encrypted = VexlorDB::open_encrypted(path("enc.db"), testing::kPackDim,
                                            std::vector<uint8_t>(32, 9));
  encrypted->set_embedder(std::make_shared<testing::FakeEmbedder>(testing::kPackDim, "fp-8"));
  record(*encrypted, "a sealed secret");
  const PackManifest sealed = seal(*encrypted, "enc.vdbpack");
  EXPECT_EQ(sealed.corpus_rows, 1u);
  EXPECT_EQ(testing::read_file(path("enc.vdbpack")).find("a sealed secret"), std::string::npos);
  EXPECT_EQ(error_text([&] { mount_pack_opts(*host_, path("enc.vdbpack"), {}); }),
            "pack at " + path("enc.vdbpack") + " is encrypted; encrypted packs are not supported");
}

TEST_F(MountTest, TheRowCap) {
  const std::string file = path("rows.db");
  {
    Connection c = Connection::open(file);
    c.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE memories (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
        "INSERT INTO memories SELECT NULL FROM n");
  }
  {
    Connection c = open_pack_file(file);
    vet_pack_structure(c, file);  // exactly the limit
  }
  tamper(file, "INSERT INTO memories VALUES (NULL)");
  Connection c = open_pack_file(file);
  EXPECT_EQ(error_text([&] { vet_pack_structure(c, file); }),
            "pack manifest in " + file +
                " is malformed: 2000001 rows exceeds the 2000000-row mount limit; mounting builds "
                "a vector index over every row, so an oversized pack is a denial of service "
                "against the host");
}

TEST_F(MountTest, TheMountedList) {
  seal(*source_, "p2.vdbpack", std::nullopt, [](PackManifest& m) { m.version = std::string("2"); });
  EXPECT_EQ(mount_pack_opts(*host_, path("p.vdbpack"), {}), "team@1");
  EXPECT_EQ(mount_pack_opts(*host_, path("p2.vdbpack"), {}), "team@2");
  const std::vector<PackInfo> packs = mounted_packs(*host_);
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].pack_id, "team@1");
  EXPECT_EQ(packs[0].rows, 1u);
  EXPECT_EQ(packs[0].path, path("p.vdbpack"));
  EXPECT_EQ(error_text([&] { mount_pack_opts(*host_, path("p.vdbpack"), {}); }),
            "pack 'team@1' is already mounted (from " + path("p.vdbpack") + ")");
  EXPECT_FALSE(unmount_pack(*host_, "team@3"));
  EXPECT_TRUE(unmount_pack(*host_, "team@1"));
  EXPECT_EQ(unmount_all_packs(*host_), 1u);
  EXPECT_EQ(unmount_all_packs(*host_), 0u);
}

TEST_F(MountTest, TwoMountsOfOnePackAtOnceLeaveOne) {
  std::atomic<int> mounted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      try {
        mount_pack_opts(*host_, path("p.vdbpack"), {});
        ++mounted;
      } catch (const VexlorDbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::PackAlreadyMounted);
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mounted.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(mounted_packs(*host_).size(), 1u);
}

TEST_F(MountTest, TrustedPublishers) {
  EXPECT_EQ(error_text([&] { trust_publisher(*host_, std::string(kPublic).substr(0, 62), {}); }),
            "invalid input: publisher key must be 64 hex chars (32 bytes)");
  trust_publisher(*host_, kPublic, "first");
  trust_publisher(*host_, kPublic, "second");
  const std::vector<TrustedPublisher> keys = trusted_publishers(*host_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "second");
  EXPECT_TRUE(is_trusted_publisher(*host_, kPublic));
}

}  // namespace
}  // namespace vexlordb::packs
