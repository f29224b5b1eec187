// Attaching a downloadable model by name (embedder/downloaded_embedder.h).

#ifndef VEXLORDB_ENGINE_NAMED_EMBEDDER_H_
#define VEXLORDB_ENGINE_NAMED_EMBEDDER_H_

#include <memory>
#include <string_view>

#include "embedder/embedder.h"
#include "engine/engine.h"

namespace vexlordb {

// Throws what attaching the downloadable model `name` would throw before
// anything is fetched: InvalidInput for an unknown name or a dimension that
// is not the database's, EmbedderChange when the database's vectors carry
// an identity that a downloaded model (which has none) would not match.
// Nothing is fetched or changed. The attach checks again: the database may
// change while the model downloads.
void check_named_embedder(VexlorDB& db, std::string_view name);

// Attaches `model`, the downloadable model `name` already fetched, through
// set_embedder(). A model whose dimension is not the one the database was
// opened with is refused with InvalidInput, and nothing is attached.
void attach_named_embedder(VexlorDB& db, std::string_view name, std::shared_ptr<Embedder> model);

// Checks as check_named_embedder, then fetches the downloadable model
// `name` (downloading it when it is not in the cache; InvalidInput on any
// failure) and attaches it as above.
void set_embedder_named(VexlorDB& db, std::string_view name);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_NAMED_EMBEDDER_H_
