/*
 * Checks, one table per function, that parse_unsigned takes nothing but decimal digits after at
 * most one plus sign, and that env_unsigned returns its fallback when the variable is unset or
 * holds text such a parse refuses.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace vexlordb {
namespace {

TEST(SettingsTest, ParseUnsignedTable) {
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"8", 8},
      {"+30", 30},
      {"064", 64},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"2.5", std::nullopt},
      {"word", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_unsigned(text), expected) << text;
}

TEST(SettingsTest, EnvUnsignedFallsBackWhenUnsetOrBad) {
  const char* name = "VEXLORDB_TEST_SETTING";
  // A set "0" comes back as 0 and not as the fallback 4: zero is a value of its own, while nullptr
  // leaves the variable unset.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 4}, {"0", 0}, {"-1", 4}, {" 8", 4}, {"word", 4}, {"+30", 30}};
  for (const auto& [value, expected] : cases) {
    testing::ScopedEnv env(name, value);
    EXPECT_EQ(env_unsigned(name, 4), expected) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace vexlordb
