/*
 * Turns each failure into an error value: a factory pairs an ErrorKind, which code can branch on,
 * with a finished message for people to read. The factories return the error and leave the throw
 * to the caller. Arguments are joined into the text at once and are not kept as separate fields
 * here, so what a handler needs to tell apart must be in the kind or the wording. is_no_rows is
 * the function here that reads a message back, which ties it to the prefix that Database() writes.
 * The kind names live in a table indexed by the enum's value.
 */
#include "base/error.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace vexlordb {

namespace {

// The position of a name is the numeric value of its kind, so the order must follow ErrorKind
// exactly: "Database" is entry 0 and "InvalidInput" entry 41. A kind added in the middle of the
// enum needs its name at the same place here.
constexpr std::array<std::string_view, 42> kKindNames = {
    "Database",
    "NoEmbedder",
    "MissingQuery",
    "Serialization",
    "NotFound",
    "Sync",
    "InvalidHlc",
    "Encryption",
    "ModelLoading",
    "Inference",
    "SessionConflict",
    "InvalidEmbedding",
    "InvalidScalar",
    "SupersedeConflict",
    "SupersedeCycle",
    "ChainTraversalLimit",
    "InvalidLinkEndpoints",
    "CorrectionNeedsReembed",
    "EmbedderDimChange",
    "EmbedderChange",
    "PackOpen",
    "PackNotSealed",
    "PackManifestMalformed",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackNotMounted",
    "PackEncrypted",
    "PackExists",
    "PackConstitutionTooLarge",
    "PackSignatureInvalid",
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "RecallContended",
    "OriginRejected",
    "ProvenanceInconsistent",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ReadYourWritesTimeout",
    "DimensionMismatch",
    "StaleGeneration",
    "InvalidInput",
};
// Ties the table's declared size to the last enumerator. It sees the count alone: two swapped
// names still compile, and so does a missing name while the size stays 42, which leaves the final
// entry empty.
static_assert(static_cast<size_t>(ErrorKind::InvalidInput) + 1 == kKindNames.size());

// Shared by Database(), which writes it, and is_no_rows(), which strips it, so the two cannot
// drift apart.
constexpr std::string_view kDatabasePrefix = "database error: ";

// What the two texts that send the user to db.reembed() add: no such
// method exists, and what to do instead.
constexpr std::string_view kNoReembedHint =
    " This build has no db.reembed(): keep the embedder this database's vectors were made "
    "with (embedder_identity() names it), or copy the memories into a new database opened at "
    "the new embedder's dimension with that embedder attached, where apply_ops() of this "
    "database's extract_ops_since() pages embeds each memory's text again.";

// An optional text as Python shows it: None, or the text in quotes.
std::string optional_text(const std::optional<std::string>& value) {
  // An empty string prints as '' and so stays distinct from None. Quotes inside the value are not
  // escaped.
  if (!value) return "None";
  return str_cat("'", *value, "'");
}

}  // namespace

