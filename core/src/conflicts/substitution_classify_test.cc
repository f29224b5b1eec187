/*
 * Runs pairs of texts through the classifier and checks both the kind and the exact label. The
 * fixture fills an in-memory database with entities of several types and with two categories, one
 * active and one provisional, so that each stage of the classifier has inputs that match and
 * inputs that must not. The table then covers the stages roughly in the order in which the
 * classifier tries them.
 */
#include "conflicts/substitution_classify.h"

#include <gtest/gtest.h>

#include "conflicts/scan_test_support.h"
#include "conflicts/substitution_store.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine_test_support.h"

namespace vexlordb::conflicts {
namespace {

class SubstitutionClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VexlorDB::open(":memory:", 8);
    testing::put_entity(*db_, "Zoë Quinn", "person");
    testing::put_entity(*db_, "rustlang", "tech");
    testing::put_entity(*db_, "golang", "tech");
    // Two entities of type "unknown" still count as a substitution, so this pair expects a label
    // although its kind is kMinor.
    testing::put_entity(*db_, "blorp", "unknown");
    testing::put_entity(*db_, "fizz", "unknown");
    // Stored in capitals and asked for as "Ödön": the two meet only because names are folded by
    // Unicode rules, not by SQLite's ASCII-only LOWER.
    testing::put_entity(*db_, "ÖDÖN", "person");
    // Numbers are entities ("tech" by their typing), but values.
    testing::put_entity(*db_, "9:00", "tech");
    testing::put_entity(*db_, "10:30", "tech");
    db_->write([&](Connection& c) {
      const RowStamp stamp = new_row_stamp(*db_);
      const std::string weak = ensure_substitution_category(c, "weak", "active", stamp).id;
      const std::string off = ensure_substitution_category(c, "asleep", "provisional", stamp).id;
      // Written as plain rows so that confidence and category can be set one by one. Alder's 0.5
      // is the only low confidence, and cedar and douglas sit in the provisional category; both
      // pairs must find no match although their members are active.
      c.execute(
          "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
          "confidence, source, status, created_at, updated_at, hlc, origin_actor) VALUES "
          "('m1', ?1, 'alder', 'alder', 0.5, 'user_confirmed', 'active', 1, 1, x'00', 'a'), "
          "('m2', ?1, 'birch', 'birch', 0.9, 'user_confirmed', 'active', 1, 1, x'00', 'a'), "
          "('m3', ?2, 'cedar', 'cedar', 0.9, 'user_confirmed', 'active', 1, 1, x'00', 'a'), "
          "('m4', ?2, 'douglas', 'douglas', 0.9, 'user_confirmed', 'active', 1, 1, x'00', 'a'), "
          "('m5', ?1, 'red oak', 'red oak', 0.9, 'user_confirmed', 'active', 1, 1, x'00', 'a'), "
          "('m6', ?1, 'ash', 'ash', 0.9, 'user_confirmed', 'active', 1, 1, x'00', 'a')",
          weak, off);
    });
  }
  // Holds the writer for the whole call, as the classifier expects of its caller. A new index for
  // each call means that the entity table is read afresh for each pair.
  SubstitutionVerdict classify(std::string_view a, std::string_view b) {
    ConnectionGuard c = db_->writer();
    EntityTypeIndex index;
    return classify_entity_substitution(*c, MemberTokenForm::for_lookup(*db_, *c), index, a, b);
  }
  std::shared_ptr<VexlorDB> db_;
};

TEST_F(SubstitutionClassifyTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    ConflictType type;
    std::optional<std::string> label;
  };
  // Some rows differ by one condition only. "red oak" matches as a phrase while "oak red" does
  // not, since the differing words are joined in text order. "Same words!" leaves no differing
  // word on either side, and "ZOË QUINN" against "golang" finds two entities whose types differ.
  const Case cases[] = {
      {"standup monday", "standup friday", ConflictType::kTemporal,
       "temporal substitution: {monday} vs {friday}"},
      {"due 3rd", "due March", ConflictType::kTemporal, "date substitution: {3rd} vs {march}"},
      {"Same words!", "same WORDS", ConflictType::kMinor, std::nullopt},
      {"nothing known", "nothing special", ConflictType::kMinor, std::nullopt},
      {"we use postgresql", "we use mysql", ConflictType::kPreference,
       "databases category substitution: {postgresql} vs {mysql}"},
      {"hosted on aws", "hosted on azure", ConflictType::kIdentityFact,
       "cloud_providers category substitution: {aws} vs {azure}"},
      {"wood alder", "wood birch", ConflictType::kMinor, std::nullopt},   // confidence 0.5
      {"wood cedar", "wood douglas", ConflictType::kMinor, std::nullopt},  // inactive category
      {"wood red oak", "wood ash", ConflictType::kPreference,
       "weak category substitution: {red oak} vs {ash}"},
      {"wood oak red", "wood ash", ConflictType::kMinor, std::nullopt},
      {"met ZOË QUINN", "met golang", ConflictType::kMinor, std::nullopt},
      {"met zoë quinn", "met Ödön", ConflictType::kIdentityFact,
       "person substitution: {Zoë Quinn} vs {ödön}"},
      {"likes rustlang", "likes golang", ConflictType::kPreference,
       "tech substitution: {rustlang} vs {golang}"},
      {"saw blorp", "saw fizz", ConflictType::kMinor, "unknown substitution: {blorp} vs {fizz}"},
      // A value in another's place is no entity substituted.
      {"leaves at 9:00.", "leaves at 10:30.", ConflictType::kMinor, std::nullopt},
  };
  for (const Case& c : cases) {
    // The texts are printed with each failure, because the loop gives no other hint of which row
    // failed.
    const SubstitutionVerdict v = classify(c.a, c.b);
    EXPECT_EQ(v.type, c.type) << c.a << " / " << c.b;
    EXPECT_EQ(v.label, c.label) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vexlordb::conflicts
