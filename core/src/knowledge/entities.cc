// graph::extract_heuristic_entities and the entity typing functions.

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "knowledge/common_words.h"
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

// A number: a word of digits and no letter ("12", "2024", "17:15" once
// glued).
bool is_number(std::string_view word) {
  bool digit = false;
  size_t pos = 0;
  while (pos < word.size()) {
    const UChar32 c = text::next_code_point(word, &pos);
    if (text::is_alphabetic(c)) return false;
    digit = digit || text::is_alphanumeric(c);
  }
  return digit;
}

// A word that may belong to a run of capitalised words: a single ASCII
// capital, or a longer word that starts with an uppercase character or has
// no lower-case letter and a letter or digit (acronyms, "R2D2", "3M", and
// numbers: "2024").
bool qualifies(std::string_view word) {
  if (word.size() == 1) return word[0] >= 'A' && word[0] <= 'Z';
  if (starts_uppercase(word)) return true;
  bool alphanumeric = false;
  size_t pos = 0;
  while (pos < word.size()) {
    const UChar32 c = text::next_code_point(word, &pos);
    if (text::is_alphabetic(c) && !text::is_uppercase(c)) return false;
    alphanumeric = alphanumeric || text::is_alphanumeric(c);
  }
  return alphanumeric;
}

// The words of `text` (the word rule), with a number written with a mark
// inside taken whole: two numbers parted by one of : . , / - and nothing
// else are one word ("17:15", "3,000", "12.5", "12/03/2024",
// "2024-05-01"). Views into `text`.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  text::for_each_word(text, [&](std::string_view word) {
    if (!words.empty()) {
      const std::string_view last = words.back();
      const char* last_end = last.data() + last.size();
      if (word.data() == last_end + 1 &&
          std::string_view(":.,/-").find(*last_end) != std::string_view::npos &&
          is_number(last) && is_number(word)) {
        words.back() = std::string_view(last.data(), last.size() + 1 + word.size());
        return;
      }
    }
    words.push_back(word);
  });
  return words;
}

size_t count_alphanumeric(std::string_view s, size_t enough) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size() && count < enough) {
    if (text::is_alphanumeric(text::next_code_point(s, &pos))) ++count;
  }
  return count;
}

// A function word: a stop word, or the contraction of a stop word or a
// common word ("It's", "I'm", "Can't"). Names with an apostrophe ("O'Neil",
// "Alice's") are not.
bool is_function_word(std::string_view word) {
  if (contains(word_tables::kStopWords, word)) return true;
  const size_t apostrophe = word.find('\'');
  if (apostrophe == std::string_view::npos || apostrophe == 0) return false;
  const std::string_view head = word.substr(0, apostrophe);
  const std::string ending = text::to_lower(word.substr(apostrophe + 1));
  if (!contains(word_tables::kContractionEndings, ending)) return false;
  return contains(word_tables::kStopWords, head) || is_common_word(text::to_lower(head));
}

// A run of qualifying words, and whether its first word opens a sentence
// and its words all follow a line start (a speaker prefix candidate).
struct Run {
  std::vector<std::string_view> words;
  bool opens_sentence = false;
  bool from_line_start = false;

  void clear() {
    words.clear();
    opens_sentence = false;
    from_line_start = false;
  }
};

// A word that opens a sentence is capitalised by grammar, not because it
// names something: an interjection ("Hey Alice"), or a common word that
// stands alone once the function words after it and a trailing pronoun I
// are set aside ("Last week", "Pets are", "Lately I've"), unless it is a
// technology name. `end` is the run's length without its trailing function
// words.
bool drop_sentence_opener(const Run& run, size_t end) {
  if (!run.opens_sentence || end == 0) return false;
  const std::string lowered = text::to_lower(run.words.front());
  if (contains(word_tables::kInterjections, lowered)) return true;
  if (end >= 2 && run.words[end - 1] == "I") --end;
  return end == 1 && is_common_word(lowered) && !contains(word_tables::kTechKeywords, lowered);
}

