// How deep the JSON values the engine stores may nest: lists and objects
// inside one another.
//
// A value taken from a caller nests at most kJsonWriteDepth deep; a stored
// value is read back when it nests at most kJsonReadDepth deep, which is
// more, so every value written before the write bound existed and readable
// then (at the Python interpreter's default recursion limit of 1000) still
// reads. A stored value nested deeper is damage of its row: nothing that
// copies, compares or prints JSON recursively ever meets it.

#ifndef VEXLORDB_BASE_JSON_NESTING_H_
#define VEXLORDB_BASE_JSON_NESTING_H_

#include <cstddef>
#include <string_view>

namespace vexlordb {

inline constexpr size_t kJsonWriteDepth = 500;
inline constexpr size_t kJsonReadDepth = 1000;
static_assert(kJsonWriteDepth <= kJsonReadDepth, "whatever is written reads back");

// The most arrays and objects open at one point of JSON text (0 for a
// scalar), found by a scan of its brackets that skips strings; the text is
// not parsed, so for text that is not JSON the figure means nothing.
size_t json_text_depth(std::string_view text);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_JSON_NESTING_H_
