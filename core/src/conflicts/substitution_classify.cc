/*
 * Finds the kind of contradiction between two texts from the words that each has and the other
 * lacks. The checks run in a fixed order and the first match returns: time words, dates, members
 * of one substitution category, entities of one type. Each match needs something from both sides.
 * The entity check goes through an index that loads the entity table on its first lookup and
 * answers from memory afterwards, so one index passed for many pairs costs a single read.
 */
#include "conflicts/substitution_classify.h"

#include <exception>
#include <vector>

#include "base/sqlite.h"
#include "base/strings.h"
#include "conflicts/conflict_tokens.h"
#include "conflicts/subject_evidence.h"
#include "conflicts/substitution_store.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::conflicts {

namespace {

// The distinct words of `text` (as reclassify_token_set forms them) that
// `other` lacks, in text order.
std::vector<std::string> words_only_in(std::string_view text, const WordSet& other) {
  // For "Wood, red oak" against the words of "wood ash" the result is "red", "oak". A piece made
  // only of punctuation trims to nothing and is skipped, and a failed insert into the seen set
  // means a repeated word.
  std::vector<std::string> out;
  WordSet seen;
  text::for_each_white_space_piece(text, [&](std::string_view run) {
        const std::string_view trimmed = trim_non_alphanumeric(run);
        if (trimmed.empty()) return;
        std::string word = text::to_lower(trimmed);
        if (other.contains(word) || !seen.insert(word).second) return;
        out.push_back(std::move(word));
      });
  return out;
}

bool any_of(const std::vector<std::string>& words, bool (*pred)(std::string_view)) {
  for (const std::string& w : words) {
    if (pred(w)) return true;
  }
  return false;
}

bool temporal_or_date(std::string_view w) { return is_temporal_word(w) || is_date_like(w); }

// A type outside these four, such as "unknown", gives kMinor, yet the verdict built from it still
// carries a label.
ConflictType kind_of_entity_type(std::string_view type) {
  if (type == "tech") return ConflictType::kPreference;
  if (type == "person" || type == "place" || type == "organization") {
    return ConflictType::kIdentityFact;
  }
  return ConflictType::kMinor;
}

SubstitutionVerdict category_verdict(const std::string& name, std::string_view a,
                                     std::string_view b) {
  return {name == "cloud_providers" ? ConflictType::kIdentityFact : ConflictType::kPreference,
          str_cat(name, " category substitution: {", a, "} vs {", b, "}")};
}

// The entity types and names found for one side's words. An entity that
// names a value ("10:30", "2024") is no entity substituted for another: a
// value in another's place is read as a value.
struct SideEntities {
  std::vector<std::string> types;
  std::vector<std::string> names;
};

// Single words are looked up first, and the joined phrase only when none of them is an entity.
// With "zoë" and "quinn" both unknown, "zoë quinn" is tried and found. The phrase reports the name
// as stored ("Zoë Quinn"), while a single word is reported in its lower-cased form.
SideEntities side_entities(Connection& conn, EntityTypeIndex& entities,
                           const std::vector<std::string>& only) {
  SideEntities side;
  const auto entity = [&](const std::string& words) -> const EntityTypeIndex::Entry* {
    const EntityTypeIndex::Entry* e = entities.find(conn, words);
    return e != nullptr && !is_value_like_entity(e->name) ? e : nullptr;
  };
  for (const std::string& word : only) {
    if (const EntityTypeIndex::Entry* e = entity(word)) {
      side.types.push_back(e->entity_type);
      side.names.push_back(word);
    }
  }
  if (side.types.empty() && only.size() >= 2) {
    if (const EntityTypeIndex::Entry* e = entity(str_join(only, " "))) {
      side.types.push_back(e->entity_type);
      side.names.push_back(e->name);
    }
  }
  return side;
}

}  // namespace

const EntityTypeIndex::Entry* EntityTypeIndex::find(Connection& conn, std::string_view lowered) {
  // The map is created before the read, so a failed read is not tried again by this index.
  if (!by_lower_) {
    by_lower_.emplace();
    try {
      Statement st = conn.prepare("SELECT name, entity_type FROM entities");
      while (st.step()) {
        if (st.is_null(0)) continue;
        std::string name = st.column_text(0);
        std::string type = st.is_null(1) ? "unknown" : st.column_text(1);
        // The key has to be formed before the name is moved into the entry.
        std::string key = text::to_lower(name);
        by_lower_->try_emplace(std::move(key), Entry{std::move(name), std::move(type)});
      }
    } catch (const std::exception&) {
      // Counts as no entity; what was read before the failure stays usable.
    }
  }
  const auto it = by_lower_->find(std::string(lowered));
  // The pointer leads into the map, which no longer changes once loaded, so it stays valid while
  // the index lives.
  return it == by_lower_->end() ? nullptr : &it->second;
}

SubstitutionVerdict classify_entity_substitution(Connection& conn, const MemberTokenForm& form,
                                                 EntityTypeIndex& entities,
                                                 std::string_view text_a, std::string_view text_b) {
  // The differing words keep their order in the text, so a member of two
  // words ("red oak") is found as written and labels read naturally.
  const std::vector<std::string> only_a = words_only_in(text_a, reclassify_token_set(text_b));
  const std::vector<std::string> only_b = words_only_in(text_b, reclassify_token_set(text_a));

  const auto is_temporal = [](std::string_view w) { return is_temporal_word(w); };
  if (any_of(only_a, is_temporal) && any_of(only_b, is_temporal)) {
    return {ConflictType::kTemporal, str_cat("temporal substitution: {", str_join(only_a, ", "),
                                             "} vs {", str_join(only_b, ", "), "}")};
  }
  // The wider test lets a time word on one side meet a date on the other: "3rd" against "march"
  // matches here, not above.
  if (any_of(only_a, temporal_or_date) && any_of(only_b, temporal_or_date)) {
    return {ConflictType::kTemporal, str_cat("date substitution: {", str_join(only_a, ", "),
                                             "} vs {", str_join(only_b, ", "), "}")};
  }

  if (!only_a.empty() && !only_b.empty()) {
    // Pairs are tried in text order and the first one sharing a category settles the verdict.
    for (const std::string& wa : only_a) {
      for (const std::string& wb : only_b) {
        if (auto shared = shared_category(conn, form, wa, wb)) {
          return category_verdict(shared->first, wa, wb);
        }
      }
    }
  }
  // A member of several words is missed by the single-word pairs. Texts "wood red oak" and "wood
  // ash" leave "red", "oak" against "ash", and only the joined "red oak" matches. All differing
  // words of a side are joined, so one extra word makes the phrase miss.
  if (only_a.size() >= 2 || only_b.size() >= 2) {
    const std::string phrase_a = str_join(only_a, " ");
    const std::string phrase_b = str_join(only_b, " ");
    if (auto shared = shared_category(conn, form, phrase_a, phrase_b)) {
      return category_verdict(shared->first, phrase_a, phrase_b);
    }
  }

  const SideEntities ea = side_entities(conn, entities, only_a);
  const SideEntities eb = side_entities(conn, entities, only_b);
  // Only equal types match; a person against a tech entity falls through to the default verdict,
  // kMinor without a label.
  for (const std::string& ta : ea.types) {
    for (const std::string& tb : eb.types) {
      if (ta != tb) continue;
      return {kind_of_entity_type(ta), str_cat(ta, " substitution: {", str_join(ea.names, ", "),
                                               "} vs {", str_join(eb.names, ", "), "}")};
    }
  }
  return {};
}

}  // namespace vexlordb::conflicts
