/*
 * Turns words into vocabulary ids by greedy longest match over two hash tables, one keyed by whole
 * tokens and one by prefixed tokens with the prefix cut off. The constructor fills both and finds
 * the unknown token's id; afterwards the const methods only read them. Each table keeps its key
 * texts end to end in one string, and its slots hold the hash, offset and length that lead back to
 * them.
 */
#include "embedder/wordpiece.h"

#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb::bert {

namespace {

// The length is mixed in at the start because a trailing zero byte leaves the tail unchanged: "a"
// and "a\0" both give 0x61.
uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xFF51AFD7ED558CCDull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i < s.size(); ++i, ++k) {
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * k);
  }
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

// The slot count is 64 and then doubles, so it stays a power of two and `& mask` works as a
// remainder. Stored hashes are reused, and offsets stay valid because the arena is not touched.
void TokenTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.used) continue;
    size_t i = s.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void TokenTable::insert(std::string_view key, uint32_t id) {
  // At most half the slots are used, so probing ends at a free one. The 33rd key needs 66 > 64 and
  // doubles the table.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const uint64_t h = hash_bytes(key);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].used) {
    const Slot& s = slots_[i];
    if (s.hash == h && std::string_view(arena_).substr(s.offset, s.len) == key) {
      throw std::runtime_error(str_cat("token appears twice in the vocabulary: ", key));
    }
    i = (i + 1) & mask;
  }
  slots_[i] = Slot{h, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), id,
                   true};
  arena_.append(key);
  ++count_;
  if (key.size() > max_key_len_) max_key_len_ = key.size();
}

int64_t TokenTable::find(std::string_view key) const {
  // Without slots the mask would wrap round; the continuation table stays empty when no token has
  // the prefix.
  if (slots_.empty() || key.size() > max_key_len_) return -1;
  const uint64_t h = hash_bytes(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask; slots_[i].used; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && s.len == key.size() &&
        std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0) {
      return s.id;
    }
  }
  return -1;
}

WordPiece::WordPiece(std::vector<std::string> vocab, std::string_view unk_token,
                     std::string_view continuing_prefix, size_t max_input_chars)
    : vocab_(std::move(vocab)), max_input_chars_(max_input_chars) {
  for (uint32_t id = 0; id < vocab_.size(); ++id) {
    const std::string_view token = vocab_[id];
    whole_.insert(token, id);
    if (token.starts_with(continuing_prefix)) {
      continuation_.insert(token.substr(continuing_prefix.size()), id);
    }
  }
  const int64_t unk = whole_.find(unk_token);
  if (unk < 0) throw std::runtime_error(str_cat("unknown token ", unk_token, " is not in the vocabulary"));
  unk_id_ = static_cast<uint32_t>(unk);
}

std::optional<uint32_t> WordPiece::id_of(std::string_view token) const {
  const int64_t id = whole_.find(token);
  if (id < 0) return std::nullopt;
  return static_cast<uint32_t>(id);
}

void WordPiece::tokenize(std::string_view word, std::vector<uint32_t>* ids) const {
  if (utf8_char_count(word) > max_input_chars_) {
    ids->push_back(unk_id_);
    return;
  }
  // Earlier words' ids may already be in the vector, so a failure cuts back only to here.
  const size_t mark = ids->size();
  size_t start = 0;
  while (start < word.size()) {
    const TokenTable& table = start == 0 ? whole_ : continuation_;
    // No key is longer than max_key_len(), so the search may start there.
    size_t end = std::min(word.size(), start + table.max_key_len());
    while (end < word.size() && is_utf8_continuation(word[end])) --end;
    int64_t id = -1;
    while (end > start) {
      id = table.find(word.substr(start, end - start));
      if (id >= 0) break;
      // Steps back a whole character: in the three bytes of `a` and U+00E9, `end` goes from 3 to
      // 1.
      do {
        --end;
      } while (end > start && is_utf8_continuation(word[end]));
    }
    if (id < 0) {
      ids->resize(mark);
      ids->push_back(unk_id_);
      return;
    }
    ids->push_back(static_cast<uint32_t>(id));
    start = end;
  }
}

}  // namespace vexlordb::bert
