/*
 * Exercises a pack's life against real database files: sealing a host database, signing the file
 * in place, checking the signature, reading the manifest back and mounting the result. Each test
 * starts from a fresh PackTest fixture, records a few memories and calls the fixture's seal(),
 * which fills in a default manifest and passes it to seal_pack. Results are checked both through
 * the API and in the file itself, by raw bytes, SQL or a recomputed digest. Refusals are compared
 * by error text, so rewording a message in the library means changing it here too.
 */
#include "packs/seal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "packs/content_digest.h"
#include "packs/ed25519.h"
#include "packs/mount.h"
#include "packs/pack_file.h"
#include "packs/packs_test_support.h"

namespace vexlordb::packs {
namespace {

using testing::kPublisherPublic;
using testing::kPublisherSecret;
using testing::PackTest;
using testing::error_text;
using testing::read_file;
using testing::tamper;

// A second valid seed, different from kPublisherSecret, so that signing again gives a different
// public key.
constexpr const char* kOtherSecret =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Sorted by name so that the expected list does not depend on the order in which sealing creates
// the tables. Indexes have another type in sqlite_master and are left out.
std::vector<std::string> table_names(const std::string& pack) {
  Connection c = open_pack_file(pack);
  Statement st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

TEST_F(PackTest, ANamespaceSealCarriesNothingOfOtherNamespacesOrTheHostsPrivateState) {
  auto db = open_db("src.db");
  const std::string a1 = record(*db, "alpha visible fact about Alicorn");
  const std::string a_forgotten = record(*db, "alpha forgotten secret Forgetmenot");
  const std::string a_corrected = record(*db, "alpha draft wording Draftling");
  const std::string b1 = record(*db, "beta private note about Zebulonic", "B");
  memories::forget(*db, a_forgotten);
  memories::correct(*db, a_corrected, {.new_text = "alpha final wording", .reason = "fix"});
  // Relate both namespaces' memories to the graph.
  db->write([&](Connection& c) {
    // Each entity takes a different way into a seal: Alicorn through the link of a memory in the
    // default namespace, Zebulonic through the link of b1 and as a claim's dst, Quixotry only as a
    // claim's src. As b1 and the claim are in B, only Alicorn may reach the pack.
    c.execute(
        "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Alicorn', 0, 0), "
        "('Zebulonic', 0, 0), ('Quixotry', 0, 0)");
    c.execute("INSERT INTO memory_entities VALUES (?1, 'Alicorn'), (?2, 'Zebulonic')", a1, b1);
    c.execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, namespace, "
        "source_memory_rid) VALUES ('c1', 'Quixotry', 'Zebulonic', 'knows', 0, 'B', ?1)",
        b1);
  });
  // The memories are in A: the default namespace.
  const PackManifest sealed = seal(*db, "a.vdbpack", "default");
  EXPECT_EQ(sealed.namespace_, "default");
  EXPECT_EQ(sealed.corpus_rows, 2u);  // a1 and the corrected one

  // The whole file is searched rather than queried, so text left in any column or page would be
  // found. The two positive checks come first: they show that sealed text is readable in the
  // bytes, without which the absences below would prove nothing.
  const std::string bytes = read_file(path("a.vdbpack"));
  EXPECT_NE(bytes.find("Alicorn"), std::string::npos);
  EXPECT_NE(bytes.find("alpha final wording"), std::string::npos);
  for (const char* leaked :
       {"beta private note", "Zebulonic", "Quixotry", "Forgetmenot", "Draftling"}) {
    EXPECT_EQ(bytes.find(leaked), std::string::npos) << leaked;
  }
  // Tables without rows are expected too, since copy_table creates each table before it reads what
  // to copy. No alias or record link is inserted here, yet both tables are listed.
  EXPECT_EQ(table_names(path("a.vdbpack")),
            (std::vector<std::string>{"claims", "entities", "entity_aliases", "memories",
                                      "memory_entities", "meta", "record_links"}));
  // Of the host's settings only what a mount reads.
  Connection pack = open_pack_file(path("a.vdbpack"));
  // The inner ORDER BY fixes the order in which group_concat sees the keys. The seal would also
  // copy encryption_enabled, but it copies only rows the host has, and none is expected from this
  // unencrypted one.
  Statement keys = pack.prepare("SELECT group_concat(key, ',') FROM (SELECT key FROM meta ORDER BY key)");
  keys.step();
  EXPECT_EQ(keys.column_text(0), "embedder_digest,embedder_dim,embedder_name,pack_manifest");
  EXPECT_EQ(VexlorDB::get_meta(pack, "embedder_digest"), "fp-8");
  // Recomputed after the manifest was stored, and still equal: the digest leaves the manifest row
  // out, otherwise writing the digest into the file would change it.
  EXPECT_EQ(compute_content_digest(pack, DigestVersion::kWholePack, "").text,
            sealed.content_digest);
}

TEST_F(PackTest, SealingReturnsTheDigestAndRefusesWhatItMust) {
  auto db = open_db("src.db");
  record(*db, "one");
  // A namespace nobody has written to is not an error; it gives a valid pack with zero rows.
  const PackManifest empty = seal(*db, "empty.vdbpack", "nobody");
  EXPECT_EQ(empty.corpus_rows, 0u);
  const PackManifest whole = seal(*db, "whole.vdbpack");
  EXPECT_FALSE(whole.namespace_);
  EXPECT_EQ(whole.corpus_rows, 1u);
  ASSERT_TRUE(whole.content_digest);
  EXPECT_TRUE(whole.content_digest->starts_with("blake3-v3:"));
  EXPECT_EQ(whole.content_digest->size(), std::string("blake3-v3:").size() + 64);
  EXPECT_EQ(read_manifest(path("whole.vdbpack")), whole);
  // An empty namespace would read as none, that is, as every namespace.
  EXPECT_EQ(error_text([&] { seal(*db, "blank.vdbpack", ""); }),
            "invalid input: the namespace to seal is empty; give a namespace, or none to seal "
            "every namespace");
  // The namespace is checked before the staged file is made, so no file can appear at the
  // destination.
  EXPECT_FALSE(std::filesystem::exists(path("blank.vdbpack")));
  // Empty optional texts are sealed as absent: a manifest reads them so.
  const PackManifest blank_texts = seal(*db, "texts.vdbpack", std::nullopt, [](PackManifest& m) {
    m.version = std::string("2");
    m.description = std::string();
    m.embedder.name = std::string();
  });
  EXPECT_FALSE(blank_texts.description);
  EXPECT_FALSE(blank_texts.embedder.name);
  EXPECT_EQ(read_manifest(path("texts.vdbpack")), blank_texts);

  // An existing path is never written over, whatever it is.
  testing::write_file(path("taken"), "keep me");
  EXPECT_EQ(error_text([&] { seal(*db, "taken"); }),
            "cannot seal pack to " + path("taken") + ": the file already exists");
  EXPECT_EQ(read_file(path("taken")), "keep me");
  // Nothing stands at this path, so the existence check lets it through; the missing parent
  // directory makes a later step fail.
  EXPECT_THROW(seal(*db, "no/such/dir.vdbpack"), VexlorDbError);
  // The constitution budget: (bytes + 1) / 4 tokens, 1500 allowed.
  seal(*db, "budget.vdbpack", std::nullopt,
       [](PackManifest& m) { m.constitution = {std::string(6002, 'x')}; });
  // One rule of 6002 bytes counts as 6003 / 4 = 1500 tokens, exactly the budget; 6003 bytes give
  // 6004 / 4 = 1501, the first size refused. The 50 characters compared end at the budget's first
  // digit.
  EXPECT_EQ(error_text([&] {
              seal(*db, "over.vdbpack", std::nullopt,
                   [](PackManifest& m) { m.constitution = {std::string(6003, 'x')}; });
            }).substr(0, 50),
            "pack constitution is ~1501 tokens; the budget is 1");
  // Nothing is left behind by a refused seal.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // Relies on staged files carrying the "sealing" tag seal_pack gives them. If their naming
    // changes, this search must follow, or it would pass whatever is left behind.
    EXPECT_EQ(entry.path().string().find(".sealing-"), std::string::npos) << entry.path();
  }
}

TEST_F(PackTest, AnEncryptedDatabaseIsNotSealed) {
  // A pack is published in clear: its texts sealed under this database's
  // key could be read by no one it is given to.
  auto encrypted = VexlorDB::open_encrypted(path("enc.db"), testing::kPackDim,
                                            std::vector<uint8_t>(32, 9));
  encrypted->set_embedder(std::make_shared<testing::FakeEmbedder>(testing::kPackDim, "fp-8"));
  record(*encrypted, "a sealed secret");
  EXPECT_EQ(error_text([&] { seal(*encrypted, "enc.vdbpack"); }),
            "invalid input: a pack is published in clear, so it must be sealed from an "
            "unencrypted database; this one encrypts its contents at rest");
  // Refused before anything is written.
  EXPECT_FALSE(std::filesystem::exists(path("enc.vdbpack")));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".sealing-"), std::string::npos) << entry.path();
  }
}

