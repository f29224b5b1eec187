/*
 * Checks how provenance texts are parsed and written, and how the gate judges a write's source
 * together with its metadata. The parser tests run tables of texts through the parsers and compare
 * the resulting values, while the round-trip test writes values out and reads them back. The gate
 * test puts one decision table through the Off, Warn and Enforce modes, expecting the same refusal
 * text as a log field under Warn and as an exception message under Enforce. Messages are compared
 * whole, so rewording one in the implementation means changing it here too.
 */
#include "memories/provenance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace vexlordb {
namespace {

using nlohmann::json;

// Runs f and returns the message of the VexlorDbError it throws, or the marker "(accepted)" when f
// returns normally, so a caller can compare a whole message or merely rule out the marker. The
// error's kind is checked here as well: a refusal of another kind fails the test even when its
// text matches. Exceptions of other types pass through.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const VexlorDbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ProvenanceInconsistent);
    return e.what();
  }
  return "(accepted)";
}

// Matching ignores letter case and surrounding white space, including Unicode spaces: the System
// row has a no-break space in front and an ideographic space behind. White space inside a word is
// not ignored, so "us er" is unknown, and so is the shortened "doc".
TEST(ProvenanceParseTest, Source) {
  struct Case {
    const char* text;
    std::optional<Source> source;
  };
  const Case cases[] = {
      {"user", Source::User},         {" Inference ", Source::Inference},
      {"DOCUMENT", Source::Document}, {"\xc2\xa0System\xe3\x80\x80", Source::System},
      {"doc", std::nullopt},          {"", std::nullopt},
      {"us er", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Source::try_parse(c.text), c.source) << c.text;
    // The throwing parse is compared only on rows that have a value; on the others it would throw
    // out of the loop.
    if (c.source) {
      EXPECT_EQ(Source::parse(c.text), *c.source);
    }
  }
  // The message quotes the text after trimming and lower-casing: " Bogus\t" is reported as
  // 'bogus'.
  EXPECT_EQ(refusal([] { Source::parse(" Bogus\t"); }),
            "provenance rejected at source: unknown source 'bogus' (expected "
            "user|inference|document|system)");
}

// An unknown kind is not refused but kept as other(...), trimmed and with its case unchanged: "
// Working Hypothesis\n" becomes other("Working Hypothesis"). Absent, empty and blank texts all
// give no kind. The row "facts" shows that a known word must match completely.
TEST(ProvenanceParseTest, ClaimKind) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<ClaimKind> kind;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\xe3\x80\x80", std::nullopt},
      {" FACT ", ClaimKind::Fact},
      {"Observation", ClaimKind::Observation},
      {"inference", ClaimKind::Inference},
      {"  Working Hypothesis\n", ClaimKind::other("Working Hypothesis")},
      {"facts", ClaimKind::other("facts")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaimKind::parse(c.text), c.kind) << c.text.value_or("(absent)");
  }
}

// Unlike a claim kind, an unknown basis is refused. The one open form is learned(<model>): the
// word matches in either case while the model name keeps its own, as in "Learned(Mini_LM-3.b)". A
// space, a slash or a non-ASCII letter in the name is refused, as are an empty name, a missing
// closing parenthesis and a space before the opening one.
TEST(ProvenanceParseTest, ConfidenceBasis) {
  struct Case {
    // Owns its text, because two rows are built by concatenation; a const char* into those
    // temporaries would dangle by the time the loop reads it.
    std::string text;
    std::optional<ConfidenceBasis> basis;  // nothing: refused
  };
  // The longest model name accepted: 64 characters pass, and the row that appends one more "m"
  // makes 65 and is refused.
  const std::string name64(64, 'm');
  const Case cases[] = {
      {"observation", ConfidenceBasis::Observation},
      {" Asserted", ConfidenceBasis::Asserted},
      {"CONFIRMATION", ConfidenceBasis::Confirmation},
      {"Verification ", ConfidenceBasis::Verification},
      {"inference", ConfidenceBasis::Inference},
      {"assumption", ConfidenceBasis::Assumption},
      {"Learned(Mini_LM-3.b)", ConfidenceBasis::learned("Mini_LM-3.b")},
      {" LEARNED(x) ", ConfidenceBasis::learned("x")},
      {"learned(" + name64 + ")", ConfidenceBasis::learned(name64)},
      {"learned(" + name64 + "m)", std::nullopt},
      {"learned()", std::nullopt},
      {"learned(a b)", std::nullopt},
      {"learned(a/b)", std::nullopt},
      {"learned(abc", std::nullopt},
      {"learned (abc)", std::nullopt},
      {"learned(caf\xc3\xa9)", std::nullopt},
      {"guess", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.basis) {
      EXPECT_EQ(ConfidenceBasis::parse(c.text), *c.basis) << c.text;
    } else {
      // Only the fact of refusal is checked per row, and its kind inside refusal(); the wording is
      // compared once, below.
      EXPECT_NE(refusal([&] { ConfidenceBasis::parse(c.text); }), "(accepted)") << c.text;
    }
  }
  EXPECT_EQ(ConfidenceBasis::learned("m1").as_str(), "learned(m1)");
  // The quoted text is trimmed but keeps its case, unlike the message for an unknown source.
  EXPECT_EQ(refusal([] { ConfidenceBasis::parse(" Gut Feeling "); }),
            "provenance rejected at confidence_basis: unknown confidence_basis 'Gut Feeling' "
            "(expected observation|asserted|confirmation|verification|inference|assumption|"
            "learned(<model>))");
}

