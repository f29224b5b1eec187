// EmbeddingProvenance: the vector space of an index.
//
// Identified: the index is known to hold vectors of one embedder, named by
// its digest (fingerprint), an optional name and the dimension.
// Unidentified: only the dimension is known.
// Either way dim() is the index dimension. Copies are deep.

#ifndef VEXLORDB_VECTOR_EMBEDDING_PROVENANCE_H_
#define VEXLORDB_VECTOR_EMBEDDING_PROVENANCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vexlordb {

class EmbeddingProvenance {
 public:
  struct Identified {
    std::string digest;
    std::optional<std::string> name;
    uint64_t dim = 0;
    bool operator==(const Identified&) const = default;
  };
  struct Unidentified {
    uint64_t dim = 0;
    bool operator==(const Unidentified&) const = default;
  };

  EmbeddingProvenance(Identified identified) : value_(std::move(identified)) {}
  EmbeddingProvenance(Unidentified unidentified) : value_(unidentified) {}

  static EmbeddingProvenance identified(std::string digest, std::optional<std::string> name,
                                        uint64_t dim) {
    return Identified{std::move(digest), std::move(name), dim};
  }
  static EmbeddingProvenance unidentified(uint64_t dim) { return Unidentified{dim}; }

  bool is_identified() const { return std::holds_alternative<Identified>(value_); }
  // The Identified form, or nullptr.
  const Identified* as_identified() const { return std::get_if<Identified>(&value_); }

  uint64_t dim() const {
    return std::visit([](const auto& v) { return v.dim; }, value_);
  }

  const std::variant<Identified, Unidentified>& value() const { return value_; }

  bool operator==(const EmbeddingProvenance&) const = default;

 private:
  std::variant<Identified, Unidentified> value_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_VECTOR_EMBEDDING_PROVENANCE_H_
