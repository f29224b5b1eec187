// WordPiece: splits one pre-tokenised word into vocabulary pieces, greedily
// taking the longest piece that matches at each position. Pieces after the
// first are looked up with the continuation prefix ("##"). A word with more
// than max_input_chars characters, or one that some position cannot match,
// becomes the single unknown token.

#ifndef VEXLORDB_EMBEDDER_WORDPIECE_H_
#define VEXLORDB_EMBEDDER_WORDPIECE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb::bert {

// An immutable map from token text to id (open addressing over one arena).
class TokenTable {
 public:
  void insert(std::string_view key, uint32_t id);
  // The id of `key`, or -1.
  int64_t find(std::string_view key) const;
  // Byte length of the longest key.
  size_t max_key_len() const { return max_key_len_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    uint32_t len = 0;
    uint32_t id = 0;
    bool used = false;
  };
  void grow();

  std::vector<Slot> slots_;
  std::string arena_;
  size_t count_ = 0;
  size_t max_key_len_ = 0;
};

class WordPiece {
 public:
  // `vocab[id]` is the text of token id. Throws std::runtime_error when
  // `unk_token` is not in the vocabulary or a token appears twice.
  WordPiece(std::vector<std::string> vocab, std::string_view unk_token,
            std::string_view continuing_prefix, size_t max_input_chars);

  // Appends the ids of `word` (UTF-8, not empty) to *ids.
  void tokenize(std::string_view word, std::vector<uint32_t>* ids) const;

  uint32_t unk_id() const { return unk_id_; }
  std::optional<uint32_t> id_of(std::string_view token) const;
  const std::vector<std::string>& vocab() const { return vocab_; }

 private:
  std::vector<std::string> vocab_;
  TokenTable whole_;         // every token, as written
  TokenTable continuation_;  // prefixed tokens, without the prefix
  uint32_t unk_id_ = 0;
  size_t max_input_chars_;
};

}  // namespace vexlordb::bert

#endif  // VEXLORDB_EMBEDDER_WORDPIECE_H_
