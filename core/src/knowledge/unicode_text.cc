#include "knowledge/unicode_text.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>

#include "base/error.h"
#include "base/strings.h"

namespace vexlordb::text {

namespace {

// The root-locale case map: default case mappings, no language tailoring.
// ucasemap_utf8ToLower only reads it, so one instance serves every thread.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
      throw VexlorDbError::InvalidInput(str_cat("ICU case map unavailable: ", u_errorName(status)));
    }
    return m;
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    return out;
  }
  if (s.size() > static_cast<size_t>(INT32_MAX) / 2) {
    throw VexlorDbError::InvalidInput("text too long to lower-case");
  }
  // Lower-casing grows a UTF-8 text by at most half (U+0130 becomes three
  // bytes); the retry covers any other growth. ICU writes the whole result,
  // so the buffer need not start as a copy of `s`.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) {
      throw VexlorDbError::InvalidInput(str_cat("lower-casing failed: ", u_errorName(status)));
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
  throw VexlorDbError::InvalidInput("lower-casing failed: output size changed");
}

size_t count_code_points(std::string_view s) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    next_code_point(s, &pos);
    ++count;
  }
  return count;
}

}  // namespace vexlordb::text