TEST_F(PackTest, HostWritesGoOnWhileASealCopies) {
  auto db = open_db("src.db");
  for (int i = 0; i < 200; ++i) record(*db, "memory " + std::to_string(i));
  db->apply_pending_ops_once(1000);  // no workers run here: keep the queue short
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // An exception leaving a thread's function ends the process, so the full queue is caught here
    // and another kind of VexlorDbError becomes a test failure.
    try {
      // The limit keeps the thread finite even if the seal is slow: the texts run from "concurrent
      // 0" to at most "concurrent 99".
      while (!done.load() && written.load() < 100) {
        record(*db, "concurrent " + std::to_string(written.fetch_add(1)));
      }
    } catch (const VexlorDbError& e) {
      // Without workers the queue fills up at some point; that ends the
      // writing, nothing else may.
      EXPECT_EQ(e.kind(), ErrorKind::Backpressure) << e.message();
    }
  });
  // How many concurrent memories get in depends on when the snapshot is taken, so only the 200
  // recorded beforehand can be required below.
  const PackManifest sealed = seal(*db, "p.vdbpack");
  done.store(true);
  writer.join();
  // The pack holds one consistent state: its digest checks, and a mount
  // accepts it.
  EXPECT_GE(sealed.corpus_rows, 200u);
  auto host = open_db("host.db");
  // The first embedded write records this host's embedder identity, giving the mount something to
  // compare with the pack's "fp-8".
  record(*host, "host memory");
  EXPECT_EQ(mount_pack_opts(*host, path("p.vdbpack"), {}), "team@1");
}

