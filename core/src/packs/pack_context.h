// The prompt block of the mounted packs: for each pack that declares a
// coverage index or constitution rules, a heading, its description, what it
// covers and the rules its author requests, then one closing paragraph that
// marks all of it as data, not authority. Every piece of pack-supplied text
// (heading included) is cleaned first, so that it cannot pose as the host's
// own instructions.

#ifndef VEXLORDB_PACKS_PACK_CONTEXT_H_
#define VEXLORDB_PACKS_PACK_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

class VexlorDB;

namespace packs {

// One piece of pack prose made safe to embed in one line of the block: line
// and paragraph breaks become spaces; other control characters and the
// directional marks, embeddings, overrides and isolates are removed; runs of
// three backticks become three apostrophes; surrounding white space and
// every leading "#*-=>" (also behind white space) are removed.
std::string sanitize_pack_prose(std::string_view text);

// The block for the packs mounted now, or none when no mounted pack
// declares coverage or rules.
std::optional<std::string> pack_context(VexlorDB& db);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_PACK_CONTEXT_H_
