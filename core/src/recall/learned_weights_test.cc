/*
 * Checks that the learned ranking weights pass through the database and through their JSON text
 * without losing a bit. The store tests work on one row with load_learned_weights and
 * save_learned_weights, both in the form that takes a database and in the one that takes a
 * connection, and damage or delete that row with plain SQL. The file-backed tests set a reader
 * beside an open write, and two engines on one file, to show which weights a recall sees. The
 * remaining tests need no database: they cover to_json and from_json, including the text and
 * values these refuse.
 */
#include "recall/learned_weights.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "base/error.h"
#include "base/test_util.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "memories/write_test_support.h"
#include "recall/recall.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;

// Weights that no default or rounding could produce by accident.
LearnedWeights odd_weights() {
  // 0.1 + 0.2 gives 0.30000000000000004 and nextafter gives the double just above 0.2, so a store
  // that rounds to fewer digits fails the comparison. The generation 2^62 + 3 has no exact double:
  // neighbours there are 1024 apart, so a trip through a double would lose the 3.
  return {0.1 + 0.2, std::nextafter(0.2, 1.0), 1e-300, 2.0, -0.0001, 0.7777777777777777,
          (int64_t{1} << 62) + 3};
}

std::optional<double> updated_at(VexlorDB& db) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT updated_at FROM learned_weights WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return st.column_opt_double(0);
}

class LearnedWeightsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VexlorDB::open(":memory:", 8); }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(LearnedWeightsStoreTest, NewDatabaseHasTheDefaults) {
  const LearnedWeights w = load_learned_weights(*db_);
  EXPECT_EQ(w, LearnedWeights{});
  // The literal pins the numbers themselves; the check against LearnedWeights{} alone would still
  // pass if the struct and the stored row changed together.
  EXPECT_EQ(w, (LearnedWeights{0.50, 0.20, 0.30, 0.25, 0.80, 0.31, 0}));
  EXPECT_EQ(updated_at(*db_), std::nullopt);
}

TEST_F(LearnedWeightsStoreTest, SaveThenLoadIsBitExactAndStampsTheTime) {
  // Set to 7 first, so that the check below can tell a save that leaves this column alone from one
  // that resets it.
  db_->write([](Connection& c) {
    c.execute("UPDATE learned_weights SET feedback_count = 7 WHERE id = 1");
  });
  // The stamp must fall between two clock readings taken around the save, which needs neither a
  // fixed time nor a tolerance.
  const double before = now_secs();
  save_learned_weights(*db_, odd_weights());
  const double after = now_secs();

  const LearnedWeights loaded = load_learned_weights(*db_);
  EXPECT_EQ(loaded, odd_weights());
  EXPECT_EQ(std::signbit(loaded.alpha_imp), true);
  const std::optional<double> stamp = updated_at(*db_);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  EXPECT_EQ(query_int(*db_, "SELECT feedback_count FROM learned_weights"), 7);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights_history"), 0);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST_F(LearnedWeightsStoreTest, TheConnectionFormsWorkInsideACallersTransaction) {
  db_->write([&](Connection& c) {
    save_learned_weights(c, odd_weights());
    // Read on the same connection before the commit, so the load has to see the save that is still
    // pending.
    EXPECT_EQ(load_learned_weights(c), odd_weights());
  });
  EXPECT_EQ(load_learned_weights(*db_), odd_weights());

  // A transaction that rolls back leaves the weights as they were.
  try {
    // The exception leaves the callback after the save, so the write is abandoned. The defaults
    // differ from odd_weights(), which would make a save that slipped through visible.
    db_->write([&](Connection& c) {
      save_learned_weights(c, LearnedWeights{});
      throw VexlorDbError::InvalidInput("abandon");
    });
  } catch (const VexlorDbError&) {
  }
  EXPECT_EQ(load_learned_weights(*db_), odd_weights());
}

