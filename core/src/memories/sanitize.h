// Removal of leaked tool-call serialisations from texts handed in for
// storage.
//
// An agent's output sometimes ends with the tail of a serialised tool call
// (a closing "</text>" followed by invoke or parameter markup). These
// functions find where such a tail begins and cut it off. Both are pure apart
// from one log event.

#ifndef VEXLORDB_MEMORIES_SANITIZE_H_
#define VEXLORDB_MEMORIES_SANITIZE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb::sanitize {

// Longest tail, in bytes, that a bare tool-call head may start (rule B).
inline constexpr size_t kMaxBareArtifactTail = 256;

// Byte index where a leaked artifact starts, or nothing. The earliest of:
//  A. an occurrence of "</text>" followed, after any Unicode white space, by
//     "<parameter", "<invoke", "</invoke>", "</function_calls>" or
//     "<function_calls>";
//  B. the first occurrence of "<parameter name=", "<invoke name=" or
//     "<function_calls>" whose tail to the end of the text is at most 256
//     bytes and contains no blank line ("\n\n").
std::optional<size_t> artifact_cut_index(std::string_view text);

// `text` itself (moved, not copied) when it holds no artifact; otherwise the
// part before the artifact without trailing white space, and a warning event
// (target "vexlordb::audit::ingest") with the fields original_len,
// cleaned_len and stripped_bytes.
std::string sanitize_tool_call_artifacts(std::string text);

}  // namespace vexlordb::sanitize

#endif  // VEXLORDB_MEMORIES_SANITIZE_H_
