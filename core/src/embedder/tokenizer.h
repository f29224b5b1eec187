// The tokenizer of a static embedding model, read from a tokenizer.json
// definition: special tokens matched in the raw text, the BERT normaliser,
// the BERT pre-tokeniser (split on white space, punctuation as words of its
// own) and a WordPiece model. Encoding adds no special tokens and neither
// truncates nor pads.

#ifndef VEXLORDB_EMBEDDER_TOKENIZER_H_
#define VEXLORDB_EMBEDDER_TOKENIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/bert_normalizer.h"
#include "embedder/wordpiece.h"

namespace vexlordb::bert {

class Tokenizer {
 public:
  // Reads a tokenizer.json text. Throws std::runtime_error naming what is
  // malformed or not supported (another model, normaliser or pre-tokeniser
  // type, truncation, padding, or special tokens with matching options).
  static std::unique_ptr<Tokenizer> from_json(std::string_view json);

  // Sets *ids to the token ids of `text`. Safe to call from many threads.
  void encode(std::string_view text, std::vector<uint32_t>* ids) const;

  const WordPiece& model() const { return model_; }
  // Number of token ids: the vocabulary and the special tokens outside it.
  size_t vocab_size() const { return vocab_size_; }

 private:
  struct AddedToken {
    std::string content;
    uint32_t id;
  };

  Tokenizer(std::vector<AddedToken> added, Normalizer normalizer, WordPiece model,
            size_t vocab_size);

  // Tokenises text that holds no special token.
  void encode_plain(std::string_view text, std::vector<uint32_t>* ids) const;
  // Leftmost, then longest, special token at or after `from`; false if none.
  bool find_added(std::string_view text, size_t from, size_t* at, const AddedToken** token) const;

  std::vector<AddedToken> added_;  // longest first
  bool added_first_byte_[256] = {};
  Normalizer normalizer_;
  WordPiece model_;
  size_t vocab_size_;
};

}  // namespace vexlordb::bert

#endif  // VEXLORDB_EMBEDDER_TOKENIZER_H_