TEST_F(LearnedWeightsStoreTest, MissingRowLoadsDefaultsAndSavesNothing) {
  save_learned_weights(*db_, odd_weights());
  db_->write([](Connection& c) { c.execute("DELETE FROM learned_weights"); });
  EXPECT_EQ(load_learned_weights(*db_), LearnedWeights{});
  // A save updates the existing row and never inserts one: with the row gone it succeeds, the
  // count stays 0 and the next load still gives the defaults.
  EXPECT_NO_THROW(save_learned_weights(*db_, odd_weights()));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights"), 0);
  EXPECT_EQ(load_learned_weights(*db_), LearnedWeights{});
}

// A column that is not a number is damage: the row reads as the defaults
// (recall ranks on), and a later save writes it whole again.
TEST_F(LearnedWeightsStoreTest, AColumnThatIsNotANumberReadsAsTheDefaults) {
  // The generation 1.5 is a number but not an integer; it has to count as damage instead of being
  // cut to 1.
  for (const char* sql : {"UPDATE learned_weights SET gate_tau = 'high'",
                          "UPDATE learned_weights SET generation = 'g7'",
                          "UPDATE learned_weights SET generation = 1.5"}) {
    SCOPED_TRACE(sql);
    db_->write([&](Connection& c) {
      // Repairs both columns before each case, so that the damage of the case before cannot be
      // what makes this load fall back.
      c.execute("UPDATE learned_weights SET gate_tau = 0.25, generation = 0");
      c.execute(sql);
    });
    EXPECT_EQ(load_learned_weights(*db_), LearnedWeights{});
  }
  LearnedWeights saved;
  saved.gate_tau = 0.25;
  saved.generation = 3;
  // The row still holds the generation 1.5 of the last case; the save has to overwrite it for the
  // load to return 3.
  save_learned_weights(*db_, saved);
  EXPECT_EQ(load_learned_weights(*db_), saved);
}

TEST(LearnedWeightsFileTest, ARecallReadsTheCommittedWeightsOnAReader) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("w.db"), 8);
  // Asserted first because the rest of the test is about readers; with an empty pool it would show
  // nothing about them.
  ASSERT_GT(db->read_pool_size(), 0u);
  save_learned_weights(*db, odd_weights());
  EXPECT_EQ(load_learned_weights(*db), odd_weights());
  // Readers do not wait for a write in progress: they see the last commit.
  std::promise<void> written;
  std::promise<void> read_done;
  // The two promises fix the order: the defaults are saved but not committed, the main thread
  // loads, and only then may the writer finish. A load that waited for the writer would hang here,
  // because the writer is itself waiting for read_done.
  std::thread writer([&] {
    WriteScope scope = db->begin_write();
    save_learned_weights(scope.conn(), LearnedWeights{});
    written.set_value();
    read_done.get_future().wait();
  });
  written.get_future().wait();
  EXPECT_EQ(load_learned_weights(*db), odd_weights());
  read_done.set_value();
  // The scope ends with the thread's function, without a commit; joining first makes sure that
  // this has happened before the last load.
  writer.join();
  EXPECT_EQ(load_learned_weights(*db), odd_weights());  // rolled back
}

