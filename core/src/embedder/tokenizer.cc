#include "embedder/tokenizer.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/strings.h"
#include "embedder/bert_unicode.h"

namespace vexlordb::bert {

namespace {

using nlohmann::json;

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(str_cat("tokenizer definition: ", what));
}

void append_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return;
  }
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out->append(buf, static_cast<size_t>(n));
}

const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail(str_cat("missing \"", key, "\""));
  return *it;
}

bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(str_cat("\"", key, "\" is not a boolean"));
  return it->get<bool>();
}

std::string text_member(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_string()) fail(str_cat("\"", key, "\" is not a string"));
  return v.get<std::string>();
}

void expect_type(const json& object, const char* where, std::string_view type) {
  if (!object.is_object()) fail(str_cat("\"", where, "\" is not an object"));
  if (text_member(object, "type") != type) {
    fail(str_cat("\"", where, "\" of type ", text_member(object, "type"), " is not supported"));
  }
}

NormalizerOptions read_normalizer(const json& root) {
  auto it = root.find("normalizer");
  if (it == root.end() || it->is_null()) {
    return NormalizerOptions{false, false, false, false};
  }
  expect_type(*it, "normalizer", "BertNormalizer");
  NormalizerOptions options;
  options.clean_text = flag(*it, "clean_text", true);
  options.handle_chinese_chars = flag(*it, "handle_chinese_chars", true);
  options.lowercase = flag(*it, "lowercase", true);
  // Accents are stripped when asked to, or, when unset, along with lower-casing.
  options.strip_accents = flag(*it, "strip_accents", options.lowercase);
  return options;
}

// The model's vocabulary, read aside from the rest of the definition.
struct Vocabulary {
  bool found = false;                                     // "vocab" was an object
  std::vector<std::pair<std::string, uint64_t>> entries;  // in the file's order
  std::string not_a_number;  // the first token whose id is no unsigned number
};

// Reads a tokenizer definition into a JSON document, except the model's
// vocabulary ("model" -> "vocab"), which it collects as (token, id) pairs
// and leaves an empty object in the document: tens of thousands of tokens
// made into a JSON object cost a node of a balanced tree each, most of
// what loading a model took. Everything else goes to nlohmann's own
// document builder, so the document and its parse errors are the same.
class DefinitionReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

  DefinitionReader(json& root, Vocabulary& vocabulary) : dom_(root), vocabulary_(vocabulary) {}

  bool null() { return in_vocabulary() ? not_a_number() : dom_.null(); }
  bool boolean(bool v) { return in_vocabulary() ? not_a_number() : dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) {
    return in_vocabulary() ? not_a_number() : dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!in_vocabulary()) return dom_.number_unsigned(v);
    vocabulary_.entries.emplace_back(std::move(key_), v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return in_vocabulary() ? not_a_number() : dom_.number_float(v, text);
  }
  bool string(json::string_t& v) { return in_vocabulary() ? not_a_number() : dom_.string(v); }
  bool binary(json::binary_t& v) { return in_vocabulary() ? not_a_number() : dom_.binary(v); }
  bool key(json::string_t& k) {
    if (in_vocabulary()) {
      key_ = std::move(k);
      return true;
    }
    if (open_.size() <= 2) key_ = k;  // only the keys of the top two levels matter
    return dom_.key(k);
  }
  bool start_object(std::size_t n) {
    if (in_vocabulary()) return not_a_number();
    // The vocabulary: the object under "vocab" of the object under "model"
    // of the root object.
    const bool vocabulary = open_.size() == 2 && open_[0] == '{' && open_[1] == 'm' &&
                            key_ == "vocab";
    open_.push_back(open_.empty() ? '{' : (open_.size() == 1 && key_ == "model" ? 'm' : '{'));
    if (vocabulary) {
      open_.back() = 'v';
      vocabulary_.found = true;
    }
    return dom_.start_object(vocabulary ? 0 : n);
  }
  bool end_object() {
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (in_vocabulary()) return not_a_number();
    open_.push_back('[');
    return dom_.start_array(n);
  }
  bool end_array() {
    open_.pop_back();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& e) {
    return dom_.parse_error(position, last_token, e);  // throws e
  }

 private:
  bool in_vocabulary() const { return !open_.empty() && open_.back() == 'v'; }
  // A vocabulary value that is no unsigned number ends the reading.
  bool not_a_number() {
    vocabulary_.not_a_number = std::move(key_);
    return false;
  }

  Dom dom_;
  Vocabulary& vocabulary_;
  std::string open_;  // one character per open container: '{', '[', 'm' (the model), 'v'
  std::string key_;   // the last key read at the top two levels or in the vocabulary
};

// The definition's document and its vocabulary.
json read_definition(std::string_view text, Vocabulary& vocabulary) {
  json root;
  DefinitionReader reader(root, vocabulary);
  bool read = false;
  try {
    read = json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& e) {
    throw std::runtime_error(str_cat("tokenizer definition: ", e.what()));
  }
  if (!read) fail(str_cat("vocabulary id of ", vocabulary.not_a_number, " is not a number"));
  return root;
}

