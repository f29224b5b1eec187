// VexlorDbError: the single error type of the engine.
//
// Every engine operation either returns its value or throws one
// VexlorDbError. An error carries its kind (one per situation, see ErrorKind)
// and its display text, rendered once when the error is made; the Python
// layer maps the kind to an exception type and uses the text as the message.
//
// Build errors through the named factories, which fill the fixed template of
// each kind: VexlorDbError::NotFound(rid), VexlorDbError::Backpressure(...).

#ifndef VEXLORDB_BASE_ERROR_H_
#define VEXLORDB_BASE_ERROR_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vexlordb {

// Declaration order is part of the contract: the ordinal is the position.
enum class ErrorKind : uint8_t {
  Database = 0,
  NoEmbedder,
  MissingQuery,
  Serialization,
  NotFound,
  Sync,
  InvalidHlc,
  Encryption,
  ModelLoading,
  Inference,
  SessionConflict,
  InvalidEmbedding,
  InvalidScalar,
  SupersedeConflict,
  SupersedeCycle,
  ChainTraversalLimit,
  InvalidLinkEndpoints,
  CorrectionNeedsReembed,
  EmbedderDimChange,
  EmbedderChange,
  PackOpen,
  PackNotSealed,
  PackManifestMalformed,
  PackEmbedderMismatch,
  PackAlreadyMounted,
  PackNotMounted,
  PackEncrypted,
  PackExists,
  PackConstitutionTooLarge,
  PackSignatureInvalid,
  Backpressure,
  CorrectionDeferredDuringReembed,
  BatchDeferredDuringReembed,
  RecallContended,
  OriginRejected,
  ProvenanceInconsistent,
  IdempotencyConflict,
  InvalidIdempotencyKey,
  ReadYourWritesTimeout,
  DimensionMismatch,
  StaleGeneration,
  InvalidInput,
};

// Name of the kind as written in code ("Database", "NotFound", ...).
std::string_view error_kind_name(ErrorKind kind);

class VexlorDbError : public std::exception {
 public:
  ErrorKind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const noexcept { return text_; }

  // Text of a single-row query that yielded no row; see Database().
  static constexpr std::string_view kNoRows = "Query returned no rows";

  // A failure of the SQLite layer, carrying SQLite's message.
  static VexlorDbError Database(std::string_view sqlite_message);
  static VexlorDbError NoEmbedder();
  static VexlorDbError MissingQuery();
  // A failure of the JSON reader or writer, carrying its message.
  static VexlorDbError Serialization(std::string_view json_message);
  static VexlorDbError NotFound(std::string_view rid);
  // Of kind NotFound, for a row that is no memory: "<what> not found: <id>"
  // ("conflict not found: c1").
  static VexlorDbError NotFoundOf(std::string_view what, std::string_view id);
  static VexlorDbError Sync(std::string_view message);
  static VexlorDbError InvalidHlc(std::string_view message);
  static VexlorDbError Encryption(std::string_view message);
  static VexlorDbError ModelLoading(std::string_view message);
  static VexlorDbError Inference(std::string_view message);
  static VexlorDbError SessionConflict(std::string_view message);
  static VexlorDbError InvalidEmbedding(std::string_view op, std::string_view detail);
  static VexlorDbError InvalidScalar(std::string_view op, std::string_view field, double value);
  // A NaN given as a bound or threshold, which compares false with every
  // value (an infinity is a bound all the same). Of kind InvalidScalar.
  static VexlorDbError NanBound(std::string_view op, std::string_view field);
  static VexlorDbError SupersedeConflict(std::string_view target, std::string_view successor,
                                         std::string_view link_id);
  static VexlorDbError SupersedeCycle(std::string_view source, std::string_view target);
  static VexlorDbError ChainTraversalLimit(uint64_t limit, std::string_view start_rid);
  static VexlorDbError InvalidLinkEndpoints(std::string_view message);
  static VexlorDbError CorrectionNeedsReembed(std::string_view rid);
  static VexlorDbError EmbedderDimChange(uint64_t active_dim, uint64_t indexed,
                                         uint64_t candidate_dim);
  static VexlorDbError EmbedderChange(const std::optional<std::string>& active_digest,
                                      const std::optional<std::string>& candidate_digest,
                                      uint64_t dim, uint64_t indexed);
  static VexlorDbError PackOpen(std::string_view path, std::string_view reason);
  static VexlorDbError PackNotSealed(std::string_view path);
  static VexlorDbError PackManifestMalformed(std::string_view path, std::string_view reason);
  // A pack whose vectors are known to lie in another space (another
  // dimension or embedder): no mount option helps.
  static VexlorDbError PackEmbedderMismatch(std::string_view pack_id, std::string_view reason);
  // Of kind PackEmbedderMismatch, for a pack whose space cannot be proven
  // the host's: the text names the mount argument that accepts the risk.
  static VexlorDbError PackEmbedderUnproven(std::string_view pack_id, std::string_view reason);
  static VexlorDbError PackAlreadyMounted(std::string_view pack_id, std::string_view path);
  static VexlorDbError PackNotMounted(std::string_view pack_id);
  static VexlorDbError PackEncrypted(std::string_view path);
  static VexlorDbError PackExists(std::string_view path);
  static VexlorDbError PackConstitutionTooLarge(uint64_t tokens, uint64_t budget);
  static VexlorDbError PackSignatureInvalid(std::string_view pack_id, std::string_view reason);
  static VexlorDbError Backpressure(int64_t pending, int64_t max, uint64_t retry_after_ms);
  static VexlorDbError CorrectionDeferredDuringReembed(std::string_view rid);
  static VexlorDbError BatchDeferredDuringReembed(uint64_t inputs);
  static VexlorDbError RecallContended(uint32_t attempts);
  static VexlorDbError OriginRejected(std::string_view op_type, std::string_view origin,
                                      std::string_view authoritative);
  static VexlorDbError ProvenanceInconsistent(std::string_view op, std::string_view reason);
  static VexlorDbError IdempotencyConflict(std::string_view ns, std::string_view existing_rid,
                                           std::string_view detail);
  static VexlorDbError InvalidIdempotencyKey(std::string_view detail);
  static VexlorDbError ReadYourWritesTimeout(std::string_view ns, uint64_t visible,
                                             uint64_t requested, uint64_t waited_ms);
  static VexlorDbError DimensionMismatch(uint64_t expected, uint64_t actual);
  static VexlorDbError StaleGeneration(uint64_t current, uint64_t attempted);
  static VexlorDbError InvalidInput(std::string_view message);

  // True for a Database error whose SQLite text is kNoRows.
  bool is_no_rows() const noexcept;

 private:
  VexlorDbError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
};

// Formats a double the way the engine's display texts do: the shortest
// decimal that reads back to the same value, without an exponent, and "NaN",
// "inf" or "-inf" for non-finite values.
std::string format_f64(double value);

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_ERROR_H_
