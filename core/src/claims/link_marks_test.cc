// The incremental links of a claim's names against the full backfill: after
// random sequences of records, corrections, forgets, status changes, link
// deletions, reused rowids, restarts and a second engine on the same file,
// every claim leaves its names linked to exactly the active memories that a
// full backfill matches.

#include "claims/link_marks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "claims/claim_ingest.h"
#include "claims/memory_links.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "knowledge/graph.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/write_test_support.h"

namespace vexlordb::claims {
namespace {

using vexlordb::testing::seeded_vector;
using vexlordb::testing::store_memory;

const std::vector<std::string> kWords = {"ada", "lovelace", "paris", "london", "acme", "corp",
                                         "bob", "met", "the", "in", "visited", "o'brien"};
// Names of one and two words, a reversed pair, a word in most texts and one
// whose only word is punctuation (never linked).
const std::vector<std::string> kNames = {"ada lovelace", "Ada",  "paris",   "London",  "acme corp",
                                         "lovelace ada", "the",  "O'Brien", "bob met", "--"};

using Links = std::set<std::pair<std::string, std::string>>;

// The first links of a name come from the full-text index, or from
// reading every memory when the database is encrypted.
class LinkMarksPropertyTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<VexlorDB> open_engine() {
    return GetParam() ? VexlorDB::open_encrypted(path_, 8, std::vector<uint8_t>(32, 7))
                      : VexlorDB::open(path_, 8);
  }

  std::string random_text(std::mt19937& rng) {
    const size_t n = 2 + rng() % 6;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      std::string word = kWords[rng() % kWords.size()];
      if (rng() % 3 == 0) word[0] = static_cast<char>(std::toupper(word[0]));
      if (rng() % 7 == 0) std::transform(word.begin(), word.end(), word.begin(), ::toupper);
      if (i > 0) text += rng() % 4 == 0 ? ", " : " ";
      text += word;
    }
    return text;
  }

  // The links of `names` to active memories, and the full backfill's
  // matches of the same names.
  std::pair<Links, Links> linked_and_matched(VexlorDB& db, const std::set<std::string>& names) {
    Links linked, matched;
    {
      ConnectionGuard c = db.reader();
      Statement st = c->prepare(
          "SELECT e.memory_rid, e.entity_name FROM memory_entities e JOIN memories m ON "
          "m.rid = e.memory_rid WHERE m.consolidation_status = 'active'");
      while (st.step()) {
        if (names.contains(st.column_text(1))) linked.emplace(st.column_text(0), st.column_text(1));
      }
    }
    for (auto& [rid, name] : find_memory_entity_matches(db)) {
      if (names.contains(name)) matched.emplace(rid, name);
    }
    return {linked, matched};
  }

  vexlordb::testing::TempDir dir_;
  std::string path_ = dir_.file("links.db");
};