WordPiece read_wordpiece(const json& root, Vocabulary& vocabulary) {
  const json& model = member(root, "model");
  expect_type(model, "model", "WordPiece");
  const json& vocab = member(model, "vocab");
  if (!vocab.is_object() || !vocabulary.found) fail("\"vocab\" is not an object");
  std::vector<std::string> tokens(vocabulary.entries.size());
  std::vector<bool> seen(vocabulary.entries.size(), false);
  for (auto& [token, id] : vocabulary.entries) {
    if (id >= tokens.size() || seen[id]) {
      fail(str_cat("vocabulary ids are not 0 to ", tokens.size() - 1, " each once"));
    }
    seen[id] = true;
    tokens[id] = std::move(token);
  }
  const json& max_chars = member(model, "max_input_chars_per_word");
  if (!max_chars.is_number_unsigned()) fail("\"max_input_chars_per_word\" is not a number");
  try {
    return WordPiece(std::move(tokens), text_member(model, "unk_token"),
                     text_member(model, "continuing_subword_prefix"), max_chars.get<size_t>());
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
}

}  // namespace

Tokenizer::Tokenizer(std::vector<AddedToken> added, Normalizer normalizer, WordPiece model,
                     size_t vocab_size)
    : added_(std::move(added)),
      normalizer_(std::move(normalizer)),
      model_(std::move(model)),
      vocab_size_(vocab_size) {
  std::stable_sort(added_.begin(), added_.end(), [](const AddedToken& a, const AddedToken& b) {
    return a.content.size() > b.content.size();
  });
  for (const AddedToken& t : added_) {
    added_first_byte_[static_cast<unsigned char>(t.content[0])] = true;
  }
}

std::unique_ptr<Tokenizer> Tokenizer::from_json(std::string_view text) {
  Vocabulary vocabulary;
  const json root = read_definition(text, vocabulary);
  if (!root.is_object()) fail("not a JSON object");
  for (const char* key : {"truncation", "padding"}) {
    auto it = root.find(key);
    if (it != root.end() && !it->is_null()) fail(str_cat("\"", key, "\" is not supported"));
  }
  expect_type(member(root, "pre_tokenizer"), "pre_tokenizer", "BertPreTokenizer");
  Normalizer normalizer(read_normalizer(root));
  WordPiece model = read_wordpiece(root, vocabulary);

  size_t vocab_size = model.vocab().size();
  std::vector<AddedToken> added;
  if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) fail("\"added_tokens\" is not an array");
    for (const json& t : *it) {
      if (!t.is_object()) fail("an added token is not an object");
      // Only tokens matched verbatim in the raw text are supported.
      if (flag(t, "single_word", false) || flag(t, "lstrip", false) || flag(t, "rstrip", false) ||
          flag(t, "normalized", false)) {
        fail(str_cat("added token ", text_member(t, "content"), " has unsupported matching options"));
      }
      const json& id = member(t, "id");
      if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX) {
        fail("an added token id is not a number below 2^32");
      }
      std::string content = text_member(t, "content");
      if (content.empty()) fail("an added token is empty");
      added.push_back({std::move(content), id.get<uint32_t>()});
      vocab_size = std::max<size_t>(vocab_size, id.get<uint64_t>() + 1);
    }
  }
  return std::unique_ptr<Tokenizer>(
      new Tokenizer(std::move(added), std::move(normalizer), std::move(model), vocab_size));
}

bool Tokenizer::find_added(std::string_view text, size_t from, size_t* at,
                           const AddedToken** token) const {
  if (added_.empty()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (!added_first_byte_[static_cast<unsigned char>(text[i])]) continue;
    for (const AddedToken& t : added_) {  // longest first
      if (text.compare(i, t.content.size(), t.content) == 0) {
        *at = i;
        *token = &t;
        return true;
      }
    }
  }
  return false;
}

void Tokenizer::encode(std::string_view text, std::vector<uint32_t>* ids) const {
  ids->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at;
    const AddedToken* token;
    if (!find_added(text, pos, &at, &token)) {
      encode_plain(text.substr(pos), ids);
      return;
    }
    if (at > pos) encode_plain(text.substr(pos, at - pos), ids);
    ids->push_back(token->id);
    pos = at + token->content.size();
  }
}

void Tokenizer::encode_plain(std::string_view text, std::vector<uint32_t>* ids) const {
  struct Scratch {
    std::u32string normalized;
    std::u32string work;
    std::string word;
  };
  thread_local Scratch scratch;
  normalizer_.normalize(text, &scratch.normalized, &scratch.work);

  // Pre-tokenise: white space ends a word and is dropped; a punctuation
  // character ends a word and is a word of its own.
  std::string& word = scratch.word;
  word.clear();
  auto flush = [&] {
    if (!word.empty()) {
      model_.tokenize(word, ids);
      word.clear();
    }
  };
  for (char32_t c : scratch.normalized) {
    if (is_whitespace(c)) {
      flush();
      continue;
    }
    const bool punctuation = is_punctuation(c);
    if (punctuation) flush();
    append_utf8(c, &word);
    if (punctuation) flush();
  }
  flush();
}

}  // namespace vexlordb::bert
