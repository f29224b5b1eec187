/*
 * Turns the bytes of a safetensors file into a map of checked tensor views. parse_safetensors
 * decodes the header length, splits the file into header and data, then validates each entry
 * before slicing its bytes out of the data. The first fault throws, so a caller never sees a
 * partial map. Tensor bytes are not copied, so the buffer behind `file` must outlive the views.
 */
#include "embedder/safetensors.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/strings.h"
#include "embedder/json_text.h"

namespace vexlordb {

namespace {

using nlohmann::json;

// The format's own limit on the JSON header; a larger one is not parsed.
constexpr uint64_t kMaxHeaderBytes = 100'000'000;

[[noreturn]] void reject(std::string_view what) {
  throw std::runtime_error(str_cat("safetensors: ", what));
}

// Bytes per element. An unknown dtype gives nullopt rather than an error, so that the caller can
// name the tensor in its message.
std::optional<uint64_t> dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" ||
      dtype == "F8_E5M2") {
    return 1;
  }
  return std::nullopt;
}

// The parser stores non-negative integers as unsigned, so 6 passes while -6 and 6.0 are refused.
uint64_t read_u64(const json& v, std::string_view what) {
  if (!v.is_number_unsigned()) reject(str_cat(what, " is not an unsigned integer"));
  return v.get<uint64_t>();
}

}  // namespace

std::map<std::string, TensorView> parse_safetensors(std::string_view file) {
  if (file.size() < 8) reject("file shorter than its 8-byte header length");
  uint64_t header_len = 0;
  // Runs from the last byte down because the length is little-endian: 02 followed by seven zero
  // bytes gives 2. The cast to unsigned char stops bytes from 0x80 up from being sign-extended.
  for (int i = 7; i >= 0; --i) {
    header_len = (header_len << 8) | static_cast<unsigned char>(file[static_cast<size_t>(i)]);
  }
  if (header_len > kMaxHeaderBytes) {
    reject(str_cat("header of ", header_len, " bytes is larger than the limit of ", kMaxHeaderBytes));
  }
  // The size check at the top keeps file.size() - 8 from wrapping; past this line both substr
  // calls start within the file.
  if (header_len > file.size() - 8) reject("header length beyond the end of the file");
  const std::string_view header = file.substr(8, header_len);
  const std::string_view data = file.substr(8 + header_len);

  const json root = parse_json(header, "safetensors");
  if (!root.is_object()) reject("header is not a JSON object");

  std::map<std::string, TensorView> tensors;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const std::string& name = it.key();
    const json& t = *it;
    if (!t.is_object() || !t.contains("dtype") || !t.contains("shape") ||
        !t.contains("data_offsets")) {
      reject(str_cat("tensor ", name, " lacks dtype, shape or data_offsets"));
    }
    if (!t["dtype"].is_string()) reject(str_cat("tensor ", name, ": dtype is not a string"));
    TensorView view;
    view.dtype = t["dtype"].get<std::string>();
    const std::optional<uint64_t> elem = dtype_size(view.dtype);
    if (!elem) reject(str_cat("tensor ", name, ": unknown dtype ", view.dtype));

    const json& shape = t["shape"];
    if (!shape.is_array()) reject(str_cat("tensor ", name, ": shape is not an array"));
    // Starts at one element, so an empty shape describes a scalar.
    unsigned __int128 bytes = *elem;
    for (const json& d : shape) {
      const uint64_t n = read_u64(d, "a shape entry");
      view.shape.push_back(n);
      bytes *= n;
      // Saturates just above the data size, which keeps the next product within 128 bits and can
      // never equal a valid range. Over 24 data bytes, F32 with shape [4294967296, 4294967296, 4]
      // stays at 25, where 64-bit arithmetic would wrap to 0.
      if (bytes > data.size()) bytes = static_cast<unsigned __int128>(data.size()) + 1;
    }

    const json& offsets = t["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2) {
      reject(str_cat("tensor ", name, ": data_offsets is not a pair"));
    }
    const uint64_t begin = read_u64(offsets[0], "a data offset");
    const uint64_t end = read_u64(offsets[1], "a data offset");
    // Testing begin > end here also keeps end - begin from wrapping in the size check below.
    if (begin > end || end > data.size()) {
      reject(str_cat("tensor ", name, ": data offsets ", begin, "..", end, " outside the ",
                   data.size(), " data bytes"));
    }
    // The range must match exactly: F32 with shape [2,3] needs 4 * 2 * 3 = 24 bytes, no more and
    // no fewer.
    if (bytes != end - begin) {
      reject(str_cat("tensor ", name, ": ", end - begin, " data bytes do not match its dtype and shape"));
    }
    view.data = data.substr(begin, end - begin);
    tensors.emplace(name, std::move(view));
  }
  return tensors;
}

}  // namespace vexlordb