TEST_P(LinkMarksPropertyTest, ClaimLinksEqualTheFullBackfill) {
  for (uint32_t seed = 0; seed < 10; ++seed) {
    std::filesystem::remove(path_);
    std::mt19937 rng(seed);
    std::shared_ptr<VexlorDB> engines[2] = {open_engine(), open_engine()};
    std::vector<std::string> rids;
    std::string trace;  // the operations so far, shown on a failure
    int claims = 0;
    for (int step = 0; step < 90; ++step) {
      VexlorDB& db = *engines[rng() % 2];
      const uint32_t op = rng() % 100;
      const std::string rid = rids.empty() ? "" : rids[rng() % rids.size()];
      if (op < 35 || rids.empty()) {
        rids.push_back(str_cat("m", step));
        const std::string text = random_text(rng);
        store_memory(db, {.rid = rids.back(), .text = text,
                          .embedding = seeded_vector(8, step)});
        trace += str_cat(" record ", rids.back(), " '", text, "';");
      } else if (op < 50) {
        const std::string text = random_text(rng);
        trace += str_cat(" correct ", rid, " '", text, "';");
        try {
          memories::correct_with_embedding(db, rid, {.new_text = text, .reason = "fix"},
                                           seeded_vector(8, step), db.search_state()->generation);
        } catch (const VexlorDbError&) {
          // Not active: nothing changes.
        }
      } else if (op < 55) {
        memories::forget(db, rid);
        trace += str_cat(" forget ", rid, ";");
      } else if (op < 62) {
        const char* status = rng() % 2 ? "active" : "consolidated";
        db.write([&](Connection& c) {
          c.execute("UPDATE memories SET consolidation_status = ?1 WHERE rid = ?2", status, rid);
        });
        trace += str_cat(" status ", rid, " ", status, ";");
      } else if (op < 66) {
        db.write([&](Connection& c) {
          c.exec("DELETE FROM memory_entities WHERE rowid = (SELECT MIN(rowid) FROM "
                 "memory_entities)");
        });
        trace += " unlink oldest;";
      } else if (op < 68) {
        // The newest row goes and the next memory takes its rowid again.
        db.write([&](Connection& c) {
          c.exec("DELETE FROM memories WHERE rowid = (SELECT MAX(rowid) FROM memories)");
        });
        rids.push_back(str_cat("m", step));
        const std::string text = random_text(rng);
        store_memory(db, {.rid = rids.back(), .text = text});
        trace += str_cat(" delete newest, record ", rids.back(), " '", text, "';");
      } else if (op < 70) {
        // A memory replaced by a new one at its rowid, below the newest.
        rids.push_back(str_cat("m", step));
        const std::string text = random_text(rng);
        db.write([&](Connection& c) {
          std::optional<int64_t> rowid;
          {
            Statement st = c.prepare("SELECT rowid FROM memories WHERE rid = ?1");
            st.bind(1, rid);
            if (st.step()) rowid = st.column_int64(0);
          }
          if (!rowid) return;
          c.execute("DELETE FROM memories WHERE rid = ?1", rid);
          c.execute("INSERT INTO memories (rowid, rid, text, created_at, updated_at, last_access) "
                    "VALUES (?1, ?2, ?3, 1, 1, 1)",
                    *rowid, rids.back(), encrypt_text(db.encryption(), text));
        });
        trace += str_cat(" replace ", rid, " by ", rids.back(), " '", text, "';");
      } else if (op < 73) {
        // Linked outside a claim, as extraction links the known names a
        // new text mentions.
        std::optional<std::string> text;
        db.write([&](Connection& c) {
          Statement st = c.prepare("SELECT text FROM memories WHERE rid = ?1");
          st.bind(1, rid);
          if (st.step()) text = decrypt_text(db.encryption(), st.column_text(0));
        });
        for (const std::string& name : kNames) {
          if (text && graph::entity_matches_text(name, graph::tokenize(*text))) {
            link_memory_entity(db, rid, name);
          }
        }
        trace += str_cat(" link ", rid, ";");
      } else if (op < 76) {
        const size_t which = rng() % 2;
        engines[which].reset();
        engines[which] = open_engine();
        trace += " reopen;";
      } else {
        ClaimInput claim;
        claim.src = kNames[rng() % kNames.size()];
        claim.dst = kNames[rng() % kNames.size()];
        claim.rel_type = "knows";
        claim.namespace_ = "default";
        claim.extractor = "test";
        claim.modality = "asserted";
        claim.confidence_band = "medium";
        ingest_claim(db, claim);
        trace += str_cat(" claim ", claim.src, " / ", claim.dst, ";");
        ++claims;
        const auto [linked, matched] = linked_and_matched(db, {claim.src, claim.dst});
        ASSERT_EQ(linked, matched) << "seed " << seed << ":" << trace;
      }
    }
    EXPECT_GT(claims, 0);
    // Every entity linked incrementally at the end equals the whole backfill.
    VexlorDB& db = *engines[0];
    std::vector<std::string> entities;
    db.write([&](Connection& c) {
      Statement st = c.prepare("SELECT name FROM entities");
      while (st.step()) entities.push_back(st.column_text(0));
      link_names_to_memories_in_tx(db, c, entities);
    });
    const auto [linked, matched] =
        linked_and_matched(db, std::set<std::string>(entities.begin(), entities.end()));
    ASSERT_EQ(linked, matched) << "seed " << seed << ":" << trace;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LinkMarksPropertyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plain";
                         });

}  // namespace
}  // namespace vexlordb::claims
