/*
 * Checks which caller actions become ranking labels, with what polarity, and on which recall's
 * impression. The fixture serves two memories through one recall, because a label needs an earlier
 * impression; tests then act on them and compare the table's rows as text. A rid that was never
 * served is the counterexample in several tests. The last test swaps in an encrypted database to
 * look at what is stored for a verdict.
 */
#include "recall/ranking_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/subsystems.h"
#include "recall/pipeline_test_support.h"

namespace vexlordb::recall {
namespace {

using vexlordb::testing::axis;
using vexlordb::testing::query_int;

class FeedbackTest : public vexlordb::testing::RecallTest {
 protected:
  // Two memories served by one recall.
  void SetUp() override {
    RecallTest::SetUp();
    a_ = add(axis(0), "alpha");
    b_ = add(axis(1), "beta");
    recall(query(5));
  }
  // One "rid|source|polarity|weight" string per label, oldest first; rowid breaks ties, so labels
  // stored within one clock reading keep their insertion order.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare(
        "SELECT rid, source, polarity, weight FROM ranking_labels ORDER BY created_at, rowid");
    while (st.step()) {
      out.push_back(st.column_text(0) + "|" + st.column_text(1) + "|" + st.column_text(2) + "|" +
                    st.column_text(3));
    }
    return out;
  }
  // Leaves query, score and rank unset, so those columns are stored as NULL.
  FeedbackInput verdict(const std::string& rid, const std::string& feedback) {
    FeedbackInput in;
    in.rid = rid;
    in.feedback = feedback;
    return in;
  }

  std::string a_, b_;
};

TEST_F(FeedbackTest, OnlyExactlyIrrelevantIsNegative) {
  recall_feedback(*db_, verdict(a_, "irrelevant"));
  recall_feedback(*db_, verdict(b_, "Irrelevant"));
  recall_feedback(*db_, verdict(b_, "relevant"));  // second explicit label: ignored
  // Three verdicts give two labels: the capitalised "Irrelevant" counts as positive, and the later
  // "relevant" for b_ meets the explicit label already on that impression.
  EXPECT_EQ(labels(), (std::vector<std::string>{a_ + "|explicit|-1|1.0", b_ + "|explicit|1|1.0"}));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_feedback"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT feedback_count FROM learned_weights"), 3);
  // A memory never served keeps the verdict but gets no label.
  recall_feedback(*db_, verdict("never-served", ""));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_feedback WHERE rid = 'never-served' "
                            "AND query_text IS NULL AND query_embedding IS NULL"),
            1);
  EXPECT_EQ(labels().size(), 2u);
}

TEST_F(FeedbackTest, RejectionsCountNewLabelsOnly) {
  EXPECT_EQ(reject_recalled(*db_, std::vector<std::string>{}), 0u);
  // Only the first a_ stores a row: the second repeats source, episode and rid, and the last rid
  // has no impression, so the count is 1 of 3.
  EXPECT_EQ(reject_recalled(*db_, std::vector<std::string>{a_, a_, "never-served"}), 1u);
  recall_feedback(*db_, verdict(a_, "relevant"));  // another source: both labels stay
  EXPECT_EQ(labels(), (std::vector<std::string>{a_ + "|rejected_refine|-1|0.5",
                                                a_ + "|explicit|1|1.0"}));
  // b_ was served, so the impression lookup succeeds; false comes from the table ignoring the row,
  // here for the source and below for polarity 0.
  EXPECT_FALSE(record_ranking_label(*db_, b_, "served", 1.0, 1));
  EXPECT_FALSE(record_ranking_label(*db_, b_, "explicit", 1.0, 0));
}

// A caller's act on a memory queues its "caller_used" label behind the
// recalls before it: the label goes to the impression of the recall that
// showed the memory before the act, even when a later recall is queued
// before the queue commits, and once per impression.
TEST_F(FeedbackTest, CallerUsedLabelsTheRecallBeforeTheAct) {
  subsystems::note_caller_used(*db_, a_);
  subsystems::note_caller_used(*db_, "never-served");
  recall(query(5));
  subsystems::note_caller_used(*db_, a_);
  subsystems::note_caller_used(*db_, a_);  // the same impression: ignored
  EXPECT_EQ(labels(), (std::vector<std::string>{a_ + "|caller_used|1|0.3",
                                                a_ + "|caller_used|1|0.3"}));
  // The join proves that each label's episode really showed that rid, and the distinct count of 2
  // that the acts before and after the second recall landed on different impressions.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(DISTINCT l.episode_id) FROM ranking_labels l JOIN "
                            "recall_impressions i ON i.episode_id = l.episode_id AND i.rid = "
                            "l.rid"),
            2);
  // The oldest episode holds exactly the first act's label. Were labels looked up by commit time
  // instead of act time, that label could go to the second recall and leave 0 here.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM ranking_labels WHERE episode_id = (SELECT "
                            "episode_id FROM recall_impressions ORDER BY created_at LIMIT 1)"),
            1);
}

TEST_F(FeedbackTest, QueryIsSealedOnAnEncryptedDatabase) {
  vexlordb::testing::TempDir dir;
  db_ = VexlorDB::open_encrypted(dir.file("enc.db"), vexlordb::testing::kRecallDim,
                                 std::vector<uint8_t>(32, 9));
  // No memory "m1" is added to this database: a verdict row is kept whether or not its rid was
  // ever recalled.
  FeedbackInput in = verdict("m1", "relevant");
  in.query_text = "where did I park the car";
  in.query_embedding = std::vector<float>{1.5f, 2.5f};
  recall_feedback(*db_, in);
  // Two 32-bit floats take 8 bytes unsealed, so a longer blob shows that the vector was not stored
  // plain.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM recall_feedback WHERE instr(query_text, "
                            "'park the car') = 0 AND length(query_embedding) > 8"),
            1);
  // The lambda releases the writer guard and statement before decryption. It uses EXPECT_TRUE
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  const std::string stored = [&] {
    ConnectionGuard c = db_->writer();
    Statement st = c->prepare("SELECT query_text FROM recall_feedback");
    EXPECT_TRUE(st.step());
    return st.column_text(0);
  }();
  EXPECT_EQ(db_->encryption()->decrypt_string(stored), "where did I park the car");
  // db_ is a fixture member and would outlive the local `dir`, so the database is let go before
  // the directory object is destroyed.
  db_.reset();
}

}  // namespace
}  // namespace vexlordb::recall