// Two engines on one file: a learning run or a rollback of the other
// engine rewrites the live row in place (no log entry), and this engine's
// next recall ranks with what it wrote and records its generation.
TEST(LearnedWeightsFileTest, ARecallRanksWithTheWeightsAnotherEngineWrote) {
  testing::TempDir dir;
  const std::string path = dir.file("w.db");
  auto a = VexlorDB::open(path, 8);
  auto b = VexlorDB::open(path, 8);
  testing::store_memory(*a, {.rid = "m", .embedding = testing::seeded_vector(8, 1)});
  RecallQuery q(testing::seeded_vector(8, 2), 5);
  q.skip_reinforce = true;
  auto score_of = [&](VexlorDB& db) {
    const std::vector<RecallResult> hits = recall(db, q);
    EXPECT_EQ(hits.size(), 1u);
    // An empty result has already failed the expectation above; NaN only avoids indexing an empty
    // vector.
    return hits.empty() ? std::nan("") : hits[0].score;
  };
  const double with_defaults = score_of(*a);  // the defaults are read and kept
  EXPECT_EQ(current_learned_weights(*a), LearnedWeights{});

  struct Case {
    std::string name;
    LearnedWeights weights;
  };
  // Both cases carry generation 1, so an engine that looked for a changed generation alone would
  // keep ranking with the first set during the second case.
  const Case cases[] = {
      {"swap", {0.8, 0.1, 0.1, 0.3, 1.2, 0.5, 1}},
      // A rollback writes older weights under the same generation.
      {"rollback", {0.6, 0.2, 0.2, 0.2, 0.4, 0.1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_learned_weights(*b, c.weights);
    const double score = score_of(*a);
    EXPECT_EQ(current_learned_weights(*a), c.weights);
    EXPECT_NE(score, with_defaults);
    // An engine opened just now has kept no weights from before, so its score is the reference for
    // what the file holds.
    auto fresh = VexlorDB::open(path, 8);
    EXPECT_NEAR(score, score_of(*fresh), 1e-6);
  }

  // The six weights equal the defaults and only the generation is new, so the 2 in the impression
  // must come from the row just written.
  save_learned_weights(*b, {0.5, 0.2, 0.3, 0.25, 0.8, 0.31, 2});
  q.skip_reinforce = false;
  ASSERT_EQ(recall(*a, q).size(), 1u);
  EXPECT_EQ(query_int(*a, "SELECT weight_generation FROM recall_impressions"), 2);
}

std::string weights_json(double w, int64_t generation) {
  LearnedWeights lw{w, w, w, w, w, w, generation};
  return lw.to_json();
}

TEST(LearnedWeightsTest, WritesKeysInOrderWithShortestNumbers) {
  EXPECT_EQ(LearnedWeights{}.to_json(),
            R"({"w_sim":0.5,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,)"
            R"("keyword_boost":0.31,"generation":0})");
  EXPECT_EQ(weights_json(0.5, 3),
            R"({"w_sim":0.5,"w_decay":0.5,"w_recency":0.5,"gate_tau":0.5,"alpha_imp":0.5,)"
            R"("keyword_boost":0.5,"generation":3})");
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep their ".0", so the text still reads as a floating point number. The digits
  // are the fewest that read back exactly: 0.1 + 0.2 needs 17 of them, the smallest denormal only
  // one.
  const Case cases[] = {
      {1.0, "1.0"},         {2.0, "2.0"},        {0.0, "0.0"},
      {-0.0, "-0.0"},       {123456.0, "123456.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},      {1e20, "1e+20"},     {-2.5, "-2.5"},
      {0.00001, "0.00001"}, {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    LearnedWeights lw;
    lw.w_sim = c.value;
    std::string text = lw.to_json();
    // w_sim is the first key, so the text up to the first comma is the opening brace, that key and
    // its number.
    EXPECT_EQ(text.substr(0, text.find(',')), std::string(R"({"w_sim":)") + c.text);
  }
}

TEST(LearnedWeightsTest, RoundTripsBitForBit) {
  // The fixed seed draws the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    LearnedWeights lw;
    for (double* w : {&lw.w_sim, &lw.w_decay, &lw.w_recency, &lw.gate_tau, &lw.alpha_imp,
                      &lw.keyword_boost}) {
      // The raw bits reach denormals and huge values as well as ordinary ones. Patterns that mean
      // infinity or NaN are drawn again, because to_json refuses them.
      do {
        *w = std::bit_cast<double>(rng());
      } while (!std::isfinite(*w));
    }
    lw.generation = static_cast<int64_t>(rng());
    LearnedWeights back = LearnedWeights::from_json(lw.to_json());
    // Compared as bits because == takes -0.0 and 0.0 as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(back.w_sim), std::bit_cast<uint64_t>(lw.w_sim));
    EXPECT_EQ(std::bit_cast<uint64_t>(back.keyword_boost),
              std::bit_cast<uint64_t>(lw.keyword_boost));
    ASSERT_EQ(back, lw) << lw.to_json();
  }
  // The smallest int64_t has no positive counterpart, so a reader that took the digits first and
  // negated them afterwards would overflow on it.
  LearnedWeights extremes{-0.0, 1e300, -1e-300, 0, 1, 2, std::numeric_limits<int64_t>::min()};
  LearnedWeights back = LearnedWeights::from_json(extremes.to_json());
  EXPECT_TRUE(std::signbit(back.w_sim));
  EXPECT_EQ(back, extremes);
}

TEST(LearnedWeightsTest, ReadsAnyOrderExtraMembersAndArrays) {
  const LearnedWeights expected{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 3};
  // The second text repeats the unknown member "note" and hides known names inside it: only names
  // at the top level count, and only known ones must be unique. The array form takes the values in
  // field order.
  const char* texts[] = {
      R"({"generation":3,"keyword_boost":0.5,"alpha_imp":0.5,"gate_tau":0.5,"w_recency":0.5,)"
      R"("w_decay":0.5,"w_sim":0.5,"extra":1})",
      R"( { "w_sim" : 0.5 , "note":{"w_sim":[1,{"generation":"x"}]}, "w_decay":0.5,
         "w_recency":0.5,"gate_tau":5e-1,"alpha_imp":0.5,"keyword_boost":0.5,"generation":3,
         "note":null } )"
      "\n\t",
      R"([0.5,0.5,0.5,0.5,0.5,0.5,3])",
  };
  for (const char* text : texts) EXPECT_EQ(LearnedWeights::from_json(text), expected) << text;
  // Integers are accepted for weights.
  EXPECT_EQ(LearnedWeights::from_json(
                R"({"w_sim":1,"w_decay":0,"w_recency":-2,"gate_tau":0.5,"alpha_imp":0.5,)"
                R"("keyword_boost":0.5,"generation":-4})")
                .w_recency,
            -2.0);
}

TEST(LearnedWeightsTest, RefusesMalformedText) {
  // Holds four valid fields, so that each object below is wrong in one place and the message can
  // be tied to it.
  const std::string good_tail =
      R"("w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,"keyword_boost":0.31)";
  struct Case {
    std::string text;
    const char* message_part;
  };
  // Near misses matter most here: 9223372036854775808 is one above the largest int64_t, 3.0 is
  // whole but written as a floating point number, and 1e400 is too large for a double. The arrays
  // of 6 and 8 values miss the required 7 on either side.
  const Case cases[] = {
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + "}", "missing field `generation`"},
      {R"({"w_sim":0.5,"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "duplicate field `w_sim`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0,"x":1,"generation":1})",
       "duplicate field `generation`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0} x)", "parse error"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":0}{})", "parse error"},
      {R"({"w_sim":null,"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "invalid type: null, expected a number for field `w_sim`"},
      {R"({"w_sim":"0.5","w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "expected a number for field `w_sim`"},
      {R"({"w_sim":[0.5],"w_decay":0.2,)" + good_tail + R"(,"generation":0})",
       "invalid type: sequence, expected a number"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":3.0})",
       "invalid type: floating point `3.0`, expected an integer of 64 bits for field `generation`"},
      {R"({"w_sim":0.5,"w_decay":0.2,)" + good_tail + R"(,"generation":9223372036854775808})",
       "expected an integer of 64 bits for field `generation`"},
      {R"({"w_sim":1e400,"w_decay":0.2,)" + good_tail + R"(,"generation":0})", "1e400"},
      {R"({"w_sim":NaN,"w_decay":0.2,)" + good_tail + R"(,"generation":0})", "parse error"},
      {"5", "invalid type: integer `5`, expected the learned weights (an object)"},
      {R"("weights")", "expected the learned weights (an object)"},
      {"null", "expected the learned weights (an object)"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5]", "invalid length 6"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5,1,2]", "invalid length 8"},
      {"[0.5,0.5,0.5,0.5,0.5,0.5,0.5]", "expected an integer of 64 bits"},
      {"", "parse error"},
      {"{", "parse error"},
  };
  for (const Case& c : cases) {
    try {
      LearnedWeights::from_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << c.text;
      // Only a part of the message is compared, which leaves the wording around it free to change.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

TEST(LearnedWeightsTest, RefusesToWriteNonFiniteWeights) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    LearnedWeights lw;
    lw.gate_tau = bad;
    try {
      lw.to_json();
      ADD_FAILURE() << "wrote " << bad;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization);
      // The message has to name the field, since the caller would otherwise not know which of the
      // six weights is bad.
      EXPECT_NE(std::string(e.what()).find("gate_tau"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vexlordb::recall
