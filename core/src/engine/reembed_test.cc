/*
 * Checks the status decoder in two steps: a table of texts that must or must not decode, then the
 * field values of texts that do, both given and defaulted.
 */
#include "engine/reembed.h"

#include <gtest/gtest.h>

namespace vexlordb {
namespace {

TEST(ReembedStatusTest, DecodingTable) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // Each rejected text breaks one rule: the case of the phase, an unknown phase, a negative or
  // fractional generation, a missing key, a top-level array, and bad syntax.
  const std::vector<Case> cases = {
      {R"({"generation": 3, "phase": "Encoding"})", true},
      {R"({"generation": 3, "phase": "encoding"})", false},
      {R"({"generation": 3, "phase": "Sleeping"})", false},
      {R"({"generation": -1, "phase": "Probing"})", false},
      {R"({"generation": 2.5, "phase": "Probing"})", false},
      {R"({"phase": "Probing"})", false},
      {R"({"generation": 3})", false},
      {R"([3, "Probing"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reembed_status(c.json).has_value(), c.decodes) << c.json;
}

TEST(ReembedStatusTest, DefaultsAndFields) {
  auto minimal = decode_reembed_status(R"({"generation": 3, "phase": "Encoding"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->generation, 3u);
  EXPECT_EQ(minimal->phase, ReembedPhase::Encoding);
  EXPECT_EQ(minimal->old_embedder, "");
  EXPECT_EQ(minimal->new_embedder_name, "");
  EXPECT_EQ(minimal->old_dim, 0u);
  EXPECT_EQ(minimal->started_at_unix, 0);
  EXPECT_EQ(minimal->write_policy, ReembedWritePolicy::Queue);

  auto full = decode_reembed_status(
      R"({"generation": 4, "phase": "Aborted", "old_embedder": "a", "new_embedder_name": "b",
          "old_dim": 384, "started_at_unix": 12.5, "write_policy": "Pause"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->old_dim, 384u);
  EXPECT_EQ(full->started_at_unix, 12.5);
  EXPECT_EQ(full->write_policy, ReembedWritePolicy::Pause);
  EXPECT_EQ(reembed_phase_name(full->phase), "Aborted");

  // A negative start time is raised to 0 and does not reject the status.
  EXPECT_EQ(decode_reembed_status(
                R"({"generation": 1, "phase": "Probing", "started_at_unix": -5,
                    "write_policy": "pause"})")
                ->started_at_unix,
            0);
  // Wrong case has a different effect here than in the phase: "encoding" fails the whole decode,
  // while "pause" just leaves the default policy.
  EXPECT_EQ(decode_reembed_status(R"({"generation": 1, "phase": "Probing", "write_policy": "pause"})")
                ->write_policy,
            ReembedWritePolicy::Queue);
}

}  // namespace
}  // namespace vexlordb
