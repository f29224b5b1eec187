// Links of given memories to every entity they mention: what the full
// backfill (memory_links.h) would add for those memories, without reading
// any other memory. Used after memories arrive from elsewhere (replication)
// to link them to the entities this database already knows.

#ifndef VEXLORDB_CLAIMS_MEMORY_MENTIONS_H_
#define VEXLORDB_CLAIMS_MEMORY_MENTIONS_H_

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.h"
#include "claims/memory_links.h"

namespace vexlordb {

class VexlorDB;

namespace claims {

// Which of a fixed list of entity names a text mentions (the rule of
// memory_links.h: the name's words occur contiguously among the text's
// words). Each name is tokenised once and filed under its first word, so a
// text costs a lookup per word, not a test per name.
class EntityNameMatcher {
 public:
  explicit EntityNameMatcher(std::vector<std::string> names);
  // Indexes into names(), ascending, each once.
  std::vector<size_t> matches(std::string_view text) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> words_;
  std::unordered_map<std::string, std::vector<size_t>> by_first_word_;
};

// Inside the caller's open transaction on `conn`: links each active memory
// of `rids` to every entity of `entities` its plain text mentions. Returns
// the pairs inserted, for the caller to mirror into the graph index after its
// commit. A damaged memory (a text that does not open) is logged and left
// unlinked. Throws Database.
std::vector<MemoryEntityLink> link_memories_to_entities_in_tx(VexlorDB& db, Connection& conn,
                                                              std::span<const std::string> rids);

}  // namespace claims
}  // namespace vexlordb

#endif  // VEXLORDB_CLAIMS_MEMORY_MENTIONS_H_