// The index is not range-checked, so `kind` must be a declared enumerator. The returned view
// points at a string literal and stays valid for the life of the program.
std::string_view error_kind_name(ErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

// Shortest decimal text that reads back as the same double, without an exponent: 1.5 gives "1.5",
// 1.0 gives "1" and 1e21 gives a 1 with 21 zeros.
std::string format_f64(double value) {
  // Handled apart from to_chars so that every NaN prints alike, whatever its sign bit.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The conversion's error code is not read below, so the buffer must stay large enough for any
  // finite double. The long ones are tiny values near 1e-308, with over 300 zeros after the point.
  char buf[400];  // the longest fixed-notation double fits in ~330 chars
  // to_chars ignores the locale, so the decimal point stays a dot. It writes no terminating NUL,
  // so the string's end comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Recognises the "no rows" case by its exact text, since it shares its kind with other database
// errors. A message with anything added before or after kNoRows does not match.
bool VexlorDbError::is_no_rows() const noexcept {
  std::string_view text = text_;
  // The prefix test must come before substr, which throws when the text is shorter than the
  // prefix; in a noexcept function that would end the program.
  return kind_ == ErrorKind::Database && text.starts_with(kDatabasePrefix) &&
         text.substr(kDatabasePrefix.size()) == kNoRows;
}

// Pass the bare message, as the prefix is added here. Database(kNoRows) is what makes is_no_rows()
// true.
VexlorDbError VexlorDbError::Database(std::string_view m) {
  return {ErrorKind::Database, str_cat(kDatabasePrefix, m)};
}
VexlorDbError VexlorDbError::NoEmbedder() {
  return {ErrorKind::NoEmbedder,
          "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For "
          "the built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
          "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., "
          "embedding=...), recall(query_embedding=...))."};
}
VexlorDbError VexlorDbError::MissingQuery() {
  return {ErrorKind::MissingQuery, "Must provide either query or query_embedding"};
}
VexlorDbError VexlorDbError::Serialization(std::string_view m) {
  return {ErrorKind::Serialization, str_cat("serialization error: ", m)};
}
VexlorDbError VexlorDbError::NotFound(std::string_view rid) {
  return {ErrorKind::NotFound, str_cat("memory not found: ", rid)};
}
// Shares its kind with NotFound(), so a handler that branches on the kind cannot tell a missing
// memory from another missing object. NotFoundOf("session", "s1") reads "session not found: s1".
VexlorDbError VexlorDbError::NotFoundOf(std::string_view what, std::string_view id) {
  return {ErrorKind::NotFound, str_cat(what, " not found: ", id)};
}
VexlorDbError VexlorDbError::Sync(std::string_view m) {
  return {ErrorKind::Sync, str_cat("sync error: ", m)};
}
VexlorDbError VexlorDbError::InvalidHlc(std::string_view m) {
  return {ErrorKind::InvalidHlc, str_cat("invalid HLC timestamp: ", m)};
}
VexlorDbError VexlorDbError::Encryption(std::string_view m) {
  return {ErrorKind::Encryption, str_cat("encryption error: ", m)};
}
VexlorDbError VexlorDbError::ModelLoading(std::string_view m) {
  return {ErrorKind::ModelLoading, str_cat("model loading error: ", m)};
}
VexlorDbError VexlorDbError::Inference(std::string_view m) {
  return {ErrorKind::Inference, str_cat("inference error: ", m)};
}
VexlorDbError VexlorDbError::SessionConflict(std::string_view m) {
  return {ErrorKind::SessionConflict, str_cat("session conflict: ", m)};
}
// `op` is the bare method name because the parentheses are added here: "record" gives "invalid
// embedding at record(): ...".
VexlorDbError VexlorDbError::InvalidEmbedding(std::string_view op, std::string_view detail) {
  return {ErrorKind::InvalidEmbedding, str_cat("invalid embedding at ", op, "(): ", detail)};
}
// The value goes through format_f64, so an infinity is readable: "importance = inf (must be
// finite)".
VexlorDbError VexlorDbError::InvalidScalar(std::string_view op, std::string_view field,
                                           double value) {
  return {ErrorKind::InvalidScalar, str_cat("invalid scalar at ", op, "(): ", field, " = ",
                                            format_f64(value), " (must be finite)")};
}
// Same kind as InvalidScalar(), but it takes no value, since NaN is the one value it reports. It
// asks for a number, not a finite one, so the text does not rule out infinite bounds.
VexlorDbError VexlorDbError::NanBound(std::string_view op, std::string_view field) {
  return {ErrorKind::InvalidScalar,
          str_cat("invalid scalar at ", op, "(): ", field, " = NaN (must be a number)")};
}
// `target` is the memory that already has a successor, `successor` the one holding that place, and
// `link_id` the edge between them. All three are string views, so a swapped pair compiles and
// produces a misleading message.
VexlorDbError VexlorDbError::SupersedeConflict(std::string_view target,
                                               std::string_view successor,
                                               std::string_view link_id) {
  return {ErrorKind::SupersedeConflict,
          str_cat("supersede conflict: ", target, " already has an active successor ", successor,
                  " (edge ", link_id,
                  "); dispute it or supersede the successor instead")};
}
VexlorDbError VexlorDbError::SupersedeCycle(std::string_view source, std::string_view target) {
  return {ErrorKind::SupersedeCycle, str_cat("supersede cycle: linking ", source, " -> ", target,
                                             " would create a cycle")};
}
// `start_rid` is where the walk began, not the memory it had reached when the limit ran out.
VexlorDbError VexlorDbError::ChainTraversalLimit(uint64_t limit, std::string_view start_rid) {
  return {ErrorKind::ChainTraversalLimit, str_cat("chain traversal limit (", limit,
                                                  ") exceeded walking from ", start_rid)};
}
VexlorDbError VexlorDbError::InvalidLinkEndpoints(std::string_view m) {
  return {ErrorKind::InvalidLinkEndpoints, str_cat("invalid link endpoints: ", m)};
}
VexlorDbError VexlorDbError::CorrectionNeedsReembed(std::string_view rid) {
  // The rid appears twice, the second time inside a quoted call: for r1 the advice reads
  // forget("r1"), ready to copy.
  return {ErrorKind::CorrectionNeedsReembed,
          str_cat("correct(new_text=...) on ", rid,
                  " would leave the memory retrieved under its OLD meaning (text would change "
                  "but its embedding cannot be updated in place). Until vector-coherent "
                  "correction ships, use: forget(\"",
                  rid,
                  "\") then record_text(new_text, ...) \u2014 note this mints a NEW rid. "
                  "Metadata / importance / valence corrections remain supported without "
                  "new_text.")};
}
// The three numbers have the same type and are taken in message order: the index's dimension, the
// count of indexed memories, then the candidate's dimension. A swapped pair would compile.
VexlorDbError VexlorDbError::EmbedderDimChange(uint64_t active_dim, uint64_t indexed,
                                               uint64_t candidate_dim) {
  return {ErrorKind::EmbedderDimChange,
          str_cat("embedder dimensionality change requires db.reembed(): active index dim is ",
                  active_dim, " (", indexed,
                  " memories already indexed); candidate embedder dim is ", candidate_dim,
                  ". Call db.reembed(new_embedder_name) to rebuild the index under the new "
                  "dim.",
                  kNoReembedHint)};
}
// For an embedder of the same dimension but another digest; a differing dimension belongs to
// EmbedderDimChange(). Either digest may be absent: none against "ab" reads "digest None,
// candidate digest is 'ab'".
VexlorDbError VexlorDbError::EmbedderChange(const std::optional<std::string>& active_digest,
                                            const std::optional<std::string>& candidate_digest,
                                            uint64_t dim, uint64_t indexed) {
  return {ErrorKind::EmbedderChange,
          str_cat("embedder change requires db.reembed(): active index built with embedder "
                  "digest ",
                  optional_text(active_digest), ", candidate digest is ",
                  optional_text(candidate_digest), " (dim ", dim,
                  " matches but model differs); ", indexed,
                  " memories already indexed in old embedder's vector space. Call "
                  "db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() "
                  "with a different model on a populated index would silently corrupt search "
                  "results.",
                  kNoReembedHint)};
}
VexlorDbError VexlorDbError::PackOpen(std::string_view path, std::string_view reason) {
  return {ErrorKind::PackOpen, str_cat("pack at ", path, " could not be opened: ", reason)};
}
VexlorDbError VexlorDbError::PackNotSealed(std::string_view path) {
  return {ErrorKind::PackNotSealed,
          str_cat("no pack manifest in ", path,
                  " \u2014 this is a plain database, not a sealed pack. Produce one with "
                  "db.seal_pack(dest, manifest, namespace).")};
}
VexlorDbError VexlorDbError::PackManifestMalformed(std::string_view path,
                                                   std::string_view reason) {
  return {ErrorKind::PackManifestMalformed,
          str_cat("pack manifest in ", path, " is malformed: ", reason)};
}
namespace {
// The middle part of both embedder-mismatch messages. It opens with a full stop, so `reason`
// should come without one, and it ends without punctuation, so that each factory can finish the
// sentence in its own way.
constexpr std::string_view kPackMismatchWhy =
    ". The query is encoded once and searched against both indexes, so mounting across "
    "embedders returns plausible-looking but meaningless results. Rebuild the pack with the "
    "host's embedder";
}  // namespace
// For a mismatch that is certain: the ending rules out every mount option, unlike that of
// PackEmbedderUnproven().
VexlorDbError VexlorDbError::PackEmbedderMismatch(std::string_view pack_id,
                                                  std::string_view reason) {
  return {ErrorKind::PackEmbedderMismatch,
          str_cat("pack '", pack_id, "' is not compatible with this database's embedding space: ",
                  reason, kPackMismatchWhy, "; no mount option makes them compatible.")};
}
// Uses the kind PackEmbedderMismatch; there is no kind of its own. The difference is in the text
// alone, which names allow_unverified_embedder=True as a way on, so use it where compatibility is
// unknown and not where it is disproved.
VexlorDbError VexlorDbError::PackEmbedderUnproven(std::string_view pack_id,
                                                  std::string_view reason) {
  return {ErrorKind::PackEmbedderMismatch,
          str_cat("pack '", pack_id, "' is not compatible with this database's embedding space: ",
                  reason, kPackMismatchWhy,
                  ", or (only if you are certain the vectors are compatible) mount with "
                  "allow_unverified_embedder=True.")};
}
VexlorDbError VexlorDbError::PackAlreadyMounted(std::string_view pack_id,
                                                std::string_view path) {
  return {ErrorKind::PackAlreadyMounted,
          str_cat("pack '", pack_id, "' is already mounted (from ", path, ")")};
}
VexlorDbError VexlorDbError::PackNotMounted(std::string_view pack_id) {
  return {ErrorKind::PackNotMounted, str_cat("no mounted pack with id '", pack_id, "'")};
}
VexlorDbError VexlorDbError::PackEncrypted(std::string_view path) {
  return {ErrorKind::PackEncrypted,
          str_cat("pack at ", path, " is encrypted; encrypted packs are not supported")};
}
VexlorDbError VexlorDbError::PackExists(std::string_view path) {
  return {ErrorKind::PackExists,
          str_cat("cannot seal pack to ", path, ": the file already exists")};
}
// The "~" presents the token count as an estimate, while the budget is printed as exact.
VexlorDbError VexlorDbError::PackConstitutionTooLarge(uint64_t tokens, uint64_t budget) {
  return {ErrorKind::PackConstitutionTooLarge,
          str_cat("pack constitution is ~", tokens, " tokens; the budget is ", budget,
                  ". The constitution is for hard rules the model must always see \u2014 move "
                  "reference facts into the corpus, where retrieval serves them on demand.")};
}
// A full stop is added after `reason`, so pass it without one.
VexlorDbError VexlorDbError::PackSignatureInvalid(std::string_view pack_id,
                                                  std::string_view reason) {
  return {ErrorKind::PackSignatureInvalid,
          str_cat("pack '", pack_id, "' carries a signature that does not verify: ", reason,
                  ". The pack was modified after signing or the signature is forged; "
                  "re-download it from the publisher.")};
}
// The wait is part of the text and is not stored as a number here. Backpressure(100, 100, 50)
// reads "ingest queue full (100 pending ops, max=100); retry after 50ms".
VexlorDbError VexlorDbError::Backpressure(int64_t pending, int64_t max,
                                          uint64_t retry_after_ms) {
  return {ErrorKind::Backpressure, str_cat("ingest queue full (", pending, " pending ops, max=",
                                           max, "); retry after ", retry_after_ms, "ms")};
}
// The text promises that no durable state changed, so it fits only where the correction is refused
// before anything is written. It also warns that the old text is still being served, so a caller
// must not treat the error as harmless.
VexlorDbError VexlorDbError::CorrectionDeferredDuringReembed(std::string_view rid) {
  return {ErrorKind::CorrectionDeferredDuringReembed,
          str_cat("correct(new_text=...) on ", rid,
                  " deferred: a db.reembed() cutover is in progress, so the vector index "
                  "cannot be updated against a stable generation. No durable state was changed "
                  "\u2014 BUT the OLD text remains ACTIVE and is still served as the record's "
                  "CURRENT value until a retry succeeds; this is a not-yet-applied correction, "
                  "not a harmless no-op. Retry after the reembed completes. To stop serving the "
                  "old text in the meantime, issue a metadata/status correction (NOT blocked by "
                  "reembed) marking the record correction_pending. (Metadata / importance / "
                  "valence corrections are never blocked by reembed.)")};
}
// `inputs` is the size of the refused batch. The advice to retry it verbatim holds only if none of
// it was committed, so raise this before the first write.
VexlorDbError VexlorDbError::BatchDeferredDuringReembed(uint64_t inputs) {
  return {ErrorKind::BatchDeferredDuringReembed,
          str_cat("record_batch(", inputs,
                  " inputs) deferred: a db.reembed() cutover is in progress, so the batch "
                  "cannot be committed against a stable generation. No durable state was "
                  "changed \u2014 retry the batch verbatim once the reembed completes. (Single "
                  "record() writes are not blocked; they route through the queued path.)")};
}
VexlorDbError VexlorDbError::RecallContended(uint32_t attempts) {
  return {ErrorKind::RecallContended,
          str_cat("recall could not obtain a coherent snapshot after ", attempts,
                  " attempts (concurrent corrections kept interleaving); retry")};
}
// `origin` is the one the op came with and `authoritative` the one that was expected. Both are
// string views, so mind the order.
VexlorDbError VexlorDbError::OriginRejected(std::string_view op_type, std::string_view origin,
                                            std::string_view authoritative) {
  return {ErrorKind::OriginRejected,
          str_cat("replicated `", op_type, "` op rejected: origin '", origin,
                  "' is not the authoritative origin '", authoritative,
                  "' (single-writer Item 4a; multi-origin is v0.11 Item 4b)")};
}
// `op` is printed as given, without the parentheses that InvalidEmbedding() and InvalidScalar()
// add.
VexlorDbError VexlorDbError::ProvenanceInconsistent(std::string_view op,
                                                    std::string_view reason) {
  return {ErrorKind::ProvenanceInconsistent,
          str_cat("provenance rejected at ", op, ": ", reason)};
}
// The parameter is called `ns` because `namespace` is a C++ keyword. The existing rid is included
// so that the user can look up the memory already recorded under the key.
VexlorDbError VexlorDbError::IdempotencyConflict(std::string_view ns,
                                                 std::string_view existing_rid,
                                                 std::string_view detail) {
  return {ErrorKind::IdempotencyConflict, str_cat("idempotency conflict in namespace '", ns,
                                                  "' (existing rid ", existing_rid, "): ", detail)};
}
VexlorDbError VexlorDbError::InvalidIdempotencyKey(std::string_view detail) {
  return {ErrorKind::InvalidIdempotencyKey, str_cat("invalid idempotency key: ", detail)};
}
// With visible 7, requested 9 and 500 ms waited in namespace "a" the text reads "visible_seq[a] =
// 7, requested >= 9 (waited 500ms)": the reader needed sequence 9 or later.
VexlorDbError VexlorDbError::ReadYourWritesTimeout(std::string_view ns, uint64_t visible,
                                                   uint64_t requested, uint64_t waited_ms) {
  return {ErrorKind::ReadYourWritesTimeout,
          str_cat("read-your-writes timeout: visible_seq[", ns, "] = ", visible,
                  ", requested >= ", requested, " (waited ", waited_ms, "ms)")};
}
VexlorDbError VexlorDbError::DimensionMismatch(uint64_t expected, uint64_t actual) {
  return {ErrorKind::DimensionMismatch,
          str_cat("embedding dimension mismatch: expected ", expected, ", got ", actual)};
}
// The current generation comes first and the refused one second. Retrying with the same state
// would fail again, hence the advice to read and rebuild first.
VexlorDbError VexlorDbError::StaleGeneration(uint64_t current, uint64_t attempted) {
  return {ErrorKind::StaleGeneration,
          str_cat("search state publish stale generation: current_generation=", current,
                  ", attempted_generation=", attempted,
                  ". Caller must re-read search_state and rebuild before retrying.")};
}
// Its kind must remain the last enumerator, because the static_assert on the name table measures
// the enum by it. A new kind goes before it, together with a name at the matching place and a
// larger table size.
VexlorDbError VexlorDbError::InvalidInput(std::string_view m) {
  return {ErrorKind::InvalidInput, str_cat("invalid input: ", m)};
}

}  // namespace vexlordb
