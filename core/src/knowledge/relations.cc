// graph::extract_heuristic_relations.
//
// Positions are byte offsets into the lower-cased text; every length added
// to a position is the length of a lower-cased name, measured in the same
// lower-cased form, because lower-casing can change byte lengths.

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "knowledge/graph.h"
#include "knowledge/substring_set.h"
#include "knowledge/unicode_text.h"
#include "knowledge/word_tables.h"

namespace vexlordb::graph {

namespace {

// Mentions whose starts lie further apart than this never pair.
constexpr size_t kPairWindowBytes = 150;

struct Mention {
  size_t pos;     // byte offset of the first occurrence in the lower-cased text
  size_t length;  // byte length of the lower-cased name
  size_t entity;  // index into the entity list
};

// Every pattern the pair loop looks for, in one automaton so that one pass
// over a cleaned gap answers all of them. Labels: bit e for the phrases of
// phrase-table entry e (an entry fires when any of its phrases is
// contained), bit kTitleBit + t for the two patterns of title t, and
// kHedgeBit for the hedge cues.
//
// Hedge cues are looked for in the cleaned gap instead of the trimmed gap;
// both give the same answer because a cue (ASCII letters only) always lies
// inside one white-space piece, no negation word contains a cue, and the
// cleaned gap keeps every other piece whole.
class GapPatterns {
 public:
  static constexpr size_t kTitleBit = std::size(word_tables::kRelationPhrases);
  static constexpr size_t kHedgeBit = kTitleBit + std::size(word_tables::kTitleRelations);
  static_assert(kHedgeBit < 64);

  static const GapPatterns& get() {
    // Never destroyed: a background thread may still read it while the process exits.
    static const GapPatterns& patterns = *new const GapPatterns();
    return patterns;
  }

  uint64_t find(std::string_view cleaned_gap) const { return matcher_.contains_mask(cleaned_gap); }

 private:
  GapPatterns() : matcher_(build()) {}

  std::vector<text::SubstringSet::Pattern> build() {
    std::vector<text::SubstringSet::Pattern> patterns;
    for (size_t e = 0; e < std::size(word_tables::kRelationPhrases); ++e) {
      for (std::string_view phrase : word_tables::kRelationPhrases[e].phrases) {
        patterns.push_back({phrase, uint64_t{1} << e});
      }
    }
    // The two search patterns of a title: "'s {title}" and "s {title}".
    for (const auto& title : word_tables::kTitleRelations) {
      title_texts_.push_back("'s " + std::string(title.title));
      title_texts_.push_back("s " + std::string(title.title));
    }
    for (size_t t = 0; t < std::size(word_tables::kTitleRelations); ++t) {
      patterns.push_back({title_texts_[2 * t], uint64_t{1} << (kTitleBit + t)});
      patterns.push_back({title_texts_[2 * t + 1], uint64_t{1} << (kTitleBit + t)});
    }
    for (std::string_view cue : word_tables::kHedgeCues) {
      patterns.push_back({cue, uint64_t{1} << kHedgeBit});
    }
    return patterns;
  }

  std::vector<std::string> title_texts_;  // complete before any view of it is taken
  text::SubstringSet matcher_;
};

// (src, rel_type, dst) by text. The views point into the caller's entity
// list and the static tables, which outlive the extraction.
struct TripleKey {
  std::string_view src;
  std::string_view rel_type;
  std::string_view dst;
  bool operator==(const TripleKey&) const = default;
};

struct TripleKeyHash {
  size_t operator()(const TripleKey& key) const {
    const std::hash<std::string_view> h;
    size_t seed = h(key.src);
    seed ^= h(key.rel_type) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(key.dst) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

class CandidateList {
 public:
  // Modality and polarity of the candidates added next.
  void set_pair_context(std::string_view modality, int32_t polarity) {
    modality_ = modality;
    polarity_ = polarity;
  }

  // Appends the candidate unless one with the same triple came first.
  void add(std::string_view src, std::string_view rel_type, std::string_view dst) {
    if (!seen_.insert(TripleKey{src, rel_type, dst}).second) return;
    candidates_.push_back(RelationCandidate{std::string(src), std::string(rel_type),
                                            std::string(dst), std::string(modality_), "medium",
                                            polarity_});
  }

  std::vector<RelationCandidate> take() { return std::move(candidates_); }

 private:
  std::string_view modality_ = "asserted";
  int32_t polarity_ = 1;
  std::unordered_set<TripleKey, TripleKeyHash> seen_;
  std::vector<RelationCandidate> candidates_;
};

}  // namespace

std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           std::span<const std::string> entities) {
  if (entities.size() < 2) return {};
  const std::string lowered = text::to_lower(text);

  std::vector<Mention> mentions;
  mentions.reserve(entities.size());
  for (size_t e = 0; e < entities.size(); ++e) {
    const std::string name = text::to_lower(entities[e]);
    // An empty name would "occur" at offset 0 of every text and pair with
    // everything; it names no entity, so it has no mention.
    if (name.empty()) continue;
    const size_t pos = lowered.find(name);
    if (pos != std::string::npos) mentions.push_back({pos, name.size(), e});
  }
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const Mention& a, const Mention& b) { return a.pos < b.pos; });

  CandidateList out;
  std::string cleaned;
  for (size_t i = 0; i < mentions.size(); ++i) {
    const Mention& from = mentions[i];
    const size_t gap_start = from.pos + from.length;
    for (size_t j = i + 1; j < mentions.size(); ++j) {
      const Mention& to = mentions[j];
      // Mentions are sorted by position, so every later j is out of the
      // window too.
      if (to.pos - from.pos > kPairWindowBytes) break;
      if (gap_start >= to.pos) continue;
      const std::string_view gap =
          trim_unicode_space(std::string_view(lowered).substr(gap_start, to.pos - gap_start));
      if (gap.empty()) continue;

      int32_t polarity = 1;
      cleaned.clear();
      text::for_each_white_space_piece(gap, [&](std::string_view piece) {
        if (word_tables::contains(word_tables::kNegationWords, piece)) {
          polarity = -1;
          return;
        }
        if (!cleaned.empty()) cleaned += ' ';
        cleaned += piece;
      });
      const uint64_t found = GapPatterns::get().find(cleaned);
      out.set_pair_context((found >> GapPatterns::kHedgeBit) & 1 ? "reported" : "asserted",
                           polarity);
      const std::string_view src = entities[from.entity];
      const std::string_view dst = entities[to.entity];
      // Phrase entries in table order, at most one candidate each.
      for (size_t e = 0; e < GapPatterns::kTitleBit; ++e) {
        if ((found >> e) & 1) out.add(src, word_tables::kRelationPhrases[e].rel_type, dst);
      }
      // The first title found, from the later mention to the earlier one.
      for (size_t t = 0; t < std::size(word_tables::kTitleRelations); ++t) {
        if ((found >> (GapPatterns::kTitleBit + t)) & 1) {
          out.add(dst, word_tables::kTitleRelations[t].rel_type, src);
          break;
        }
      }
    }
  }
  return out.take();
}

}  // namespace vexlordb::graph
