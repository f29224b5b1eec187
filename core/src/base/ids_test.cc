/*
 * Tests id minting through new_id() and, with fixed inputs, the stamp and byte-layout steps
 * beneath it. The new_id() tests run on the real clock and the generator shared by the whole
 * process, so they check shape, order and uniqueness rather than exact ids. The Uuid7Sequence
 * tests pass in the clock reading and random bits and can compare exact results. The remaining
 * tests check the time helpers and pin the output of name_derived_id().
 */
#include "base/ids.h"
#include "base/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/time.h"

namespace vexlordb {
namespace {

// The 7 is the version nibble; [89ab] are the four digits whose top two bits are the variant 10.
const std::regex kUuid7Pattern(
    "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

uint64_t id_unix_ms(const std::string& id) {
  // The first 12 hex digits are the 48-bit time; the hyphen at index 8 is skipped, so
  // "01234567-89ab" reads as 0x0123456789ab.
  return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

TEST(NewIdTest, HasVersion7LayoutAndCurrentTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string id = new_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(std::regex_match(id, kUuid7Pattern)) << id;
  EXPECT_EQ(id[14], '7');
  // The generator may run at most a few ms ahead after counter overflow.
  EXPECT_GE(id_unix_ms(id) + 10'000, static_cast<uint64_t>(before));
  // The slack equals kMaxClockRegressionMs: after a step back of up to 10 seconds the sequence
  // keeps its old, later timestamp.
  EXPECT_LE(id_unix_ms(id), static_cast<uint64_t>(before) + 10'000);
}

TEST(NewIdTest, BackToBackIdsIncrease) {
  std::string previous = new_id();
  for (int i = 0; i < 1000; ++i) {
    std::string next = new_id();
    // Comparing text is enough, since fixed-width lowercase hex sorts like the bytes it stands
    // for.
    ASSERT_LT(previous, next);
    previous = next;
  }
}

TEST(NewIdTest, ConcurrentThreadsMintUniqueIncreasingIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10'000;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::string>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&minted, t] {
      minted[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) minted[t].push_back(new_id());
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& ids : minted) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(std::regex_match(ids[i], kUuid7Pattern)) << ids[i];
      if (i > 0) {
        // Order is checked within one thread only, as the interleaving between threads is not
        // recorded; across threads the set below checks uniqueness.
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(NewIdTest, ForkedChildNeverRepeatsParentIds) {
  constexpr int kCount = 1000;
  for (int i = 0; i < 10; ++i) new_id();  // the parent's generator holds state

  std::set<std::string> parent_ids;
  std::optional<std::string> from_child = testing::run_forked(
      [&] {
        std::string out;
        // Joined without a separator: each id has 36 characters, so the test can cut them apart by
        // position.
        for (int i = 0; i < kCount; ++i) out += new_id();
        return out;
      },
      [&] {
        for (int i = 0; i < kCount; ++i) parent_ids.insert(new_id());
      });
  ASSERT_TRUE(from_child);
  const std::string& received = *from_child;

  // Must hold before the loop, which cuts out 36 characters at each multiple of 36.
  ASSERT_EQ(received.size(), static_cast<size_t>(36 * kCount));
  for (int i = 0; i < kCount; ++i) {
    std::string id = received.substr(36 * i, 36);
    EXPECT_TRUE(std::regex_match(id, kUuid7Pattern)) << id;
    EXPECT_EQ(parent_ids.count(id), 0u) << "child repeated parent id " << id;
  }
}

TEST(Uuid7SequenceTest, StampsFollowTheClockAndCounter) {
  using Stamp = Uuid7Sequence::Stamp;
  constexpr uint64_t kMax = Uuid7Sequence::kCounterMax;
  struct Case {
    const char* name;
    std::optional<Stamp> last;  // nothing: a fresh sequence
    uint64_t now_ms;
    uint64_t random_start;
    Stamp expected;
  };
  // The two step-back rows sit on either side of the limit: 10'000 + 10'000 is not less than
  // 20'000, so the sequence counts up, while 9'999 + 10'000 is, so it restarts. In the masked row,
  // kMax >> 1 is 2^41 - 1, the largest start a fresh counter can have.
  const Case cases[] = {
      {"first stamp", std::nullopt, 1000, 7, {1000, 7}},
      {"start masked to 41 bits", std::nullopt, 1000, ~uint64_t{0}, {1000, (kMax >> 1)}},
      {"same millisecond counts", Stamp{1000, 7}, 1000, 99, {1000, 8}},
      {"new millisecond restarts counter", Stamp{1000, 7}, 1001, 3, {1001, 3}},
      {"small step back keeps timestamp", Stamp{1000, 7}, 995, 99, {1000, 8}},
      {"10 s step back keeps timestamp", Stamp{20'000, 7}, 10'000, 99, {20'000, 8}},
      {"larger step back restarts", Stamp{20'000, 7}, 9'999, 5, {9'999, 5}},
      {"counter overflow borrows next ms", Stamp{1000, kMax}, 1000, 4, {1001, 4}},
  };
  for (const Case& c : cases) {
    Uuid7Sequence seq = c.last ? Uuid7Sequence(*c.last) : Uuid7Sequence();
    Stamp got = seq.next(c.now_ms, c.random_start);
    EXPECT_EQ(got.unix_ms, c.expected.unix_ms) << c.name;
    EXPECT_EQ(got.counter, c.expected.counter) << c.name;
  }
}

TEST(Uuid7SequenceTest, BytesCarryTimestampCounterAndTail) {
  struct Case {
    Uuid7Sequence::Stamp stamp;
    uint32_t tail;
    const char* text;
  };
  // The rows probe where the counter is split. Bit 30 is the lowest of its top 12 bits and shows
  // up as 7001; 0x3fffffff fills just the low 30 bits, giving bfff-ffff and leaving 7000
  // untouched.
  const Case cases[] = {
      {{0x0123456789ab, 0}, 0, "01234567-89ab-7000-8000-000000000000"},
      {{0x0123456789ab, Uuid7Sequence::kCounterMax}, 0xdeadbeef,
       "01234567-89ab-7fff-bfff-ffffdeadbeef"},
      {{1, uint64_t{1} << 30}, 1, "00000000-0001-7001-8000-000000000001"},
      {{1, 0x3fffffff}, 0, "00000000-0001-7000-bfff-ffff00000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_uuid(uuid7_bytes(c.stamp, c.tail)), c.text);
  }
}

TEST(NowSecsTest, MatchesSystemClockWithSubsecondPart) {
  double chrono_now = std::chrono::duration<double>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  double a = now_secs();
  EXPECT_NEAR(a, chrono_now, 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  double b = now_secs();
  // Would nearly always fail if now_secs() returned whole seconds, as the sleep lasts only 3 ms.
  EXPECT_GT(b, a);
  EXPECT_LT(b - a, 60.0);
}

TEST(WallClockMsTest, MatchesNowSecsInMilliseconds) {
  double before = now_secs();
  uint64_t ms = wall_clock_ms();
  double after = now_secs();
  // The millisecond reading must fall between the two readings in seconds; one millisecond either
  // way allows for rounding.
  EXPECT_GE(static_cast<double>(ms), std::floor(before * 1000) - 1);
  EXPECT_LE(static_cast<double>(ms), after * 1000 + 1);
}

// Stored ids are derived with this function: its output must never change.
TEST(NameDerivedIdTest, FixedOutputVersionEightAndVariant) {
  // The third group starts with the version digit 8, and the fourth with 9, whose top bits are the
  // variant 10.
  EXPECT_EQ(name_derived_id("edge-conflict:1:1:abemail"), "5b4d5fe2-faf5-84aa-9e8b-d445dd53ea01");
  EXPECT_EQ(name_derived_id("relate:x"), "e3c483da-49dc-8c2f-9e1f-661cc3eb8c59");
  EXPECT_NE(name_derived_id("relate:x"), name_derived_id("relate:y"));
}

}  // namespace
}  // namespace vexlordb
