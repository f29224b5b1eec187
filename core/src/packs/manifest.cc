#include "packs/manifest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vexlordb::packs {

namespace {

// The domain tag that starts every signing payload. Never changes once
// signed packs exist.
constexpr std::string_view kSignatureDomainTag = "vexlordb-pack-signature-v1";

// ---------------------------------------------------------------------------
// Writer

nlohmann::ordered_json opt_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// ---------------------------------------------------------------------------
// Reader, first stage: the JSON text as a tree of values that remember where
// they end in the text, built from the library's event parser. The
// library's lexer reads through an iterator that records how far it got, so
// each event knows its position.

// Deeper nesting is refused, so the tree (whose destruction recurses) stays
// shallow.
constexpr size_t kMaxDepth = 128;

struct JsonNode {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUInt, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_value = 0;
  std::string text;               // a string's value, or a float's text
  std::vector<JsonNode> items;    // array items, or object values
  std::vector<std::string> keys;  // object keys, parallel to items
  std::vector<size_t> key_ends;   // where each key ends
  size_t end = 0;                 // offset just past the value
};

// An input iterator over the text that publishes how far it has been
// advanced.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *cursor_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const char* const* cursor) : text_(text), cursor_(cursor) {}

  bool null() { return add(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    JsonNode n;
    n.kind = JsonNode::Kind::kInt;
    n.integer = value;
    return add_number(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonNode n;
    n.kind = JsonNode::Kind::kUInt;
    n.unsigned_value = value;
    return add_number(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    JsonNode n;
    n.kind = JsonNode::Kind::kFloat;
    n.text = raw;
    return add_number(std::move(n));
  }
  bool string(json::string_t& value) {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return add(JsonNode{}); }  // not produced by the text format
  bool start_object(std::size_t) { return open(JsonNode::Kind::kObject); }
  bool key(json::string_t& key) {
    open_.back()->keys.push_back(std::move(key));
    open_.back()->key_ends.push_back(offset());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The library's text: "[json.exception.parse_error.101] parse error at
    // line L, column C: <detail>"; the detail is kept and the position
    // written the way every other refusal of the reader writes it.
    std::string what = ex.what();
    const size_t column = what.find("column ");
    const size_t colon = column == std::string::npos ? what.npos : what.find(": ", column);
    error_offset_ = position;
    error_ = colon == std::string::npos ? what : what.substr(colon + 2);
    return false;
  }

  JsonNode& root() { return root_; }
  const std::optional<std::string>& error() const { return error_; }
  size_t error_offset() const { return error_offset_; }

 private:
  size_t offset() const { return static_cast<size_t>(*cursor_ - text_.data()); }

  bool add(JsonNode node) {
    if (node.end == 0) node.end = offset();
    place(std::move(node));
    return true;
  }
  // A number is recognised once the character after it has been read; the
  // value ends before that character, unless the text ended.
  bool add_number(JsonNode node) {
    size_t end = offset();
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    node.end = end;
    place(std::move(node));
    return true;
  }
  JsonNode& place(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return root_;
    }
    open_.back()->items.push_back(std::move(node));
    return open_.back()->items.back();
  }
  bool open(JsonNode::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      error_offset_ = offset();
      return false;
    }
    JsonNode n;
    n.kind = kind;
    // While a node is open only its own lists grow, so the pointers to the
    // open nodes stay valid.
    open_.push_back(&place(std::move(n)));
    return true;
  }
  bool close() {
    open_.back()->end = offset();
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const char* const* cursor_;
  JsonNode root_;
  std::vector<JsonNode*> open_;
  std::optional<std::string> error_;
  size_t error_offset_ = 0;
};

// ---------------------------------------------------------------------------
// Reader, second stage: the manifest from the tree.

// What a fault says was expected, in the words of the JSON a manifest holds.
constexpr std::string_view kManifest = "the pack manifest (an object)";
constexpr std::string_view kEmbedder = "the embedder (an object of name, digest and dim)";
constexpr std::string_view kCount = "a non-negative integer";

class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(std::string_view message, size_t offset) const {
    // Line and column of the last character read before `offset`, counted
    // from 1; a line break ends its line.
    size_t line = 1;
    size_t line_start = 0;
    const size_t limit = std::min(offset, text_.size());
    for (size_t i = 0; i + 1 < limit; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const size_t column = limit > line_start ? limit - line_start : 0;
    throw ManifestJsonError(str_cat(message, " at line ", line, " column ", column));
  }

  static std::string describe(const JsonNode& n) {
    switch (n.kind) {
      case JsonNode::Kind::kNull:
        return "null";
      case JsonNode::Kind::kBool:
        return str_cat("boolean `", n.boolean ? "true" : "false", "`");
      case JsonNode::Kind::kInt:
        return str_cat("integer `", n.integer, "`");
      case JsonNode::Kind::kUInt:
        return str_cat("integer `", n.unsigned_value, "`");
      case JsonNode::Kind::kFloat:
        return str_cat("floating point `", n.text, "`");
      case JsonNode::Kind::kString:
        return str_cat("string ", nlohmann::json(n.text).dump());
      case JsonNode::Kind::kArray:
        return "sequence";
      case JsonNode::Kind::kObject:
        return "map";
    }
    return "value";
  }

  [[noreturn]] void wrong_type(const JsonNode& n, std::string_view expected) const {
    fail(str_cat("invalid type: ", describe(n), ", expected ", expected), n.end);
  }

  std::string text(const JsonNode& n) const {
    if (n.kind != JsonNode::Kind::kString) wrong_type(n, "a string");
    return n.text;
  }
  // null and "" alike are absent (see absent_when_empty).
  std::optional<std::string> opt_text(const JsonNode& n) const {
    if (n.kind == JsonNode::Kind::kNull) return std::nullopt;
    std::string value = text(n);
    if (value.empty()) return std::nullopt;
    return value;
  }
  uint64_t u64(const JsonNode& n) const {
    if (n.kind == JsonNode::Kind::kUInt) return n.unsigned_value;
    if (n.kind == JsonNode::Kind::kInt) {
      if (n.integer >= 0) return static_cast<uint64_t>(n.integer);
      fail(str_cat("invalid value: ", describe(n), ", expected ", kCount), n.end);
    }
    wrong_type(n, kCount);
  }
  std::vector<std::string> texts(const JsonNode& n) const {
    if (n.kind != JsonNode::Kind::kArray) wrong_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const JsonNode& item : n.items) out.push_back(text(item));
    return out;
  }

  PackEmbedder embedder(const JsonNode& n) const {
    static constexpr std::array<std::string_view, 3> kFields = {"name", "digest", "dim"};
    PackEmbedder e;
    if (n.kind == JsonNode::Kind::kArray) {
      if (n.items.size() != kFields.size()) {
        fail(str_cat("invalid length ", n.items.size(),
                     ", expected 3 values for the embedder (name, digest, dim)"),
             n.end);
      }
      e.name = opt_text(n.items[0]);
      e.digest = opt_text(n.items[1]);
      e.dim = u64(n.items[2]);
      return e;
    }
    if (n.kind != JsonNode::Kind::kObject) wrong_type(n, kEmbedder);
    const auto seen = read_fields(n, kFields, [&](size_t f, const JsonNode& v) {
      if (f == 0) e.name = opt_text(v);
      if (f == 1) e.digest = opt_text(v);
      if (f == 2) e.dim = u64(v);
    });
    if (!seen[2]) fail("missing field `dim`", n.end);
    return e;
  }

  PackManifest manifest(const JsonNode& n) const {
    static constexpr std::array<std::string_view, 12> kFields = {
        "name",        "version",   "origin",           "description",
        "embedder",    "content_digest", "corpus_rows", "namespace",
        "publisher_pubkey", "signature", "constitution", "coverage"};
    constexpr size_t kRequiredPositions = 5;  // name .. embedder
    PackManifest m;
    auto set = [&](size_t f, const JsonNode& v) {
      switch (f) {
        case 0: m.name = text(v); break;
        case 1: m.version = text(v); break;
        case 2: m.origin = text(v); break;
        case 3: m.description = opt_text(v); break;
        case 4: m.embedder = embedder(v); break;
        case 5: m.content_digest = opt_text(v); break;
        case 6: m.corpus_rows = u64(v); break;
        case 7: m.namespace_ = opt_text(v); break;
        case 8: m.publisher_pubkey = opt_text(v); break;
        case 9: m.signature = opt_text(v); break;
        case 10: m.constitution = texts(v); break;
        case 11: m.coverage = texts(v); break;
      }
    };
    if (n.kind == JsonNode::Kind::kArray) {
      const size_t length = n.items.size();
      if (length > kFields.size()) {
        fail(str_cat("invalid length ", length, ", expected 12 values for the pack manifest"),
             n.end);
      }
      if (length < kRequiredPositions) {
        // The description (position 3) may be left off like the later
        // optional positions; the first required position missing is named.
        const size_t missing = length == 3 ? 4 : length;
        fail(str_cat("invalid length ", missing, ", expected 12 values for the pack manifest"),
             n.end);
      }
      for (size_t f = 0; f < length; ++f) set(f, n.items[f]);
      return m;
    }
    if (n.kind != JsonNode::Kind::kObject) wrong_type(n, kManifest);
    const auto seen = read_fields(n, kFields, set);
    for (size_t f : {0, 1, 2, 4}) {
      if (!seen[f]) fail(str_cat("missing field `", kFields[f], "`"), n.end);
    }
    return m;
  }

 private:
  // Calls set(field, value) for each known key of the object `n`, in text
  // order; unknown keys are skipped, a known key twice is refused. Returns
  // which fields were given.
  template <size_t N, typename Set>
  std::array<bool, N> read_fields(const JsonNode& n, const std::array<std::string_view, N>& fields,
                                  Set&& set) const {
    std::array<bool, N> seen{};
    for (size_t i = 0; i < n.items.size(); ++i) {
      const size_t f = static_cast<size_t>(
          std::find(fields.begin(), fields.end(), n.keys[i]) - fields.begin());
      if (f == N) continue;
      if (seen[f]) fail(str_cat("duplicate field `", fields[f], "`"), n.key_ends[i]);
      seen[f] = true;
      set(f, n.items[i]);
    }
    return seen;
  }

  std::string_view text_;
};

// ---------------------------------------------------------------------------
// Signing payload

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

void put_opt_text(std::string& out, const std::optional<std::string>& text) {
  put_text(out, text ? std::string_view(*text) : std::string_view());
}

void put_number(std::string& out, uint64_t value) {
  put_u64(out, 8);
  put_u64(out, value);
}

void put_list(std::string& out, const std::vector<std::string>& items) {
  put_u64(out, 8);
  put_u64(out, items.size());
  for (const std::string& item : items) put_text(out, item);
}

}  // namespace

