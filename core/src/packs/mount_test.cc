/*
 * Mounts sealed pack files beside a host database and checks the trust tier reached or the text of
 * the refusal. The tests change a pack through raw SQL, flipped bytes or a rewritten manifest,
 * then mount it again, since a mount reads the file afresh. One fixture starts from an unsigned
 * pack with a single memory, the other from a signed pack with rows in its seven tables and a host
 * that trusts the key. Their helpers unmount right after mounting, because a second mount of the
 * same id is refused. The remaining tests cover embedder compatibility, the row limit, the mounted
 * list and the trusted keys.
 */
#include "packs/mount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/strings.h"
#include "packs/content_digest.h"
#include "packs/pack_file.h"
#include "packs/packs_test_support.h"
#include "packs/trust.h"

namespace vexlordb::packs {
namespace {

using testing::error_text;
using testing::kPublisherPublic;
using testing::kPublisherSecret;
using testing::PackTest;
using testing::rewrite_manifest;
using testing::tamper;

// An unsigned pack, p.vdbpack, with one memory, and a host that already holds a memory. Recording
// that memory gives the host an embedder identity, so compatibility is proven by the recorded
// digest and the starting tier is Unsigned.
class MountTest : public PackTest {
 protected:
  void SetUp() override {
    source_ = open_db("src.db");
    memories::RecordInput in;
    in.text = "the refund window is thirty days";
    // The byte-flipping test needs a value in each covered column, and this one may be NULL in a
    // memory.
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
    // Adds a failure without leaving the function, which has to return a value; the tier returned
    // after it is only filler.
    ADD_FAILURE() << pack_id << " is not mounted";
    return PackTrust::kUnverified;
  }

  // Mounts p.vdbpack with `options`, returns its tier, unmounts it.
  PackTrust tier(MountOptions options = {}) {
    // Mounting anew rereads the file and the trusted keys, so a call sees what changed since the
    // last one. Without the unmount below, the next call would be refused as already mounted. A
    // refused mount throws out of here and fails the test.
    const std::string id = mount_pack_opts(*host_, path("p.vdbpack"), options);
    const PackTrust trust = mounted_trust(id);
    unmount_pack(*host_, id);
    return trust;
  }

