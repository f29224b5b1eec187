/*
 * Checks that the three mode words survive a round trip through parse and as_str, and that other
 * text throws with the expected kind and message.
 */
#include "engine/gate_mode.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vexlordb {
namespace {

TEST(GateModeTest, ParsesTrimmedCaseInsensitiveWordsAndWritesThemBack) {
  EXPECT_EQ(GateMode::parse("off"), GateMode::Off);
  EXPECT_EQ(GateMode::parse(" Warn\n"), GateMode::Warn);
  EXPECT_EQ(GateMode::parse("ENFORCE"), GateMode::Enforce);
  for (GateMode mode : {GateMode::Off, GateMode::Warn, GateMode::Enforce}) {
    EXPECT_EQ(GateMode::parse(mode.as_str()), mode);
  }
  EXPECT_EQ(GateMode(GateMode::Enforce).as_str(), "enforce");
}

TEST(GateModeTest, RefusesAnyOtherText) {
  // A typo must never silently disable the gate.
  for (const char* text : {" Enforced ", "", "on"}) {
    try {
      GateMode::parse(text);
      // Reached only when parse did not throw. ADD_FAILURE does not end the test, so the remaining
      // texts are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const VexlorDbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ProvenanceInconsistent);
      // The full message is pinned for one text only, which also shows that trimming and
      // lower-casing do not make a longer word pass as "enforce".
      if (std::string_view(text) == " Enforced ") {
        EXPECT_STREQ(e.what(),
                     "provenance rejected at provenance_gate_mode: malformed gate mode "
                     "'enforced' (expected off|warn|enforce); refusing to silently disable the "
                     "provenance gate");
      }
    }
  }
}

}  // namespace
}  // namespace vexlordb
