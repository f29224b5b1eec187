/*
 * Checks the publication rules of SearchStateSlot through derive(): which generations are
 * accepted, what a failed derivation leaves behind, and that a snapshot keeps its contents after
 * later changes. One test lets four threads derive at once and watches the generation each of them
 * reads. The slot tests start from first_state(), while the last test covers the two forms of
 * EmbeddingProvenance on their own.
 */
#include "vector/search_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vexlordb {
namespace {

// The provenance and the index use the same dimension, 8, and the index seed is fixed; no embedder
// is attached.
SearchState first_state(uint64_t generation) {
  SearchState s;
  s.provenance = EmbeddingProvenance::unidentified(8);
  s.delta = DeltaIndex::from_cold_with_age(HnswIndex(8, HnswIndex::Seed{1, 2, 3, 4}), 256,
                                           std::chrono::seconds(60));
  s.generation = generation;
  return s;
}

TEST(SearchStateTest, DeriveRefusesLowerGenerationAndAcceptsEqual) {
  SearchStateSlot slot(first_state(5));
  EXPECT_EQ(slot.search_generation(), 5u);

  try {
    slot.derive([](SearchState& lower) {
      lower.generation = 4;
      // Set along with the generation so that the check after the throw can tell that no part of
      // the edited copy was published.
      lower.embedder_name = "lower";
    });
    FAIL() << "published a lower generation";
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StaleGeneration);
    EXPECT_STREQ(e.what(),
                 "search state publish stale generation: current_generation=5, "
                 "attempted_generation=4. Caller must re-read search_state and rebuild before "
                 "retrying.");
  }
  EXPECT_EQ(slot.search_generation(), 5u);
  EXPECT_FALSE(slot.load()->embedder_name.has_value());

  // The edit leaves the copied generation at 5, so this publishes an equal generation.
  slot.derive([](SearchState& equal) { equal.embedder_name = "attached"; });
  EXPECT_EQ(slot.load()->embedder_name, "attached");
  EXPECT_EQ(slot.search_generation(), 5u);

  slot.derive([](SearchState& higher) { higher.generation = 6; });
  EXPECT_EQ(slot.search_generation(), 6u);
}

TEST(SearchStateTest, SnapshotsOutliveLaterPublications) {
  SearchStateSlot slot(first_state(0));
  const auto before = slot.load();
  slot.derive([](SearchState& s) {
    s.embedder_fingerprint = "fp";
    s.provenance = EmbeddingProvenance::identified("fp", "model", 8);
  });
  const auto after = slot.load();
  EXPECT_FALSE(before->embedder_fingerprint.has_value());
  EXPECT_FALSE(before->provenance.is_identified());
  EXPECT_EQ(after->embedder_fingerprint, "fp");
  EXPECT_EQ(after->delta, before->delta) << "derived states share the delta index";
  EXPECT_EQ(after->generation, before->generation);

  // A derivation that throws publishes nothing.
  EXPECT_THROW(slot.derive([](SearchState& s) {
    s.generation = 99;
    throw VexlorDbError::InvalidInput("refused");
  }),
               VexlorDbError);
  // Comparing shared pointers compares addresses: the very same state object must still be
  // current, not just an equal one.
  EXPECT_EQ(slot.load(), after);
}

// Racing publishers with rising generations: the highest generation ends up
// published and nothing ever goes back.
TEST(SearchStateTest, ConcurrentPublishersNeverGoBack) {
  SearchStateSlot slot(first_state(0));
  std::atomic<bool> went_back{false};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint64_t last_seen = 0;
      for (uint64_t g = 1; g <= 500; ++g) {
        try {
          // The values are distinct across threads and rise within each one: thread 3 tries 7, 11
          // and so on up to 2003. A thread overtaken by a higher value gets StaleGeneration, which
          // is an expected outcome here.
          slot.derive([&](SearchState& s) { s.generation = g * 4 + t; });
        } catch (const VexlorDbError& e) {
          EXPECT_EQ(e.kind(), ErrorKind::StaleGeneration);
        }
        const uint64_t now = slot.search_generation();
        // Each thread compares its own successive reads, so a drop means that the published
        // generation itself fell between them.
        if (now < last_seen) went_back = true;
        last_seen = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(went_back);
  // Thread 3 tries 500 * 4 + 3 = 2003 last; no other attempt is higher, so it cannot be refused
  // and must remain.
  EXPECT_EQ(slot.search_generation(), 500u * 4 + 3);
}

TEST(EmbeddingProvenanceTest, FormsAndDimension) {
  const auto identified = EmbeddingProvenance::identified("abc", std::nullopt, 64);
  const auto unidentified = EmbeddingProvenance::unidentified(384);
  EXPECT_TRUE(identified.is_identified());
  EXPECT_EQ(identified.dim(), 64u);
  EXPECT_EQ(identified.as_identified()->digest, "abc");
  EXPECT_FALSE(identified.as_identified()->name.has_value());
  EXPECT_FALSE(unidentified.is_identified());
  EXPECT_EQ(unidentified.as_identified(), nullptr);
  EXPECT_EQ(unidentified.dim(), 384u);
  EXPECT_NE(identified, EmbeddingProvenance::identified("abc", "name", 64));
  EXPECT_EQ(unidentified, EmbeddingProvenance::unidentified(384));
}

}  // namespace
}  // namespace vexlordb
