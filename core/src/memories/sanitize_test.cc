/*
 * Runs one table of texts through both functions, checking the cut offset, the cleaned text and
 * the log event together. A case without a cut must come back unchanged and log nothing, while a
 * case with a cut must log exactly one warning whose sizes agree with the two strings.
 */
#include "memories/sanitize.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace vexlordb::sanitize {
namespace {

constexpr const char* kEvent = "stripped leaked tool-call serialization artifact from write";

struct Case {
  const char* name;
  std::string text;
  // A byte offset, not a character index: in "Hi.\xc2\xa0</text>" the no-break space takes two
  // bytes, so the cut is 5.
  std::optional<size_t> cut;
  std::string cleaned;  // result when cut
};

std::vector<Case> cases() {
  const std::string filler(300, 'x');
  // Twenty bytes long; the boundary cases pad it with 236 or 237 bytes to get tails of exactly 256
  // and 257.
  const std::string head = "<parameter name=\"a\">";
  return {
      {"no marker", "Just a note about </tex and <param>.", std::nullopt, ""},
      {"closing tag then invoke", "Done.</text>\n<invoke name=\"search\">\n<parameter name=\"q\">x",
       5, "Done."},
      {"closing tag then prose", "Quote </text> and then more prose.", std::nullopt, ""},
      {"closing tag then space and prose", "a</text> \n plain", std::nullopt, ""},
      {"closing tag is case-sensitive", "a</TEXT>\n<invoke", std::nullopt, ""},
      {"each follower", "a </text></invoke>", 2, "a"},
      {"function_calls follower", "a</text>\t</function_calls>", 1, "a"},
      {"opening function_calls follower", "a</text><function_calls>", 1, "a"},
      {"parameter prefix follower", "a</text>  <parameterized", 1, "a"},
      {"later closing tag matches", "a</text> b </text>\r\n<invoke x", 11, "a</text> b"},
      {"Unicode space after closing tag",
       "Hi.\xc2\xa0</text>\xe2\x80\x83\xe3\x80\x80<invoke>", 5, "Hi."},
      {"bare head with short tail", "Ends here <parameter name=\"path\">/tmp", 10, "Ends here"},
      {"bare head after a blank line", "Para one.\n\n<invoke name=\"f\">", 11, "Para one."},
      {"bare head tail of 256 bytes", "p " + head + std::string(256 - head.size(), 'v'), 2, "p"},
      {"bare head tail of 257 bytes", "p " + head + std::string(257 - head.size(), 'v'),
       std::nullopt, ""},
      {"bare head with blank line in tail", "p <invoke name=\"f\">\n\nrest", std::nullopt, ""},
      {"only the first occurrence of a head counts",
       "<invoke name=\"a\"> " + filler + " <invoke name=\"b\">", std::nullopt, ""},
      {"bare head without name", "x <invoke>", std::nullopt, ""},
      {"rule B earlier than rule A", "pre <function_calls> mid </text>\n<invoke", 4, "pre"},
      {"rule A earlier than rule B", "pre</text>\n<parameter x <invoke name=\"b\">", 3, "pre"},
      {"whole text is an artifact", "</text><invoke name=\"a\"/>", 0, ""},
      {"only white space before the artifact", " \n\xe2\x80\xa8<function_calls>", 5, ""},
  };
}

TEST(SanitizeTest, CutIndexAndCleanedText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artifact_cut_index(c.text), c.cut);
    // Opened anew for each case, so that events of earlier cases are not counted in this one.
    ScopedLogCapture capture;
    std::string result = sanitize_tool_call_artifacts(c.text);
    auto events = capture.with_message(kEvent);
    if (!c.cut) {
      EXPECT_EQ(result, c.text);
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(result, c.cleaned);
    // Must stop the test on failure, because the lines below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].target, "vexlordb::audit::ingest");
    EXPECT_EQ(*events[0].field("original_len"), std::to_string(c.text.size()));
    EXPECT_EQ(*events[0].field("cleaned_len"), std::to_string(c.cleaned.size()));
    // Includes the white space trimmed before the cut, so it can exceed the length of the artifact
    // itself.
    EXPECT_EQ(*events[0].field("stripped_bytes"),
              std::to_string(c.text.size() - c.cleaned.size()));
  }
}

}  // namespace
}  // namespace vexlordb::sanitize
