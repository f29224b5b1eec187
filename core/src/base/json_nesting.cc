/*
 * Measures the deepest bracket nesting of a JSON text in one pass, without recursion or checking
 * validity. Brackets inside strings do not count: [{"a":"]"}] gives 2.
 */
#include "base/json_nesting.h"

#include <algorithm>

namespace vexlordb {

size_t json_text_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket without an opener is ignored, so depth cannot wrap below zero.
      --depth;
    }
  }
  return deepest;
}

}  // namespace vexlordb
