// Test helpers for the packs tests (header-only, not part of the library).

#ifndef VEXLORDB_PACKS_PACKS_TEST_SUPPORT_H_
#define VEXLORDB_PACKS_PACKS_TEST_SUPPORT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/admission.h"
#include "memories/record.h"
#include "packs/manifest.h"
#include "packs/pack_file.h"
#include "packs/seal.h"

namespace vexlordb::testing {

inline constexpr size_t kPackDim = 8;

// A publisher's key pair (the first test key of RFC 8032).
inline constexpr const char* kPublisherSecret =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublisherPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// File databases of dimension 8 whose embedder has a fingerprint, so that
// their first embedded write records the identity packs are checked
// against.
class PackTest : public ::testing::Test {
 protected:
  std::shared_ptr<VexlorDB> open_db(const std::string& name,
                                    std::optional<std::string> fingerprint = "fp-8") {
    std::shared_ptr<VexlorDB> db = VexlorDB::open(dir_.file(name), kPackDim);
    db->set_embedder(std::make_shared<FakeEmbedder>(kPackDim, std::move(fingerprint), "fake"));
    return db;
  }

  static std::string record(VexlorDB& db, const std::string& text,
                            const std::string& namespace_ = "default") {
    memories::RecordInput in;
    in.text = text;
    in.namespace_ = namespace_;
    return memories::record_text(db, in);
  }

  // Seals `db` into the file `file` of the test directory; `edit` may change
  // the manifest first.
  packs::PackManifest seal(VexlorDB& db, const std::string& file,
                           const std::optional<std::string>& namespace_ = std::nullopt,
                           const std::function<void(packs::PackManifest&)>& edit = {}) {
    packs::PackManifest m;
    // Assigned from strings: GCC 12 misreads the inlined copy of a literal
    // assigned here under -Wrestrict.
    m.name = std::string("faq");
    m.version = std::string("1");
    m.origin = std::string("team");
    m.embedder.dim = kPackDim;
    if (std::optional<EmbedderIdentity> identity = db.embedder_identity()) {
      m.embedder.digest = identity->digest;
      m.embedder.name = identity->name;
    }
    if (edit) edit(m);
    return packs::seal_pack(db, path(file), m, namespace_);
  }

  std::string path(const std::string& file) const { return dir_.file(file); }

  TempDir dir_;
};

// Runs SQL on a pack file with a connection of its own (to tamper with it).
inline void tamper(const std::string& pack, const std::string& sql) {
  Connection c = Connection::open(pack);
  c.exec(sql);
}

// Rewrites the manifest stored in the pack file `pack` as `edit` changes it;
// `edit` may read the file through the connection it is given.
inline void rewrite_manifest(
    const std::string& pack,
    const std::function<void(packs::PackManifest&, Connection&)>& edit) {
  std::string json;
  {
    Connection c = packs::open_pack_file(pack);
    packs::PackManifest m = packs::read_manifest_on(c, pack);
    edit(m, c);
    json = packs::manifest_to_json(m);
  }
  Connection c = Connection::open(pack);
  Statement st = c.prepare("UPDATE meta SET value = ?1 WHERE key = 'pack_manifest'");
  st.bind(1, json);
  st.run();
}

}  // namespace vexlordb::testing

#endif  // VEXLORDB_PACKS_PACKS_TEST_SUPPORT_H_
