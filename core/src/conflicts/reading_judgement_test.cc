/*
 * Pins the verdicts judge_readings draws from an older and a newer set of readings, and
 * superseded_by's answer on whether newer memories replace an older one. Most tests build their
 * input by hand: the subject, value and R helpers make each st::Reading, and text() wraps a list
 * of them for the function under test. A wrong verdict therefore points at the judgement and not
 * at the text reader. The last test alone runs real text, comparing read_memory_statements with
 * st::read_statements.
 */
#include "conflicts/reading_judgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlordb::conflicts {
namespace {

namespace st = statements;
using RR = ReadingRelation;

st::Subject speaker() { return {}; }
// Arguments follow Subject's field order after the kind. relative("sister") sets the role alone,
// while relative("brother", "wei", "mei") is wei, the brother of mei, and must not be taken for
// mei.
st::Subject relative(std::string role, std::string name = "", std::string owner = "") {
  return {st::SubjectKind::kRelation, std::move(role), std::move(name), std::move(owner)};
}
st::Subject named(std::string name) { return {st::SubjectKind::kNamed, "", std::move(name), ""}; }

// The one string fills both text fields of Value, so place("paris") shows in a label as {paris}
// whichever of the two the label prints.
st::Value value(st::ValueType type, std::string key) { return {type, key, key}; }
st::Value place(std::string key) { return value(st::ValueType::kName, std::move(key)); }
// The type counts in a comparison as well as the key: the age row sets the number "30" against the
// word "thirties" and expects kNothing, not a change.
st::Value word(std::string key) { return value(st::ValueType::kWord, std::move(key)); }

// A reading, changed by what follows it.
struct R {
  st::Reading r;
  R(st::Subject s, std::string attribute, st::Value v = {}) {
    r.subject = std::move(s);
    r.attribute = std::move(attribute);
    r.value = std::move(v);
  }
  // Each modifier sets one field and returns the same object, so calls chain: negated().change()
  // is the "no longer" reading, while negated() alone is a plain denial.
  R& negated() { r.negated = true; return *this; }
  R& change() { r.change = true; return *this; }
  R& correction() { r.correction = true; return *this; }
  R& former(st::Value v) { r.former = std::move(v); return *this; }
  // The conversion copies `r`, so a vector of st::Reading can be filled from temporary R objects
  // that end with the full expression.
  operator st::Reading() const { return r; }
};

st::TextReading text(std::vector<st::Reading> readings, bool whole = true) {
  return {std::move(readings), whole};
}

// Each verdict, from readings written here (not read from text): the
// decisions the upkeep takes whatever the reader's wording.
TEST(ReadingJudgementTest, Verdicts) {
  const st::Value none;
  const struct {
    const char* name;
    std::vector<st::Reading> older, newer;
    // Health facts are not simply replaced: paris negated as a change is kChange, but vegetarian
    // negated as a change is kOpposite, and vegetarian then pescatarian is kOpenValue even when
    // marked as a change. An open contradiction also outranks a change: bristol to bath alone is
    // kChange, but with brown to green beside it the verdict is kOpenValue.
    RR relation;
    // False means the two texts come from different speakers, so "I" and "my sister" no longer
    // point to one person, whereas the name mei still does.
    bool one_speaker = true;
    // Only the birthday row expects true, and it has to spell out one_speaker to reach this field.
    // Giving up ballet for tennis is a change without being a correction.
    bool correction = false;
  } cases[] = {
      {"one value, one polarity", {R(speaker(), "home", place("bath"))},
       {R(speaker(), "home", place("bath"))}, RR::kSame},
      {"a relative is not the speaker", {R(speaker(), "home", place("paris"))},
       {R(relative("sister"), "home", place("rome"))}, RR::kKeptApart},
      {"two speakers' I", {R(speaker(), "home", place("paris"))},
       {R(speaker(), "home", place("rome"))}, RR::kKeptApart, false},
      {"two speakers' sisters", {R(relative("sister"), "home", place("paris"))},
       {R(relative("sister"), "home", place("rome"))}, RR::kKeptApart, false},
      {"a named person is one whoever speaks", {R(named("mei"), "home", place("paris"))},
       {R(named("mei"), "home", place("rome"))}, RR::kChange, false},
      {"a first name and a full name cannot be told", {R(named("tim"), "home", place("oslo"))},
       {R(named("tim rossi"), "home", place("rome"))}, RR::kNothing},
      {"a relative of a named person", {R(named("mei"), "drink", word("oat milk"))},
       {R(relative("brother", "wei", "mei"), "drink", word("cow's milk"))}, RR::kKeptApart},
      {"another value of several", {R(speaker(), "language", word("french"))},
       {R(speaker(), "language", word("german"))}, RR::kNothing},
      {"a denial of another value", {R(speaker(), "home", place("bath"))},
       {R(speaker(), "home", place("bristol")).negated()}, RR::kNothing},
      {"denied", {R(speaker(), "can drive", none)},
       {R(speaker(), "can drive", none).negated()}, RR::kOpposite},
      {"denied, a health fact", {R(speaker(), "allergy", word("penicillin"))},
       {R(speaker(), "allergy", word("penicillin")).negated()}, RR::kOpposite},
      {"no longer", {R(speaker(), "home", place("paris"))},
       {R(speaker(), "home", place("paris")).negated().change()}, RR::kChange},
      {"no longer, a health fact", {R(speaker(), "diet", word("vegetarian"))},
       {R(speaker(), "diet", word("vegetarian")).negated().change()}, RR::kOpposite},
      {"another value that changes", {R(speaker(), "home", place("bristol"))},
       {R(speaker(), "home", place("bath"))}, RR::kChange},
      {"another value that does not change", {R(speaker(), "eye colour", word("brown"))},
       {R(speaker(), "eye colour", word("green"))}, RR::kOpenValue},
      {"another value of a health fact", {R(speaker(), "diet", word("vegetarian"))},
       {R(speaker(), "diet", word("pescatarian")).change()}, RR::kOpenValue},
      {"a correction of what does not change",
       {R(named("julia"), "birthday", value(st::ValueType::kDate, "03-03"))},
       {R(named("julia"), "birthday", value(st::ValueType::kDate, "03-04"))
            .correction()
            .former(value(st::ValueType::kDate, "03-03"))},
       RR::kChange, true, true},
      {"a value given up, of an attribute of several", {R(speaker(), "hobby", word("ballet"))},
       {R(speaker(), "hobby", word("tennis")).former(word("ballet"))}, RR::kChange},
      {"values of two types", {R(speaker(), "age", value(st::ValueType::kNumber, "30"))},
       {R(speaker(), "age", word("thirties"))}, RR::kNothing},
      {"no attribute in both, two subjects", {R(speaker(), "home", place("paris"))},
       {R(relative("sister"), "job", word("nurse"))}, RR::kKeptApart},
      {"no attribute in both, one subject", {R(speaker(), "home", place("paris"))},
       {R(speaker(), "job", word("nurse"))}, RR::kUndecided},
      {"nothing read", {}, {R(speaker(), "job", word("nurse"))}, RR::kUndecided},
      {"an open contradiction before a change",
       {R(speaker(), "home", place("bristol")), R(speaker(), "eye colour", word("brown"))},
       {R(speaker(), "home", place("bath")), R(speaker(), "eye colour", word("green"))},
       RR::kOpenValue},
      {"the same fact beside a relative's",
       {R(speaker(), "home", place("paris")), R(relative("sister"), "home", place("rome"))},
       {R(speaker(), "home", place("paris"))}, RR::kSame},
  };
  for (const auto& c : cases) {
    const ReadingVerdict v = judge_readings(text(c.older), text(c.newer), c.one_speaker);
    EXPECT_EQ(v.relation, c.relation) << c.name << ": " << v.label;
    EXPECT_EQ(v.correction, c.correction) << c.name;
    // This check and the next hold for every row: contradicts() agrees with a non-empty list of
    // contradicted statements, and the label is empty exactly when the verdict is kUndecided.
    EXPECT_EQ(v.contradicts(), !v.contradicted.empty()) << c.name;
    EXPECT_EQ(v.relation == RR::kUndecided, v.label.empty()) << c.name << ": " << v.label;
  }
}

// "Also", "too": another value added is no contradiction; a correction
// still is.
TEST(ReadingJudgementTest, AValueAddedReplacesNone) {
  const st::TextReading paramedic = text({R(named("rafa"), "job", word("paramedic"))});
  EXPECT_EQ(judge_readings(paramedic, text({R(named("rafa"), "job", word("firefighter"))}), true,
                           true)
                .relation,
            RR::kNothing);
  EXPECT_EQ(judge_readings(paramedic,
                           text({R(named("rafa"), "job", word("firefighter")).correction()}),
                           true, true)
                .relation,
            RR::kChange);
  // Without the last argument the same pair is a change, so it was the flag and not the attribute
  // that gave kNothing above.
  EXPECT_EQ(judge_readings(paramedic, text({R(named("rafa"), "job", word("firefighter"))}), true)
                .relation,
            RR::kChange);
}

// A memory holding two statements, each changed by the newer: both are
// named, each once, in the newer's order, with whom they are about.
TEST(ReadingJudgementTest, EachContradictedStatementIsNamed) {
  const st::Value p0142 = value(st::ValueType::kNumber, "5550142");
  const st::Value p0199 = value(st::ValueType::kNumber, "5550199");
  // The sister's home has no counterpart on the older side, so it adds no entry to `contradicted`
  // and leaves the verdict as it is.
  const ReadingVerdict v = judge_readings(
      text({R(named("bob"), "home", place("paris")), R(named("bob"), "phone number", p0142)}),
      text({R(named("bob"), "home", place("berlin")), R(named("bob"), "phone number", p0199),
            R(relative("sister"), "home", place("oslo"))}),
      true);
  EXPECT_EQ(v.relation, RR::kChange) << v.label;
  EXPECT_EQ(v.contradicted,
            (std::vector<StatementKey>{{"name:bob", "home", "bob"},
                                       {"name:bob", "phone number", "bob"}}));
  // Two statements change but the label describes the first alone, so whoever needs the full set
  // must read `contradicted`.
  EXPECT_EQ(v.label, "change: home {paris} -> {berlin}");
}

// The older memory is superseded only when all it says is: read whole,
// each statement restated of the same subject by a newer memory.
TEST(ReadingJudgementTest, SupersededOnlyWhole) {
  // With two statements here, {bath} alone leaves the cat standing, and the sister's dog does not
  // help because it is about someone else. Only {bath, dog} answers both home and pet.
  const st::TextReading home_and_cat =
      text({R(speaker(), "home", place("bristol")), R(speaker(), "pet", word("cat"))});
  const st::TextReading bath = text({R(speaker(), "home", place("bath"))});
  const st::TextReading dog = text({R(speaker(), "pet", word("dog"))});
  const st::TextReading sisters_dog = text({R(relative("sister"), "pet", word("dog"))});

  EXPECT_TRUE(superseded_by(text({R(speaker(), "home", place("bristol"))}), {bath}));
  EXPECT_FALSE(superseded_by(home_and_cat, {bath}));
  EXPECT_FALSE(superseded_by(home_and_cat, {bath, sisters_dog}));
  EXPECT_TRUE(superseded_by(home_and_cat, {bath, dog}));
  // Something read only in part says more than its readings.
  EXPECT_FALSE(superseded_by(text({R(speaker(), "home", place("bristol"))}, false), {bath}));
  // A text the reader finds nothing in is one statement, changed as a whole.
  EXPECT_TRUE(superseded_by(text({}, false), {}));
}

TEST(ReadingJudgementTest, ATurnsOpeningIsNotRead) {
  const std::string turn = "Caroline: I live in Bath.";
  const st::TextReading read = read_memory_statements(turn);
  const st::TextReading plain = st::read_statements("I live in Bath.");
  // ASSERT and not EXPECT, because the loop indexes both vectors with one counter and unequal
  // sizes have to end the test first.
  ASSERT_EQ(read.readings.size(), plain.readings.size());
  for (size_t i = 0; i < read.readings.size(); ++i) {
    EXPECT_EQ(read.readings[i].attribute, plain.readings[i].attribute);
    EXPECT_EQ(read.readings[i].subject, plain.readings[i].subject);
    // Offsets count from the start of the whole turn: "Caroline: " is ten characters, so a reading
    // that begins at 0 in the plain sentence begins at 10 here.
    EXPECT_EQ(read.readings[i].begin, plain.readings[i].begin + 10);
  }
}

}  // namespace
}  // namespace vexlordb::conflicts
