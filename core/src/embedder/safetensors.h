// Reader for the safetensors format: an 8-byte little-endian header length
// n, a JSON object of n bytes naming each tensor's dtype, shape and byte
// range [begin, end) within the data, then the raw tensor data.

#ifndef VEXLORDB_EMBEDDER_SAFETENSORS_H_
#define VEXLORDB_EMBEDDER_SAFETENSORS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

struct TensorView {
  std::string dtype;            // "F32", "F16", "I64", ...
  std::vector<uint64_t> shape;
  std::string_view data;        // points into the parsed file's bytes
};

// The tensors of a safetensors file by name ("__metadata__" is skipped).
// The views borrow `file`. Throws std::runtime_error when the header is
// malformed or a tensor's byte range is out of bounds or does not match its
// dtype and shape.
std::map<std::string, TensorView> parse_safetensors(std::string_view file);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_SAFETENSORS_H_