// Each value writes its text, and the text parses back to the value.
template <typename T, size_t N, typename Parse>
void expect_written_forms(const std::pair<T, const char*> (&cases)[N], Parse parse) {
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value.as_str(), text);
    // ClaimKind::parse returns an optional; comparing it with a plain value is false when it is
    // empty, so a text that parses to nothing fails here.
    EXPECT_EQ(parse(text), value) << text;
  }
}

TEST(ProvenanceParseTest, WrittenFormsReadBack) {
  const std::pair<Source, const char*> sources[] = {{Source::User, "user"},
                                                    {Source::Inference, "inference"},
                                                    {Source::Document, "document"},
                                                    {Source::System, "system"}};
  expect_written_forms(sources, [](const char* text) { return Source::parse(text); });
  // The named kinds are written in lower case, whereas other("Hunch") is written exactly as it was
  // given.
  const std::pair<ClaimKind, const char*> kinds[] = {{ClaimKind::Fact, "fact"},
                                                     {ClaimKind::Observation, "observation"},
                                                     {ClaimKind::Inference, "inference"},
                                                     {ClaimKind::other("Hunch"), "Hunch"}};
  expect_written_forms(kinds, [](const char* text) { return ClaimKind::parse(text); });
  const std::pair<ConfidenceBasis, const char*> bases[] = {
      {ConfidenceBasis::Observation, "observation"},
      {ConfidenceBasis::Asserted, "asserted"},
      {ConfidenceBasis::Confirmation, "confirmation"},
      {ConfidenceBasis::Verification, "verification"},
      {ConfidenceBasis::Inference, "inference"},
      {ConfidenceBasis::Assumption, "assumption"},
      {ConfidenceBasis::learned("m-1"), "learned(m-1)"}};
  expect_written_forms(bases, [](const char* text) { return ConfidenceBasis::parse(text); });
}

// Names both ways out for an inferred fact: a confirming basis or an override. The next text
// differs only in the kind it names.
constexpr const char* kKindFact =
    "provenance rejected at source/kind: source=inference cannot claim kind=fact without "
    "confidence_basis in {confirmation, verification} or an explicit override_kind";
constexpr const char* kKindObservation =
    "provenance rejected at source/kind: source=inference cannot claim kind=observation "
    "without confidence_basis in {confirmation, verification} or an explicit override_kind";
// Offers no override, and the table confirms it: a row with override_kind true still gets this
// refusal.
constexpr const char* kBasisObservation =
    "provenance rejected at source/confidence_basis: source=inference cannot have "
    "confidence_basis=observation (you did not observe an inference)";
// Expected for user and document sources too, since an unreadable basis is refused whatever the
// recognised source, and an override does not help.
constexpr const char* kBadBasis =
    "provenance rejected at confidence_basis: unknown confidence_basis 'hunch' (expected "
    "observation|asserted|confirmation|verification|inference|assumption|learned(<model>))";

