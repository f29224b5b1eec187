// graph::extract_heuristic_entities and the entity typing functions.

#include <unordered_set>

#include "knowledge/graph.h"
#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::graph {

namespace {

using word_tables::contains;

bool starts_uppercase(std::string_view word) {
  size_t pos = 0;
  return !word.empty() && text::is_uppercase(text::next_code_point(word, &pos));
}

// A word that may belong to a run of capitalised words: a single ASCII
// capital, or a longer word that starts with an uppercase character or has
// no lower-case letter (acronyms, numbers, "R2D2").
bool qualifies(std::string_view word) {
  if (word.size() == 1) return word[0] >= 'A' && word[0] <= 'Z';
  if (starts_uppercase(word)) return true;
  size_t pos = 0;
  while (pos < word.size()) {
    const UChar32 c = text::next_code_point(word, &pos);
    if (text::is_alphabetic(c) && !text::is_uppercase(c)) return false;
  }
  return true;
}

size_t count_alphanumeric(std::string_view s, size_t enough) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size() && count < enough) {
    if (text::is_alphanumeric(text::next_code_point(s, &pos))) ++count;
  }
  return count;
}

// Trims the run of function words (all of them at the front, those of two
// or more characters at the back) and appends the joined rest to `names`
// when it has at least two alphanumeric characters.
void close_run(std::vector<std::string_view>& run, std::vector<std::string>& names) {
  size_t begin = 0;
  size_t end = run.size();
  while (begin < end && contains(word_tables::kStopWords, run[begin])) ++begin;
  while (end > begin && run[end - 1].size() >= 2 &&
         contains(word_tables::kStopWords, run[end - 1])) {
    --end;
  }
  if (begin < end) {
    std::string name(run[begin]);
    for (size_t i = begin + 1; i < end; ++i) {
      name += ' ';
      name += run[i];
    }
    if (count_alphanumeric(name, 2) >= 2) names.push_back(std::move(name));
  }
  run.clear();
}

}  // namespace

std::vector<std::string> extract_heuristic_entities(std::string_view text) {
  std::vector<std::string> names;
  std::vector<std::string_view> run;
  text::for_each_word(text, [&](std::string_view word) {
    if (qualifies(word)) {
      run.push_back(word);
    } else if (!run.empty()) {
      close_run(run, names);
    }
  });
  if (!run.empty()) close_run(run, names);

  // Keep the first occurrence of each name. Flags are set before anything
  // moves, so the views in `seen` stay valid.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(names.size());
  for (size_t i = 0; i < names.size(); ++i) keep[i] = seen.insert(names[i]).second;
  size_t kept = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) names[kept] = std::move(names[i]);
    ++kept;
  }
  names.resize(kept);
  return names;
}

std::string classify_entity_type(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return "unknown";
  if (contains(word_tables::kTechKeywords, text::to_lower(trimmed))) return "tech";

  if (trimmed.size() >= 2) {
    bool acronym = true;
    size_t pos = 0;
    while (pos < trimmed.size() && acronym) {
      const UChar32 c = text::next_code_point(trimmed, &pos);
      acronym = text::is_uppercase(c) || !text::is_alphabetic(c);
    }
    if (acronym) return "tech";
  }

  if (trimmed.find(' ') != std::string_view::npos) {
    std::string_view words[2];
    size_t count = 0;
    text::for_each_white_space_piece(trimmed, [&](std::string_view piece) {
      if (count < 2) words[count] = piece;
      ++count;
    });
    if (count == 2 && starts_uppercase(words[0]) && starts_uppercase(words[1])) {
      const std::string first = text::to_lower(words[0]);
      if (contains(word_tables::kGenericFirstWords, first)) return "unknown";
      if (contains(word_tables::kTechKeywords, first) ||
          contains(word_tables::kTechKeywords, text::to_lower(words[1]))) {
        return "tech";
      }
      return "person";
    }
  }
  return "unknown";
}

std::pair<std::string, std::string> classify_with_relationship(std::string_view source,
                                                               std::string_view target,
                                                               std::string_view rel_type) {
  const std::string rel = text::to_lower(rel_type);
  for (const word_tables::RelationTyping& row : word_tables::kRelationTypings) {
    if (!contains(row.rel_types, rel)) continue;
    std::string source_type;
    switch (row.source_typing) {
      case word_tables::SourceTyping::kFixed:
        source_type = row.source_type;
        break;
      case word_tables::SourceTyping::kClassify:
        source_type = classify_entity_type(source);
        break;
      case word_tables::SourceTyping::kClassifyUnknownProject:
        source_type = classify_entity_type(source);
        if (source_type == "unknown") source_type = "project";
        break;
    }
    return {std::move(source_type), std::string(row.target_type)};
  }
  return {classify_entity_type(source), classify_entity_type(target)};
}

}  // namespace vexlordb::graph
