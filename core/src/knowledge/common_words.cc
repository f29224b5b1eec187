#include "knowledge/common_words.h"

#include <unordered_set>

#include "base/resource.h"

VEXLORDB_DECLARE_RESOURCE(common_words_txt);

namespace vexlordb::graph {

namespace {

// One word per line; lines starting with '#' are comments.
std::unordered_set<std::string_view> load_words() {
  const std::string_view data = VEXLORDB_RESOURCE(common_words_txt);
  std::unordered_set<std::string_view> words;
  words.reserve(40000);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.front() != '#') words.insert(line);
    pos = end + 1;
  }
  return words;
}

}  // namespace

bool is_common_word(std::string_view lowered) {
  // Never destroyed: a background thread may still read it while the process exits.
  static const auto& words = *new const std::unordered_set<std::string_view>(load_words());
  return words.contains(lowered);
}

}  // namespace vexlordb::graph
