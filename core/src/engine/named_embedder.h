// Attaching a downloadable model by name (embedder/downloaded_embedder.h).

#ifndef VEXLORDB_ENGINE_NAMED_EMBEDDER_H_
#define VEXLORDB_ENGINE_NAMED_EMBEDDER_H_

#include <memory>
#include <string_view>

#include "embedder/embedder.h"
#include "engine/engine.h"

namespace vexlordb {

// Attaches `model`, the downloadable model `name` already fetched, through
// set_embedder(). A model whose dimension is not the one the database was
// opened with is refused with InvalidInput, and nothing is attached.
void attach_named_embedder(VexlorDB& db, std::string_view name, std::shared_ptr<Embedder> model);

// Fetches the downloadable model `name` (downloading it when it is not in
// the cache; InvalidInput on any failure) and attaches it as above.
void set_embedder_named(VexlorDB& db, std::string_view name);

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_NAMED_EMBEDDER_H_
