// Embedder: turns texts into vectors of 32-bit floats.
//
// Every engine-side embedder implements this interface; it is held through
// std::shared_ptr and called from any thread, so implementations must allow
// concurrent calls to all operations.
//
// embed and embed_batch report failures by throwing EmbedderError, an opaque
// error that carries only a display text; the engine turns it into its own
// error kind. dim, fingerprint and name never fail.

#ifndef VEXLORDB_EMBEDDER_EMBEDDER_H_
#define VEXLORDB_EMBEDDER_EMBEDDER_H_

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

// The failure of an embedder call; what() is its display text.
class EmbedderError : public std::runtime_error {
 public:
  explicit EmbedderError(const std::string& text) : std::runtime_error(text) {}
};

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The vector of one text; its length is dim().
  virtual std::vector<float> embed(std::string_view text) const = 0;

  // One vector per text, in input order.
  virtual std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) const = 0;

  // The length of every vector this embedder produces.
  virtual size_t dim() const = 0;

  // Identity of the exact model bytes, when the embedder has one.
  virtual std::optional<std::string> fingerprint() const { return std::nullopt; }

  // The model's name, when the embedder has one.
  virtual std::optional<std::string> name() const { return std::nullopt; }
};

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_EMBEDDER_H_