void absent_when_empty(PackManifest& m) {
  for (std::optional<std::string>* text :
       {&m.description, &m.content_digest, &m.namespace_, &m.publisher_pubkey, &m.signature,
        &m.embedder.name, &m.embedder.digest}) {
    if (*text && (*text)->empty()) text->reset();
  }
}

std::string manifest_to_json(const PackManifest& m) {
  nlohmann::ordered_json embedder;
  embedder["name"] = opt_text(m.embedder.name);
  embedder["digest"] = opt_text(m.embedder.digest);
  embedder["dim"] = m.embedder.dim;
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["version"] = m.version;
  j["origin"] = m.origin;
  j["description"] = opt_text(m.description);
  j["embedder"] = std::move(embedder);
  j["content_digest"] = opt_text(m.content_digest);
  j["corpus_rows"] = m.corpus_rows;
  j["namespace"] = opt_text(m.namespace_);
  j["publisher_pubkey"] = opt_text(m.publisher_pubkey);
  j["signature"] = opt_text(m.signature);
  j["constitution"] = m.constitution;
  j["coverage"] = m.coverage;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    throw ManifestJsonError(e.what());
  }
}

PackManifest manifest_from_json(std::string_view text) {
  const char* cursor = text.data();
  TreeBuilder builder(text, &cursor);
  const bool parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &cursor),
                                                TrackingIterator(text.data() + text.size(), &cursor),
                                                &builder, nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  ManifestReader reader(text);
  if (!parsed || builder.error()) {
    reader.fail(builder.error().value_or("invalid JSON"), builder.error_offset());
  }
  PackManifest manifest = reader.manifest(builder.root());
  // Nothing but whitespace may follow the value.
  for (size_t i = static_cast<size_t>(cursor - text.data()); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') reader.fail("trailing characters", i + 1);
  }
  return manifest;
}

std::string signing_payload(const PackManifest& m) {
  std::string out;
  out.reserve(512);
  out.append(kSignatureDomainTag);
  put_text(out, m.origin);
  put_text(out, m.name);
  put_text(out, m.version);
  put_opt_text(out, m.namespace_);
  put_opt_text(out, m.content_digest);
  put_opt_text(out, m.embedder.name);
  put_opt_text(out, m.embedder.digest);
  put_number(out, m.embedder.dim);
  put_number(out, m.corpus_rows);
  put_list(out, m.constitution);
  put_list(out, m.coverage);
  return out;
}

}  // namespace vexlordb::packs