// Each row is judged in all three modes, so a refusal column of nullptr means Passed everywhere,
// and a text means Passed under Off, Flagged under Warn and an exception under Enforce.
TEST(GateProvenanceTest, DecisionTableInEveryMode) {
  struct Case {
    const char* source;
    // Raw JSON text. The row with learned(m1) needs the delimiter j, because the parenthesis and
    // quote that end its value would otherwise close the raw string.
    const char* metadata;
    const char* refusal;  // nullptr: consistent
  };
  // The override counts only as the JSON boolean true; "yes" and 1 leave the refusal in place. A
  // valid basis is not enough by itself either: learned(m1) parses, but is neither confirmation
  // nor verification, so the inferred fact is refused. With an unrecognised source, such as
  // "mystery" or the empty one, even the unreadable basis "hunch" passes.
  const Case cases[] = {
      {"user", R"({})", nullptr},
      {"user", R"({"kind":"fact"})", nullptr},
      {" Inference ", R"({"kind":"FACT"})", kKindFact},
      {" Inference ", R"({"kind":"FACT","override_kind":true})", nullptr},
      {" Inference ", R"({"kind":"FACT","override_kind":"yes"})", kKindFact},
      {"inference", R"({"kind":"fact","override_kind":false})", kKindFact},
      {"inference", R"({"kind":"observation"})", kKindObservation},
      {"inference", R"({"kind":"fact","confidence_basis":"Verification"})", nullptr},
      {"inference", R"({"kind":"observation","confidence_basis":"confirmation"})", nullptr},
      {"inference", R"({"kind":"fact","confidence_basis":"assumption"})", kKindFact},
      {"inference", R"j({"kind":"fact","confidence_basis":"learned(m1)"})j", kKindFact},
      {"inference", R"({"confidence_basis":"observation","override_kind":true})",
       kBasisObservation},
      {"inference", R"({"confidence_basis":"observation","kind":"inference"})",
       kBasisObservation},
      {"inference", R"({})", nullptr},
      {"inference", R"({"kind":"inference"})", nullptr},
      {"inference", R"({"kind":"speculation"})", nullptr},
      {"inference", R"({"kind":"  "})", nullptr},
      {"inference", R"({"kind":5})", nullptr},  // not a string: absent
      {"inference", R"({"kind":"fact","confidence_basis":3})", kKindFact},
      {"inference", R"({"kind":"fact","override_kind":1})", kKindFact},
      {"inference", R"({"meta":{"kind":"fact"}})", nullptr},  // only top-level keys count
      {"inference", R"(["kind","fact"])", nullptr},
      {"inference", R"(null)", nullptr},
      {"user", R"({"confidence_basis":"hunch"})", kBadBasis},
      {"document", R"({"confidence_basis":"hunch"})", kBadBasis},
      {"inference", R"({"confidence_basis":"hunch","override_kind":true})", kBadBasis},
      {"mystery", R"({"confidence_basis":"hunch","kind":"fact"})", nullptr},
      {"", R"({"confidence_basis":"observation","kind":"fact"})", nullptr},
  };
  for (const Case& c : cases) {
    // Names the row in every failure below, including one raised inside refusal().
    SCOPED_TRACE(std::string(c.source) + " " + c.metadata);
    json metadata = json::parse(c.metadata);

    // Off passes the inconsistent rows as well, even those whose basis cannot be parsed.
    EXPECT_EQ(gate_provenance(GateMode::Off, c.source, metadata), GateVerdict::Passed);

    // Opened anew for each row, so the count of events below does not include those of earlier
    // rows.
    ScopedLogCapture capture;
    GateVerdict warn = gate_provenance(GateMode::Warn, c.source, metadata);
    // Collected before Enforce runs, so the events checked come from the Warn call alone.
    auto events = capture.with_message("provenance gate (warn): flagged an inconsistent write");
    if (c.refusal == nullptr) {
      EXPECT_EQ(warn, GateVerdict::Passed);
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(gate_provenance(GateMode::Enforce, c.source, metadata), GateVerdict::Passed);
    } else {
      EXPECT_EQ(warn, GateVerdict::Flagged);
      // Must be an ASSERT, since the lines below index events[0]. A failure here ends the whole
      // test, leaving the later rows unchecked.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, LogLevel::Warn);
      EXPECT_EQ(events[0].target, "vexlordb::engine");
      ASSERT_NE(events[0].field("reason"), nullptr);
      EXPECT_EQ(*events[0].field("reason"), c.refusal);
      EXPECT_EQ(refusal([&] { gate_provenance(GateMode::Enforce, c.source, metadata); }),
                c.refusal);
    }
  }
}

// Calls the rule directly with values already parsed. The same basis and kind give no error when
// the first argument is false and an error when it is true, although the last argument is then
// true as well.
TEST(GateProvenanceTest, ConsistencyRuleChecksOnlyInferences) {
  std::optional<ConfidenceBasis> observation = ConfidenceBasis(ConfidenceBasis::Observation);
  std::optional<ClaimKind> fact = ClaimKind(ClaimKind::Fact);
  EXPECT_FALSE(check_provenance_consistency_opt(false, observation, fact, false).has_value());
  std::optional<VexlorDbError> e = check_provenance_consistency_opt(true, observation, fact, true);
  ASSERT_TRUE(e.has_value());
  // The basis text wins over the one for kind=fact, and it is the same text that the gate reports.
  EXPECT_EQ(e->message(), kBasisObservation);
}

}  // namespace
}  // namespace vexlordb
