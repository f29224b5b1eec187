/*
 * Finds where leaked tool-call markup starts in a text and drops everything from there on. Two
 * independent scans each propose a byte offset, the smaller offset wins, and
 * sanitize_tool_call_artifacts then shortens the string it owns and logs sizes, not content.
 */
#include "memories/sanitize.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb::sanitize {

namespace {

constexpr std::string_view kClosingText = "</text>";
constexpr std::array<std::string_view, 5> kFollowers = {
    "<parameter", "<invoke", "</invoke>", "</function_calls>", "<function_calls>"};
constexpr std::array<std::string_view, 3> kBareHeads = {"<parameter name=", "<invoke name=",
                                                        "<function_calls>"};
constexpr std::string_view kParagraphBreak = "\n\n";

std::optional<size_t> closing_tag_cut(std::string_view text) {
  for (size_t pos = text.find(kClosingText); pos != std::string_view::npos;
       pos = text.find(kClosingText, pos + 1)) {
    // The follower is matched as a bare prefix, so "<parameterized" counts too. When none fits,
    // the search goes on to the next closing tag.
    std::string_view rest = text.substr(skip_unicode_space(text, pos + kClosingText.size()));
    for (std::string_view follower : kFollowers) {
      if (rest.starts_with(follower)) return pos;
    }
  }
  return std::nullopt;
}

std::optional<size_t> bare_head_cut(std::string_view text) {
  std::optional<size_t> best;
  for (std::string_view head : kBareHeads) {
    size_t pos = text.find(head);
    if (pos == std::string_view::npos) continue;
    std::string_view tail = text.substr(pos);
    bool short_tail = tail.size() <= kMaxBareArtifactTail;
    if (!short_tail || tail.find(kParagraphBreak) != std::string_view::npos) continue;
    // Heads are tried in list order, not text order, so the offsets must be compared to keep the
    // earliest.
    if (!best || pos < *best) best = pos;
  }
  return best;
}

}  // namespace

std::optional<size_t> artifact_cut_index(std::string_view text) {
  std::optional<size_t> a = closing_tag_cut(text);
  std::optional<size_t> b = bare_head_cut(text);
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::string sanitize_tool_call_artifacts(std::string text) {
  std::optional<size_t> cut = artifact_cut_index(text);
  if (!cut) return text;
  size_t original_len = text.size();
  text.resize(trim_unicode_space_end(std::string_view(text).substr(0, *cut)).size());
  LOG_WARN("vexlordb::audit::ingest", "stripped leaked tool-call serialization artifact from write",
           {{"original_len", str_cat(original_len)},
            {"cleaned_len", str_cat(text.size())},
            {"stripped_bytes", str_cat(original_len - text.size())}});
  return text;
}

}  // namespace vexlordb::sanitize