  std::shared_ptr<VexlorDB> source_;
  std::shared_ptr<VexlorDB> host_;
};

// Climbs the tiers one condition at a time: no signature, a signature by an unknown key, then the
// same signature once the key is trusted.
TEST_F(MountTest, TheThreeTiers) {
  EXPECT_EQ(tier(), PackTrust::kUnsigned);
  sign_pack(path("p.vdbpack"), kPublisherSecret);
  EXPECT_EQ(tier(), PackTrust::kUnsigned);  // signed, key not trusted
  trust_publisher(*host_, kPublisherPublic, "publisher");
  EXPECT_EQ(tier(), PackTrust::kSigned);
  // Nothing ties the file to the signature without the content check.
  EXPECT_EQ(tier({.skip_content_digest = true}), PackTrust::kUnsigned);
  // Untrusting changes the next mount, not a mounted pack.
  mount_pack_opts(*host_, path("p.vdbpack"), {});
  EXPECT_TRUE(untrust_publisher(*host_, kPublisherPublic));
  EXPECT_FALSE(untrust_publisher(*host_, kPublisherPublic));
  // The tier was settled when the pack was mounted and is stored with it, so removing the key
  // leaves it Signed until it is mounted again.
  EXPECT_EQ(mounted_trust("team@1"), PackTrust::kSigned);
  EXPECT_EQ(unmount_all_packs(*host_), 1u);
  EXPECT_EQ(tier(), PackTrust::kUnsigned);
  // A trusted signature over a digest of an earlier version is not enough
  // either: the first covers the memories' texts alone, the second their
  // rows alone.
  trust_publisher(*host_, kPublisherPublic, std::nullopt);
  const struct {
    DigestVersion version;
    const char* form;
  } earlier[] = {{DigestVersion::kRidAndText, "blake3:"}, {DigestVersion::kAllColumns, "blake3-v2:"}};
  for (const auto& e : earlier) {
    // The digest is part of the signing payload, so it has to be replaced before signing; the
    // other order would leave a signature that does not verify. The recomputed digest matches the
    // file, so the mount accepts the pack and lowers the tier purely because of the digest's
    // version.
    rewrite_manifest(path("p.vdbpack"), [&](PackManifest& m, Connection& c) {
      m.content_digest = compute_content_digest(c, e.version, "").text;
    });
    sign_pack(path("p.vdbpack"), kPublisherSecret);
    // Makes sure signing kept the older digest form, without which the next check would test the
    // wrong version.
    EXPECT_TRUE(read_manifest(path("p.vdbpack")).content_digest->starts_with(e.form));
    EXPECT_EQ(tier(), PackTrust::kUnsigned) << e.form;
  }
}

TEST_F(MountTest, EveryByteOfEveryCoveredValueIsBoundToTheSignature) {
  sign_pack(path("p.vdbpack"), kPublisherSecret);
  trust_publisher(*host_, kPublisherPublic, std::nullopt);
  ASSERT_EQ(tier(), PackTrust::kSigned);

  Connection pack = Connection::open(path("p.vdbpack"));
  // The file is written once or more per flipped byte and need not survive a crash, so waiting for
  // the disk and keeping a journal file would only cost time.
  pack.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
  const std::string columns(kCoveredColumns);
  // No row is read; the statement serves to split the covered column list into its names.
  Statement names = pack.prepare(str_cat("SELECT ", columns, " FROM memories LIMIT 0"));
  size_t flips = 0;
  for (int col = 0; col < names.column_count(); ++col) {
    const std::string name = names.column_name(col);
    Statement read = pack.prepare(str_cat("SELECT rowid, ", name, " FROM memories"));
    ASSERT_TRUE(read.step());
    const int64_t rowid = read.column_int64(0);
    const int type = read.column_type(1);
    // A NULL has no bytes to flip, so its column would pass without being tested.
    ASSERT_NE(type, SQLITE_NULL) << name << ": the fixture must fill every covered column";
    Blob original;
    // Numbers are flipped in their eight bytes of memory, so a numeric column gives eight cases.
    // Text and blobs are taken as the bytes stored.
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
    // Ends the read before the same connection starts updating the row.
    read.reset();
    // Binds the bytes under the type the value had, so a refusal comes from the changed value and
    // not from a change of type.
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
    // One byte differs from the sealed value at a time, by its lowest bit. The whole-pack digest
    // is compared before the memories are read, so even a damaged status or embedding is refused
    // as a digest mismatch and not as a value that cannot be read.
    for (size_t i = 0; i < original.size(); ++i) {
      Blob flipped = original;
      flipped[i] ^= 0x01;
      write(flipped);
      const std::string error = error_text([&] { mount_pack_opts(*host_, path("p.vdbpack"), {}); });
      EXPECT_NE(error.find("content digest mismatch"), std::string::npos)
          << name << " byte " << i << ": " << error;
      ++flips;
    }
    // Puts the column back before the next one is tried, so two changes are never in the file
    // together.
    write(original);
  }
  // Guards against a loop that tests too little. Seven numeric columns give 7 x 8 = 56 flips and
  // the memory's text 32 more; the other texts and the embedding supply the rest.
  EXPECT_GT(flips, 150u);
  // Mounting as Signed again shows that rewriting a row with its own values does not disturb the
  // digest, so the refusals above came from the flipped bytes.
  EXPECT_EQ(tier(), PackTrust::kSigned);  // restored
}

// A signed pack with a row in every table the pack format has, and a host
// that trusts its publisher.
class SignedPackTest : public PackTest {
 protected:
  void SetUp() override {
    auto source = open_db("src.db");
    memories::RecordInput in;
    in.text = "Alice runs the refund desk";
    in.emotional_state = "calm";
    in.metadata = {{"topic", "refunds"}};
    const std::string a = memories::record_text(*source, in);
    const std::string b = record(*source, "Bob approves refunds over fifty dollars");
    // Writes rows straight into the source so that the sealed pack has something in its smaller
    // tables. OR IGNORE lets an insert pass when the row is already there.
    source->write([&](Connection& c) {
      c.execute(
          "INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES ('Alice', 1, 2), "
          "('Bob', 1, 2)");
      c.execute("INSERT OR IGNORE INTO memory_entities VALUES (?1, 'Alice'), (?2, 'Bob')", a, b);
      c.execute(
          "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, source_memory_rid) "
          "VALUES ('c1', 'Alice', 'Bob', 'works_with', 1, ?1)",
          a);
      c.execute(
          "INSERT INTO entity_aliases (alias, canonical_name, created_at) VALUES ('Al', 'Alice', "
          "1)");
      c.execute(
          "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
          "origin_actor) VALUES ('l1', ?1, ?2, 'supports', 1, x'01', 'actor')",
          a, b);
    });
    // Sealing comes after the rows above, so the digest covers them, and signing comes after
    // sealing, so the signature covers the digest. The tests change copies of this file and leave
    // it as it is.
    seal(*source, "pristine.vdbpack");
    sign_pack(path("pristine.vdbpack"), kPublisherSecret);
    host_ = open_db("host.db");
    record(*host_, "a host memory");
    trust_publisher(*host_, kPublisherPublic, std::nullopt);
  }

