// A static embedding model: a tokenizer and one embedding row per token id.
// A text's vector is the mean of the rows of its token ids, normalised to
// unit length when the model's configuration says so.
//
// Encoding one text:
//   1. keep its first max_chars() characters (512 times the median
//      character length of the vocabulary's tokens);
//   2. tokenise it, adding no special tokens;
//   3. drop every unknown-token id, then keep at most the first 512 ids;
//   4. add up the rows of the kept ids in token order, in 32-bit floats;
//   5. divide by the number of kept ids (by 1 when none is kept);
//   6. when normalising: divide by the Euclidean norm (squares summed in
//      component order), raised to at least 1e-12.
// Empty text and text made only of unknown tokens give the zero vector.
//
// A loaded model is immutable; any number of threads may encode at once.

#ifndef VEXLORDB_EMBEDDER_STATIC_MODEL_H_
#define VEXLORDB_EMBEDDER_STATIC_MODEL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/tokenizer.h"

namespace vexlordb {

class StaticModel {
 public:
  static constexpr size_t kMaxTokens = 512;

  // Builds a model from the contents of its files: "tokenizer.json",
  // "model.safetensors" (an F32 tensor "embeddings" of shape vocabulary
  // size x dimension) and "config.json" (of which only "normalize" is used;
  // false when absent). Throws std::runtime_error with the reason.
  static std::unique_ptr<StaticModel> load(std::string_view tokenizer_json,
                                           std::string_view safetensors,
                                           std::string_view config_json);
  // As load(), but the model reads its matrix where it lies in
  // `safetensors` (copied only when its floats are not aligned there),
  // which must then outlive the model: for bytes that live as long as the
  // process, such as the built-in model's, whose matrix is then neither
  // copied nor faulted into memory of its own.
  static std::unique_ptr<StaticModel> load_in_place(std::string_view tokenizer_json,
                                                    std::string_view safetensors,
                                                    std::string_view config_json);

  // Loads the files "tokenizer.json", "model.safetensors" and "config.json"
  // of directory `dir`. Each must be a regular file within its size limit
  // (the JSON files are parsed whole, the matrix is copied once), so a
  // damaged or hostile directory gives an error, not an exhausted memory.
  // Throws std::runtime_error naming the file and the reason.
  static std::unique_ptr<StaticModel> load_dir(const std::string& dir);

  size_t dim() const { return dim_; }
  size_t max_chars() const { return max_chars_; }
  bool normalize() const { return normalize_; }
  const bert::Tokenizer& tokenizer() const { return *tokenizer_; }

  // The ids that make up the text's vector (steps 1 to 3 above).
  void token_ids(std::string_view text, std::vector<uint32_t>* ids) const;

  // Writes the text's vector to out[0, dim()).
  void encode(std::string_view text, float* out) const;
  std::vector<float> encode(std::string_view text) const;
  std::vector<std::vector<float>> encode_batch(std::span<const std::string> texts) const;

 private:
  StaticModel() = default;
  static std::unique_ptr<StaticModel> load(std::string_view tokenizer_json,
                                           std::string_view safetensors,
                                           std::string_view config_json, bool in_place);

  std::unique_ptr<bert::Tokenizer> tokenizer_;
  std::vector<float> owned_rows_;  // the matrix when the model holds a copy of it
  const float* rows_ = nullptr;    // vocabulary size x dim_, row-major
  size_t dim_ = 0;
  size_t max_chars_ = 0;
  bool normalize_ = false;
};

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_STATIC_MODEL_H_
