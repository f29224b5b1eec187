// Heuristic text analysis for the knowledge graph: the word rule and entity
// matching, entity extraction and typing, relation extraction and surface
// text features. All functions are pure: no state, no storage, no failure.
//
// The word rule (shared by every function here): a word is a maximal run of
// characters that are Unicode Alphabetic, of general category Nd, Nl or No,
// or the ASCII apostrophe; any other character separates words.

#ifndef VEXLORDB_KNOWLEDGE_GRAPH_H_
#define VEXLORDB_KNOWLEDGE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlordb::graph {

// The longest entity name, in bytes, that extraction makes and relate
// accepts. Names stored longer (by a peer, or before the limit) stay, but
// no text is found to mention them (GraphIndex::entity_matches_query).
inline constexpr size_t kMaxEntityNameBytes = 200;

// A word as names and texts are matched by: lower-cased, except a word of
// two or more ASCII capitals whose lower-case form is a common English word
// ("IS", "IT", "US", "SO"), which keeps its capitals (a kept-capitals word). Such
// a word names something only where it is written so: the name "IS"
// matches the "IS" of a text, never its "is" or "Is". A text's
// kept-capitals word still matches the lower-case word of a name, as any
// letter case does: the name "China" matches "CHINA", the name "CHINA"
// only "CHINA". A word that ends in a possessive 's is matched as the word
// before it, lower-cased: "Dana's" as "dana", "IT's" as "it".
std::string match_word(std::string_view word);

// The key names are compared by wherever links are grouped by entity (the
// graph index's nodes): the name without a final possessive 's, written
// with the ASCII or the typographic apostrophe ("Dana's" and "Dana’s" are
// "Dana"); any other name is its own key. Names that differ otherwise
// (letter case too) are different entities. A view into `name`.
std::string_view entity_key(std::string_view name);

// Whether two names are one entity: their keys are equal.
inline bool same_entity(std::string_view a, std::string_view b) {
  return entity_key(a) == entity_key(b);
}

// True when `word` is a run of two or more ASCII capitals: among the words
// tokenize gives, exactly the kept-capitals ones.
bool is_kept_capitals(std::string_view word);

// Whether a name's word (from tokenize) matches a text's word (from
// tokenize): the same bytes, or a kept-capitals text word whose lower-case
// form is the name's word.
bool word_matches(std::string_view name_word, std::string_view text_word);

// The words of `text` in text order (match_word of each), duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// True when the words of `entity_name` occur in `text_words` (the result of
// tokenize) as a contiguous sequence (word_matches for each). A name
// without words never matches.
bool entity_matches_text(std::string_view entity_name, std::span<const std::string> text_words);

// The same rule for a name already tokenised: `name_words` occur in
// `text_words` as a contiguous sequence (word_matches for each); an empty
// name never matches.
bool words_contain_run(std::span<const std::string> text_words,
                       std::span<const std::string> name_words);

// Candidate entity names: runs of capitalised words, trimmed of function
// words, in first-seen order without duplicates, with the case of the text.
// A number of two or more characters ("2024", "101"; one written with a
// mark inside is one word: "17:15", "3,000", "12/03/2024") joins the run
// before it ("Apollo 11", "Room 101") and is a name alone ("In 2024 we met"
// names "2024"), but never starts a name that goes on with words ("On day
// 12 Anna" names "Anna"); one a hyphen binds to the name before it ends
// that name ("INC-12345", "COVID-19"). A possessive 's ends a name and is
// not part of it ("Dana's sister" names "Dana"). A run longer than
// kMaxEntityNameBytes is no name.
std::vector<std::string> extract_heuristic_entities(std::string_view text);

// "tech", "person" or "unknown", guessed from the name alone.
std::string classify_entity_type(std::string_view name);

// (source type, target type) implied by the relation type, falling back to
// classify_entity_type for each side the relation type does not fix.
std::pair<std::string, std::string> classify_with_relationship(std::string_view source,
                                                               std::string_view target,
                                                               std::string_view rel_type);

// One relation proposed between two entity mentions of a text.
struct RelationCandidate {
  std::string src;              // entity name as given in the entity list
  std::string rel_type;         // e.g. "works_at"
  std::string dst;              // entity name as given in the entity list
  std::string modality;         // "asserted", or "reported" when a hedge cue lies between
  std::string confidence_band;  // always "medium"
  int32_t polarity = 1;         // -1 when a negation word lies between the mentions

  bool operator==(const RelationCandidate&) const = default;
};

// Relations between the first mentions of the given entity names whose
// starts lie at most 150 bytes apart in the lower-cased text; at most one
// candidate per (src, rel_type, dst), the first one proposed.
std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           std::span<const std::string> entities);

// Surface features of a text, for the extraction audit log.
struct TextFeatures {
  uint64_t char_length = 0;         // code points
  uint64_t sentence_count = 1;      // '.', '!' and '?' characters, at least 1
  uint64_t entity_count = 0;        // length of the entity list passed in
  uint64_t negation_cue_count = 0;  // words equal to a negation word
  uint64_t temporal_cue_count = 0;  // words equal to a temporal word
  uint64_t modality_cue_count = 0;  // words equal to a hedge cue
  bool has_compound_markers = false;
  bool likely_assertion = false;  // no trailing '?', at least 2 words, no hedge cue

  bool operator==(const TextFeatures&) const = default;
};

TextFeatures analyze_text_features(std::string_view text, std::span<const std::string> entities);

}  // namespace vexlordb::graph

#endif  // VEXLORDB_KNOWLEDGE_GRAPH_H_
