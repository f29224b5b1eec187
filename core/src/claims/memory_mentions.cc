/*
 * Finds which known entity names occur in the text of given memories and records the new pairs in
 * memory_entities. The matcher is built once per call from the names in entities, then the
 * distinct active memories are opened to plain text one by one, matched and linked. The matcher
 * answers with indexes into its own names(), because the list is moved into it.
 */
#include "claims/memory_mentions.h"

#include <algorithm>

#include "base/strings.h"
#include "base/statement_cache.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "knowledge/graph.h"

namespace vexlordb::claims {

EntityNameMatcher::EntityNameMatcher(std::vector<std::string> names) : names_(std::move(names)) {
  words_.resize(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    words_[i] = graph::tokenize(names_[i]);
    // A name that yields no words is not filed, so it matches nothing, and match_from can rely on
    // nw.begin() + 1 being valid.
    if (!words_[i].empty()) by_first_word_[words_[i].front()].push_back(i);
  }
}

std::vector<size_t> EntityNameMatcher::matches(std::string_view text) const {
  const std::vector<std::string> words = graph::tokenize(text);
  std::vector<size_t> found;
  const auto match_from = [&](size_t k, const std::string& first) {
    auto it = by_first_word_.find(first);
    if (it == by_first_word_.end()) return;
    for (size_t i : it->second) {
      const std::vector<std::string>& nw = words_[i];
      // The lookup has settled the first word, so comparison starts at the second. The size test
      // must come first to keep std::equal inside the text: a two-word name at k = 4 of five words
      // needs 6 and is rejected.
      if (k + nw.size() <= words.size() &&
          std::equal(nw.begin() + 1, nw.end(), words.begin() + static_cast<ptrdiff_t>(k) + 1,
                     graph::word_matches)) {
        found.push_back(i);
      }
    }
  };
  for (size_t k = 0; k < words.size(); ++k) {
    match_from(k, words[k]);
    // A kept-capitals word also begins the names whose first word is its
    // lower-case form.
    if (graph::is_kept_capitals(words[k])) match_from(k, ascii_lower(words[k]));
  }
  // A name can be found at several positions; std::unique drops only adjacent repeats, hence the
  // sort.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<MemoryEntityLink> link_memories_to_entities_in_tx(VexlorDB& db, Connection& conn,
                                                              std::span<const std::string> rids) {
  std::vector<MemoryEntityLink> inserted;
  if (rids.empty()) return inserted;
  std::vector<std::string> names;
  {
    Statement st = conn.prepare("SELECT name FROM entities");
    while (st.step()) names.push_back(st.checked_text(0));
  }
  if (names.empty()) return inserted;
  const EntityNameMatcher matcher(std::move(names));
  const EncryptionProvider* enc = db.encryption();
  CachedStatement text = cached_statement(
      conn, "SELECT text FROM memories WHERE rid = ?1 AND consolidation_status = 'active'");
  CachedStatement insert = cached_statement(
      conn, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
  // A rid given twice is opened and matched once.
  std::vector<std::string> seen(rids.begin(), rids.end());
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const std::string& rid : seen) {
    text->reset();
    text->bind(1, rid);
    // No row means the rid is unknown or its memory is not active; either way it is skipped.
    if (!text->step()) continue;
    const std::optional<std::string> plain = unless_damaged(
        rid, [&] { return open_record_text(enc, rid, "text", text->checked_text(0)); });
    if (!plain) continue;
    for (size_t i : matcher.matches(*plain)) {
      insert->reset();
      insert->bind_all(rid, matcher.names()[i]);
      // A pair that already exists is ignored by the insert and changes no row, so only new links
      // are reported.
      if (insert->run() > 0) inserted.emplace_back(rid, matcher.names()[i]);
    }
  }
  return inserted;
}

}  // namespace vexlordb::claims
