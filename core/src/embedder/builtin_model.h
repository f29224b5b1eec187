// The built-in static embedding model: its four files, compiled into the
// library, the model loaded from them, their fingerprint, and their copy on
// disk.
//
// The model is distilled from all-MiniLM-L6-v2 (see
// core/data/builtin_model/PROVENANCE.md): 29,528 WordPiece tokens x 64
// dimensions.

#ifndef VEXLORDB_EMBEDDER_BUILTIN_MODEL_H_
#define VEXLORDB_EMBEDDER_BUILTIN_MODEL_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "embedder/static_model.h"

namespace vexlordb {

inline constexpr std::string_view kBuiltinModelName = "vexlordb-static-64-v2";
inline constexpr size_t kBuiltinModelDim = 64;

struct BuiltinModelFile {
  std::string_view name;     // "model.safetensors", ...
  std::string_view content;  // the built-in bytes
};

// The four files in their fixed order: model.safetensors, tokenizer.json,
// config.json, modules.json. The order is part of the fingerprint.
const std::array<BuiltinModelFile, 4>& builtin_model_files();

// The model loaded from the built-in bytes (never from disk), its matrix
// read where the bytes lie. Throws std::runtime_error with the loader's
// reason.
std::unique_ptr<StaticModel> load_builtin_model();

// The model of load_builtin_model(), loaded once per process and shared:
// it is immutable and the same for every embedder, and holds little of its
// own (the tokenizer's tables; the matrix stays in the built-in bytes).
// Two first callers at once may each load it; one copy is kept. Throws as
// load_builtin_model().
std::shared_ptr<const StaticModel> shared_builtin_model();

// "blake3:" and 64 lower-case hex digits: BLAKE3 over a domain tag, the
// model name and, for each file in order, its size (u64 little-endian) and
// its bytes. Computed once per process.
const std::string& bundled_embedder_fingerprint();

// The directory that receives the files: $TMPDIR (or /tmp), then a
// directory private to the user, "vexlordb-<uid>", then one per process,
// "<model name>-<pid>". The process removes the directory when it exits
// normally; the directories of processes that ended otherwise are removed
// by the next process of the user that writes the files.
std::string builtin_model_dir();

// Writes the files into builtin_model_dir() unless a regular file of the
// right size is already there, and returns the directory. Both directories
// are created owner-only and must be real directories owned by the user.
// Each file is written under a temporary name and renamed into place, so
// a concurrent reader never sees a partial file. Throws std::runtime_error
// with "create temp dir <dir>: <reason>", "create <file>: <reason>" or
// "write <file>: <reason>".
std::string materialize_builtin_model();

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_BUILTIN_MODEL_H_