  // The tier a mount of `file` gives (the pack is unmounted again), or the
  // refusal's text.
  std::variant<PackTrust, std::string> mount_result(const std::string& file,
                                                    MountOptions options = {}) {
    try {
      const std::string id = mount_pack_opts(*host_, file, options);
      // The first entry is this pack, since the host has no other mounted at the time. A refused
      // mount adds nothing to the list, so the catch below has nothing to unmount.
      const PackTrust trust = mounted_packs(*host_).at(0).trust;
      unmount_pack(*host_, id);
      return trust;
    } catch (const VexlorDbError& e) {
      return std::string(e.message());
    }
  }

  // A copy of the signed pack changed by `sql`.
  std::string tampered(const std::string& sql) {
    // Each call overwrites the same file, so a case must be done with its copy before asking for
    // the next.
    const std::string file = path("tampered.vdbpack");
    std::filesystem::copy_file(path("pristine.vdbpack"), file,
                               std::filesystem::copy_options::overwrite_existing);
    tamper(file, sql);
    return file;
  }

  // Whether the mount refused `file` with a text containing `part`.
  ::testing::AssertionResult refused(const std::string& file, std::string_view part,
                                     MountOptions options = {}) {
    // Fails in two ways that read differently: a pack that was mounted is reported with its tier,
    // and one refused for another reason with the text of that refusal.
    const auto result = mount_result(file, options);
    if (const auto* trust = std::get_if<PackTrust>(&result)) {
      return ::testing::AssertionFailure() << "mounted at " << trust_name(*trust);
    }
    const std::string& text = std::get<std::string>(result);
    if (text.find(part) == std::string::npos) return ::testing::AssertionFailure() << text;
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<VexlorDB> host_;
};

// Every table of the file with its columns.
std::vector<std::pair<std::string, std::vector<std::string>>> tables_of(const std::string& file) {
  Connection c = open_pack_file(file);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  Statement tables = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (tables.step()) {
    std::vector<std::string> columns;
    Statement info = c.prepare(str_cat("PRAGMA table_info(", tables.column_text(0), ")"));
    while (info.step()) columns.push_back(info.column_text(1));
    out.emplace_back(tables.column_text(0), std::move(columns));
  }
  return out;
}

TEST_F(SignedPackTest, EveryRowOfEveryTableIsBoundToTheSignature) {
  ASSERT_EQ(mount_result(path("pristine.vdbpack")), (std::variant<PackTrust, std::string>(PackTrust::kSigned)));
  const auto tables = tables_of(path("pristine.vdbpack"));
  // Seven tables: meta, memories, entities, memory_entities, claims, entity_aliases and
  // record_links. A table added to the format stops the test here until the fixture and the
  // insertions below include it.
  ASSERT_EQ(tables.size(), 7u);
  size_t cases = 0;
  for (const auto& [table, columns] : tables) {
    // One row of the table (of meta, one the signature does not live in).
    const std::string row =
        str_cat("(SELECT min(rowid) FROM ", table, table == "meta" ? " WHERE key != 'pack_manifest'" : "", ")");
    {
      // Without a matching row the update and the deletion would change nothing, and the pack
      // would rightly mount. The manifest's own row is left aside in meta, because it holds the
      // digest and signature themselves.
      Connection c = open_pack_file(path("pristine.vdbpack"));
      Statement st = c.prepare(str_cat("SELECT COUNT(*) FROM ", table, " WHERE rowid = ", row));
      st.step();
      ASSERT_EQ(st.column_int64(0), 1) << table << " must have a row in the fixture";
    }
    for (const std::string& column : columns) {
      // Changes the value but keeps its type where it has one: 1 becomes 2, 'Alice' becomes
      // 'Alicex', a blob gains a zero byte. A NULL becomes 1, so columns the fixture leaves empty
      // are tested too.
      const std::string sql = str_cat(
          "UPDATE ", table, " SET ", column, " = CASE typeof(", column, ") WHEN 'integer' THEN ",
          column, " + 1 WHEN 'real' THEN ", column, " + 0.5 WHEN 'text' THEN ", column,
          " || 'x' WHEN 'blob' THEN CAST(", column, " || x'00' AS BLOB) ELSE 1 END WHERE rowid = ", row);
      EXPECT_TRUE(refused(tampered(sql), "content digest mismatch")) << sql;
      ++cases;
    }
    const std::string deletion = str_cat("DELETE FROM ", table, " WHERE rowid = ", row);
    EXPECT_TRUE(refused(tampered(deletion), "content digest mismatch")) << deletion;
  }
  EXPECT_GT(cases, 60u);
  // Updates and deletions say nothing about added rows, so one new row goes into each of the seven
  // tables in turn.
  for (const char* insertion :
       {"INSERT INTO meta VALUES ('extra', 'x')",
        "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Carol', 1, 2)",
        "INSERT INTO memory_entities SELECT memory_rid, 'Carol' FROM memory_entities LIMIT 1",
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('c2', 'Bob', "
        "'Alice', 'reports_to', 1)",
        "INSERT INTO entity_aliases (alias, canonical_name, created_at) VALUES ('Bobby', 'Bob', 1)",
        "INSERT INTO record_links SELECT 'l2', target_rid, source_rid, link_type, status, "
        "selection_state, created_at, hlc, origin_actor FROM record_links",
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('m2', "
        "'planted', 1, 1, 1)"}) {
    EXPECT_TRUE(refused(tampered(insertion), "content digest mismatch")) << insertion;
  }
  // A table's definition is covered as well.
  EXPECT_TRUE(refused(tampered("ALTER TABLE entities ADD COLUMN extra TEXT DEFAULT 'x'"),
                      "content digest mismatch"));
  // The untouched file still mounts signed.
  EXPECT_EQ(mount_result(path("pristine.vdbpack")), (std::variant<PackTrust, std::string>(PackTrust::kSigned)));
}

TEST_F(SignedPackTest, AFileWithAnythingButThePacksTablesIsRefused) {
  // An unsigned pack without a digest, so that only the schema check can
  // refuse it.
  testing::write_file(path("plain.vdbpack"), testing::read_file(path("pristine.vdbpack")));
  // The signature covers the digest, so it cannot stay once the digest is gone; the key goes with
  // it because the two are set together.
  rewrite_manifest(path("plain.vdbpack"), [](PackManifest& m, Connection&) {
    m.content_digest.reset();
    m.publisher_pubkey.reset();
    m.signature.reset();
  });
  // The plain pack has to mount before it is changed, or the refusals below would prove nothing
  // about the added objects.
  ASSERT_EQ(mount_result(path("plain.vdbpack")), (std::variant<PackTrust, std::string>(PackTrust::kUnsigned)));
  const struct {
    const char* sql;
    const char* refusal;
  } cases[] = {
      {"CREATE TABLE extra (x)", "it holds the table 'extra'"},
      {"CREATE INDEX extra ON entities (entity_type)", "it holds the index 'extra'"},
      {"CREATE VIEW extra AS SELECT 1", "it holds the view 'extra'"},
      {"CREATE TRIGGER extra AFTER INSERT ON meta BEGIN SELECT 1; END",
       "it holds the trigger 'extra'"},
      {"ANALYZE", "it holds the table 'sqlite_stat1'"},
      {"DROP TABLE entities; CREATE VIRTUAL TABLE entities USING fts5(name)",
       "it holds the virtual table 'entities'"},
  };
  for (const auto& c : cases) {
    const std::string signed_copy = tampered(c.sql);
    // The structure is checked before the digest, so the refusal names the added object even
    // though the digest of the signed copy no longer matches. The next check shows that skipping
    // the digest does not skip the structure check.
    EXPECT_TRUE(refused(signed_copy, c.refusal)) << c.sql;
    EXPECT_TRUE(refused(signed_copy, c.refusal, {.skip_content_digest = true})) << c.sql;
    std::filesystem::copy_file(path("plain.vdbpack"), path("t2.vdbpack"),
                               std::filesystem::copy_options::overwrite_existing);
    tamper(path("t2.vdbpack"), c.sql);
    EXPECT_TRUE(refused(path("t2.vdbpack"), c.refusal)) << c.sql;
  }
}

// Flips single bits anywhere in the file, free pages and headers included, where SQL could not
// reach. A mount may refuse the file or give it a lower tier, but one that gives Signed must show
// the same rows and schema as the untouched pack.
TEST_F(SignedPackTest, NoSingleByteChangeMountsSignedWithOtherContent) {
  // Everything the file holds but the manifest's row, read without indexes.
  auto content = [](const std::string& file) {
    Connection c = open_pack_file(file);
    std::string out;
    // The sql column is NULL for the indexes SQLite makes by itself, so it is read as an optional
    // text below.
    Statement schema = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    std::vector<std::string> tables;
    while (schema.step()) {
      out += str_cat(schema.column_text(0), " ", schema.column_text(1), " ",
                     schema.column_opt_text(2).value_or(""), "\n");
      if (schema.column_text(0) == "table") tables.push_back(schema.column_text(1));
    }
    for (const std::string& table : tables) {
      // NOT INDEXED reads the rows from the table itself, so damage to an index cannot change what
      // is listed. The first column gives a repeatable order.
      Statement rows = c.prepare(str_cat("SELECT quote(", table == "meta" ? "key" : "rowid",
                                         "), * FROM ", table, " NOT INDEXED ORDER BY 1"));
      while (rows.step()) {
        // quote() adds the single quotes matched here. The manifest's row is left out because its
        // description is not signed and may change under a valid signature.
        if (table == "meta" && rows.column_text(0) == "'pack_manifest'") continue;
        for (int i = 0; i < rows.column_count(); ++i) {
          // The type is written beside the bytes, which keeps a NULL apart from an empty text.
          const Blob bytes = rows.is_null(i) ? Blob{} : rows.column_blob(i);
          out += str_cat(rows.column_type(i), ":", std::string(bytes.begin(), bytes.end()), "|");
        }
        out += "\n";
      }
    }
    return out;
  };
  const std::string pristine = testing::read_file(path("pristine.vdbpack"));
  const std::string expected = content(path("pristine.vdbpack"));
  // A fixed seed restarts the generator with the same sequence on each run.
  std::mt19937 random(47);
  size_t changed_and_refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string bytes = pristine;
    const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random);
    // The bit moves with the round, so the eight bit positions come up in turn.
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (i % 8)));
    testing::write_file(path("flipped.vdbpack"), bytes);
    const auto result = mount_result(path("flipped.vdbpack"));
    if (!std::holds_alternative<PackTrust>(result)) {
      ++changed_and_refused;
      continue;
    }
    if (std::get<PackTrust>(result) != PackTrust::kSigned) continue;
    std::string seen;
    try {
      seen = content(path("flipped.vdbpack"));
    } catch (const VexlorDbError& e) {
      // A file that mounted Signed but cannot be listed must not pass: the error's text takes the
      // place of the content and fails the comparison.
      seen = e.message();
    }
    EXPECT_EQ(seen, expected) << "byte " << at << " changed the content and mounted signed";
  }
  // Shows that a fair number of flips reached something the mount checks, so the loop did not pass
  // on untouched space alone.
  EXPECT_GT(changed_and_refused, 10u);
}

TEST_F(MountTest, EmbedderCompatibility) {
  // The end of the refusal tells the user whether an option would help, so both endings are
  // matched: a proven mismatch offers none, an unproven embedder names the argument.
  constexpr std::string_view kNoOption = "; no mount option makes them compatible.";
  constexpr std::string_view kOption = "mount with allow_unverified_embedder=True.";
  // Another dimension, or another recorded embedder: never, and the
  // refusal offers no option.
  auto wide = VexlorDB::open(path("wide.db"), 16);
  const std::string wider = error_text(
      [&] { mount_pack_opts(*wide, path("p.vdbpack"), {.allow_unverified_embedder = true}); });
  EXPECT_NE(wider.find("pack vectors are 8-dimensional, this database's are 16"),
            std::string::npos);
  EXPECT_TRUE(wider.ends_with(kNoOption)) << wider;
  auto other = open_db("other.db", "fp-other");
  // Recording a memory stores the host's embedder identity, so the digests are compared and found
  // different. The dimensions agree at 8, so that earlier check does not catch it.
  record(*other, "x");
  const std::string differs = error_text(
      [&] { mount_pack_opts(*other, path("p.vdbpack"), {.allow_unverified_embedder = true}); });
  EXPECT_NE(differs.find("pack was built with embedder fp-8, this database's vectors were built "
                         "with fp-other (both 8-dimensional"),
            std::string::npos);
  EXPECT_TRUE(differs.ends_with(kNoOption)) << differs;
  // A host with vectors but no recorded identity: only when allowed, and
  // then Unverified with one warning; the refusal names the argument.
  auto legacy = open_db("legacy.db", std::nullopt);
  // The memory matters: a host without any is judged by its attached embedder, not by having no
  // recorded identity.
  record(*legacy, "x");
  const std::string unproven =
      error_text([&] { mount_pack_opts(*legacy, path("p.vdbpack"), {}); });
  EXPECT_NE(unproven.find("this database has no recorded embedder identity"), std::string::npos);
  EXPECT_TRUE(unproven.ends_with(kOption)) << unproven;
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
  // With no memory and no recorded identity, the attached embedder's fingerprint is compared with
  // the pack's digest. They agree, so no option is needed and the tier is Unsigned.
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
  // Mounts the same path anew at each call. The cases share one file, so most of them undo their
  // change before the next, and a leftover would change which check answers first.
  auto refusal = [&] { return error_text([&] { mount_pack_opts(*host_, pack, {}); }); };
  auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  tamper(pack, "INSERT INTO meta VALUES ('encryption_enabled', '1')");
  // The encryption flag is read before the manifest, so this refusal comes ahead of the digest
  // mismatch that the added row would cause too.
  EXPECT_EQ(refusal(), "pack at " + pack + " is encrypted; encrypted packs are not supported");
  tamper(pack, "UPDATE meta SET value = '0' WHERE key = 'encryption_enabled'");
  // Not encrypted; but a row the seal did not write.
  EXPECT_TRUE(contains(refusal(), "content digest mismatch"));
  EXPECT_EQ(tier({.skip_content_digest = true}), PackTrust::kUnsigned);
  tamper(pack, "DELETE FROM meta WHERE key = 'encryption_enabled'");
  // The digest covers rows and not the raw file, so deleting the added row is enough to make it
  // match again.
  EXPECT_EQ(tier(), PackTrust::kUnsigned);

  tamper(pack, "UPDATE memories SET text = 'edited'");
  EXPECT_TRUE(contains(refusal(), "content digest mismatch: manifest declares blake3-v3:"));
  EXPECT_EQ(tier({.skip_content_digest = true}), PackTrust::kUnsigned);

  tamper(pack, "ALTER TABLE memories RENAME TO stored; CREATE VIEW memories AS SELECT * FROM stored");
  // The edited text is still in the pack, yet the view is what gets reported, since the structure
  // is checked before the digest.
  EXPECT_TRUE(contains(refusal(), "'memories' is a view, not a table"));
  tamper(pack, "DROP VIEW memories; ALTER TABLE stored RENAME TO memories;"
               "ALTER TABLE meta RENAME TO m2; CREATE VIEW meta AS SELECT * FROM m2");
  // For meta the check comes first of all, before the encryption flag and manifest are read from
  // it.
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

TEST_F(MountTest, TheRowCap) {
  const std::string file = path("rows.db");
  {
    Connection c = Connection::open(file);
    // The recursive query fills the table with 2000000 empty rows. The file has no manifest, so
    // the structure check is called directly; a mount would stop before reaching it.
    c.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE memories (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
        "INSERT INTO memories SELECT NULL FROM n");
  }
  {
    Connection c = open_pack_file(file);
    vet_pack_structure(c, file);  // exactly the limit
  }
  // One row more gives 2000001, so the limit itself is allowed and the first count above it
  // refused.
  tamper(file, "INSERT INTO memories VALUES (NULL)");
  Connection c = open_pack_file(file);
  EXPECT_EQ(error_text([&] { vet_pack_structure(c, file); }),
            "pack manifest in " + file +
                " is malformed: 2000001 rows exceeds the 2000000-row mount limit; mounting builds "
                "a vector index over every row, so an oversized pack is a denial of service "
                "against the host");
}

TEST_F(MountTest, TheMountedList) {
  // Another version gives the same content the id team@2, so both packs can be mounted side by
  // side.
  seal(*source_, "p2.vdbpack", std::nullopt, [](PackManifest& m) { m.version = std::string("2"); });
  EXPECT_EQ(mount_pack_opts(*host_, path("p.vdbpack"), {}), "team@1");
  EXPECT_EQ(mount_pack_opts(*host_, path("p2.vdbpack"), {}), "team@2");
  const std::vector<PackInfo> packs = mounted_packs(*host_);
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].pack_id, "team@1");
  EXPECT_EQ(packs[0].rows, 1u);
  EXPECT_EQ(packs[0].path, path("p.vdbpack"));
  // The pack is recognised by its id, and the refused attempt leaves the list as it was.
  EXPECT_EQ(error_text([&] { mount_pack_opts(*host_, path("p.vdbpack"), {}); }),
            "pack 'team@1' is already mounted (from " + path("p.vdbpack") + ")");
  EXPECT_FALSE(unmount_pack(*host_, "team@3"));
  EXPECT_TRUE(unmount_pack(*host_, "team@1"));
  EXPECT_EQ(unmount_all_packs(*host_), 1u);
  EXPECT_EQ(unmount_all_packs(*host_), 0u);
}

// Several threads can pass the early check for a mounted id before one of them has added the pack.
// The check repeated under the list's lock lets one through; the three others get the same error
// kind whichever check stopped them.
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
  // The threads use the counters by reference, so they must end before the counts are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mounted.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(mounted_packs(*host_).size(), 1u);
}

TEST_F(MountTest, TrustedPublishers) {
  EXPECT_EQ(error_text([&] {
              // 62 hex digits are 31 bytes, one short of a key.
              trust_publisher(*host_, std::string(kPublisherPublic).substr(0, 62), {});
            }),
            "invalid input: publisher key must be 64 hex chars (32 bytes)");
  trust_publisher(*host_, kPublisherPublic, "first");
  // Trusting a key again replaces its label and adds no second entry.
  trust_publisher(*host_, kPublisherPublic, "second");
  const std::vector<TrustedPublisher> keys = trusted_publishers(*host_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "second");
  EXPECT_TRUE(is_trusted_publisher(*host_, kPublisherPublic));
}

}  // namespace
}  // namespace vexlordb::packs
