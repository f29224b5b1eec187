// Fact segmentation: cutting a free text into short, self-contained facts.
//
// segment_into_atomic_facts is a pure function of its arguments; it never
// fails and touches no database. The split pass over oversized episodes and
// the drafting of memories from a session summary both build on it.

#ifndef VEXLORDB_MEMORIES_SPLIT_H_
#define VEXLORDB_MEMORIES_SPLIT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::memories::split {

// A fact shorter than this many characters (Unicode scalar values) is
// dropped as too small to stand on its own.
inline constexpr size_t kMinFactChars = 24;

// The facts of `text`, in text order:
//  1. Sentences: a sentence ends after '.', '?' or '!' followed by white
//     space or the end of the text (so "3.5" and "..." inside a sentence do
//     not end it), after a line feed, and at the end of the text. Each is
//     trimmed of Unicode white space; empty ones are dropped.
//  2. Packing: consecutive sentences are joined by one space while the fact
//     stays within `max_chars` bytes; a sentence longer than that is a fact
//     of its own, uncut.
//  3. Facts under kMinFactChars characters are dropped.
//  4. Facts past position `max_facts` are appended, each after one space,
//     to the last kept fact (which may then exceed max_chars); max_facts 0
//     gives no fact.
std::vector<std::string> segment_into_atomic_facts(std::string_view text, size_t max_chars,
                                                   size_t max_facts);

}  // namespace vexlordb::memories::split

#endif  // VEXLORDB_MEMORIES_SPLIT_H_