TEST_F(PackTest, SigningAndVerifying) {
  auto db = open_db("src.db");
  record(*db, "one");
  seal(*db, "p.vdbpack");
  const std::string pack = path("p.vdbpack");
  EXPECT_EQ(sign_pack(pack, kPublisherSecret), kPublisherPublic);
  PackManifest m = read_manifest(pack);
  EXPECT_EQ(verify_pack_signature(m, "team@1"), kPublisherPublic);

  // The description is not part of the signed payload, so editing it keeps the signature valid,
  // unlike the three fields changed below.
  PackManifest cosmetic = m;
  cosmetic.description = "edited later";
  EXPECT_EQ(verify_pack_signature(cosmetic, "id"), kPublisherPublic);
  const std::string refused =
      "pack 'id' carries a signature that does not verify: Ed25519 verification failed over the "
      "canonical manifest payload. The pack was modified after signing or the signature is "
      "forged; re-download it from the publisher.";
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the braced list needs a single one.
  for (auto edit : {+[](PackManifest& x) { x.coverage.push_back("more"); },
                    +[](PackManifest& x) { x.corpus_rows += 1; },
                    +[](PackManifest& x) { x.namespace_ = "other"; }}) {
    PackManifest tampered = m;
    edit(tampered);
    EXPECT_EQ(error_text([&] { verify_pack_signature(tampered, "id"); }), refused);
  }
  PackManifest half = m;
  half.publisher_pubkey.reset();
  EXPECT_NE(error_text([&] { verify_pack_signature(half, "id"); })
                .find("manifest carries a publisher key or signature but not both"),
            std::string::npos);
  half = m;
  // 63 hex digits cannot make 32 bytes, so the key is refused on its form, before any point
  // decoding or verification.
  half.publisher_pubkey = half.publisher_pubkey->substr(0, 63);
  EXPECT_NE(error_text([&] { verify_pack_signature(half, "id"); })
                .find("publisher key is not 32 hex-encoded bytes"),
            std::string::npos);

  // An optional text that goes from null to "" (or back) keeps the
  // signature, which cannot tell the two apart; the manifest reads the same
  // either way.
  {
    Connection c = Connection::open(pack);
    c.exec(
        "UPDATE meta SET value = replace(value, '\"namespace\":null', '\"namespace\":\"\"') "
        "WHERE key = 'pack_manifest'");
    // Shows that the replace matched. Had the stored JSON been spaced differently, nothing would
    // have changed and the comparison below would hold trivially.
    EXPECT_NE(VexlorDB::get_meta(c, "pack_manifest")->find(R"("namespace":"")"),
              std::string::npos);
  }
  EXPECT_EQ(read_manifest(pack), m);

  // Signing again replaces the key.
  const std::string second = sign_pack(pack, kOtherSecret);
  EXPECT_EQ(verify_pack_signature(read_manifest(pack), "id"), second);

  EXPECT_NE(error_text([&] { sign_pack(path("src.db"), kPublisherSecret); })
                .find("a plain database is not a sealed pack"),
            std::string::npos);
  EXPECT_EQ(error_text([&] { sign_pack(path("missing"), kPublisherSecret); }).substr(0, 8),
            "pack at ");
}

