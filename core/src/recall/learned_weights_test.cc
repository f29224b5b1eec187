#include "recall/learned_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "base/error.h"
#include "base/test_util.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace vexlordb::recall {
namespace {

using testing::query_int;

// Weights that no default or rounding could produce by accident.
LearnedWeights odd_weights() {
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
  EXPECT_EQ(w, (LearnedWeights{0.50, 0.20, 0.30, 0.25, 0.80, 0.31, 0}));
  EXPECT_EQ(updated_at(*db_), std::nullopt);
}

TEST_F(LearnedWeightsStoreTest, SaveThenLoadIsBitExactAndStampsTheTime) {
  db_->write([](Connection& c) {
    c.execute("UPDATE learned_weights SET feedback_count = 7 WHERE id = 1");
  });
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
    EXPECT_EQ(load_learned_weights(c), odd_weights());
  });
  EXPECT_EQ(load_learned_weights(*db_), odd_weights());

  // A transaction that rolls back leaves the weights as they were.
  try {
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
  EXPECT_NO_THROW(save_learned_weights(*db_, odd_weights()));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM learned_weights"), 0);
  EXPECT_EQ(load_learned_weights(*db_), LearnedWeights{});
}

TEST_F(LearnedWeightsStoreTest, AColumnThatIsNotANumberIsADatabaseError) {
  for (const char* sql : {"UPDATE learned_weights SET gate_tau = 'high'",
                          "UPDATE learned_weights SET generation = 'g7'",
                          "UPDATE learned_weights SET generation = 1.5"}) {
    SCOPED_TRACE(sql);
    db_->write([&](Connection& c) {
      c.execute("UPDATE learned_weights SET gate_tau = 0.25, generation = 0");
      c.execute(sql);
    });
    try {
      load_learned_weights(*db_);
      ADD_FAILURE() << "no error";
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Database);
    }
  }
}

TEST(LearnedWeightsFileTest, ARecallReadsTheCommittedWeightsOnAReader) {
  testing::TempDir dir;
  auto db = VexlorDB::open(dir.file("w.db"), 8);
  ASSERT_GT(db->read_pool_size(), 0u);
  save_learned_weights(*db, odd_weights());
  EXPECT_EQ(load_learned_weights(*db), odd_weights());
  // Readers do not wait for a write in progress: they see the last commit.
  std::promise<void> written;
  std::promise<void> read_done;
  std::thread writer([&] {
    WriteScope scope = db->begin_write();
    save_learned_weights(scope.conn(), LearnedWeights{});
    written.set_value();
    read_done.get_future().wait();
  });
  written.get_future().wait();
  EXPECT_EQ(load_learned_weights(*db), odd_weights());
  read_done.set_value();
  writer.join();
  EXPECT_EQ(load_learned_weights(*db), odd_weights());  // rolled back
}

}  // namespace
}  // namespace vexlordb::recall