// Trims the run of function words (all of them at the front, those of two
// or more characters at the back), of a sentence opener and of the pronoun
// I after a one-word name, and appends the joined rest to `names` when it
// has at least two alphanumeric characters.
void close_run(Run& run, std::vector<std::string>& names) {
  size_t end = run.words.size();
  while (end > 0 && run.words[end - 1].size() >= 2 && is_function_word(run.words[end - 1])) {
    --end;
  }
  size_t begin = drop_sentence_opener(run, end) ? 1 : 0;
  // A name starts with neither a function word nor a number ("On day 12
  // Anna" names "Anna"); numbers alone are one ("In 2024" names "2024").
  const auto starts_nothing = [&](std::string_view word) {
    if (is_function_word(word)) return true;
    return is_number(word) &&
           std::any_of(run.words.begin() + static_cast<ptrdiff_t>(begin),
                       run.words.begin() + static_cast<ptrdiff_t>(end),
                       [](std::string_view w) { return !is_number(w); });
  };
  while (begin < end && starts_nothing(run.words[begin])) ++begin;
  // The pronoun after a one-word name ("Thanks John I will") is not part of
  // it; a longer run keeps a final I ("World War I").
  if (end - begin == 2 && run.words[end - 1] == "I") --end;
  while (end > begin && run.words[end - 1].size() >= 2 && is_function_word(run.words[end - 1])) {
    --end;
  }
  if (begin < end) {
    std::string name(run.words[begin]);
    for (size_t i = begin + 1; i < end; ++i) {
      name += ' ';
      name += run.words[i];
    }
    // A run longer than any name (a text written in capitals) names
    // nothing.
    if (count_alphanumeric(name, 2) >= 2 && name.size() <= kMaxEntityNameBytes) {
      names.push_back(std::move(name));
    }
  }
  run.clear();
}

// How the separator between two words ends what came before.
enum class Break { kNone, kSentence, kLine };

// A line break ends a line; ".", "!", "?", ":", ";", a double quote and a
// dash between blanks end a sentence, except a full stop after an
// abbreviation or an initial (`before`).
Break break_of(std::string_view separator, std::string_view before) {
  if (separator.find_first_of("\n\r") != std::string_view::npos) return Break::kLine;
  if (separator.find_first_of("!?:;\"") != std::string_view::npos) return Break::kSentence;
  for (std::string_view mark : {" -", "- ", "\u2013", "\u2014", "\u201c", "\u201d"}) {
    if (separator.find(mark) != std::string_view::npos) return Break::kSentence;
  }
  if (separator.find('.') != std::string_view::npos) {
    const bool initial = before.size() == 1 && ((before[0] >= 'A' && before[0] <= 'Z') ||
                                                (before[0] >= 'a' && before[0] <= 'z'));
    if (!initial && !contains(word_tables::kAbbreviations, before)) return Break::kSentence;
  }
  return Break::kNone;
}

// At most this many words before a colon at a line start are a speaker
// prefix ("Alice: ...", "Dr Jane Doe: ...").
constexpr size_t kSpeakerPrefixWords = 3;

}  // namespace

std::vector<std::string> extract_heuristic_entities(std::string_view text) {
  std::vector<std::string> names;
  Run run;
  bool sentence_start = true;  // the next word opens a sentence
  bool line_start = true;      // no word since the last line start
  std::string_view previous;   // the previous word
  const char* previous_end = text.data();
  for (const std::string_view word : words_of(text)) {
    const std::string_view separator(previous_end, static_cast<size_t>(word.data() - previous_end));
    const Break brk = previous.empty() ? Break::kNone : break_of(separator, previous);
    if (brk != Break::kNone) {
      // A few capitalised words alone on a line start, then a colon: a
      // speaker's name, which the text does not mention.
      const bool speaker = run.from_line_start && !run.words.empty() &&
                           run.words.size() <= kSpeakerPrefixWords &&
                           separator.find(':') != std::string_view::npos &&
                           separator.find_first_of("\n\r") == std::string_view::npos;
      if (speaker) {
        run.clear();
      } else if (!run.words.empty()) {
        close_run(run, names);
      }
      sentence_start = true;
      if (brk == Break::kLine) line_start = true;
    }
    if (separator == "\u2019" && (word == "s" || word == "S")) {
      // A possessive written with the typographic apostrophe, which
      // separates words: it ends the name before it.
      if (!run.words.empty()) close_run(run, names);
    } else if (!run.words.empty() && separator == "-" && is_number(word)) {
      // A number a hyphen binds to the name before it is part of that name
      // ("INC-12345", "COVID-19"), and ends it.
      run.words.push_back(word);
      close_run(run, names);
    } else if (qualifies(word)) {
      if (run.words.empty()) {
        run.opens_sentence = sentence_start;
        run.from_line_start = line_start;
      }
      // A possessive 's ends the name and is not part of it, unless the
      // word is the contraction of a function word ("It's"), which the
      // run's trimming sets aside whole.
      const std::string_view stem = entity_key(word);
      run.words.push_back(stem.size() == word.size() || is_function_word(word) ? word : stem);
      if (stem.size() != word.size()) close_run(run, names);
    } else if (!run.words.empty()) {
      close_run(run, names);
    }
    sentence_start = false;
    line_start = false;
    previous = word;
    previous_end = word.data() + word.size();
  }
  if (!run.words.empty()) close_run(run, names);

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