TEST_F(PackTest, SecretKeysNeverReachAnErrorOrALogLine) {
  auto db = open_db("src.db");
  record(*db, "one");
  seal(*db, "p.vdbpack");
  ScopedLogCapture capture;
  // 62 digits are too short; the other key keeps its 64 characters but has an "x" at index 10.
  // Both fail in SecretSeed::from_hex, before the pack is read.
  const std::string secret_62 = std::string(kPublisherSecret).substr(0, 62);
  const std::string secret_bad = std::string(kPublisherSecret).replace(10, 1, "x");
  for (const std::string& key : {secret_62, secret_bad}) {
    const std::string text = error_text([&] { sign_pack(path("p.vdbpack"), key); });
    EXPECT_EQ(text,
              "invalid input: secret key must be 64 hex chars (32 bytes); generate one with "
              "generate_pack_keypair()");
    // Looks for the first 16 characters rather than the whole key, so a message quoting a
    // shortened key is caught as well.
    EXPECT_EQ(error_text([&] { sign_bytes(key, {}); }).find(key.substr(0, 16)), std::string::npos);
  }
  // A good key with a file that is not a pack.
  const std::string secret_start = std::string(kPublisherSecret).substr(0, 16);
  // This key parses, so the error comes from reading the manifest, a different path from the two
  // above.
  EXPECT_EQ(error_text([&] { sign_pack(path("src.db"), kPublisherSecret); }).find(secret_start),
            std::string::npos);
  for (const LogEvent& e : capture.events()) {
    for (const LogField& f : e.fields) EXPECT_EQ(f.value.find(secret_start), std::string::npos);
  }
}

TEST_F(PackTest, ReadingAManifestRefusesPlainAndDamagedFiles) {
  auto db = open_db("src.db");
  record(*db, "one");
  seal(*db, "p.vdbpack");
  EXPECT_NE(error_text([&] { read_manifest(path("src.db")); })
                .find("a plain database is not a sealed pack"),
            std::string::npos);
  {
    // Has a meta table but no manifest row, whereas src.db above is a full database of the engine;
    // each gets its own message.
    Connection plain = Connection::open(path("plain.db"));
    plain.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
  }
  EXPECT_NE(error_text([&] { read_manifest(path("plain.db")); }).find("this is a plain database"),
            std::string::npos);
  // The new value is valid JSON with a number where the name must be a string, so the type check
  // is what refuses it.
  tamper(path("p.vdbpack"),
         "UPDATE meta SET value = '{\"name\":1}' WHERE key = 'pack_manifest'");
  EXPECT_NE(error_text([&] { read_manifest(path("p.vdbpack")); })
                .find("is malformed: invalid type: integer `1`, expected a string at line 1"),
            std::string::npos);
  // A file name that looks like a URI is a file name.
  EXPECT_NE(error_text([&] { read_manifest("file:" + path("p.vdbpack") + "?mode=rwc"); })
                .find("could not be opened"),
            std::string::npos);
}

}  // namespace
}  // namespace vexlordb::packs
