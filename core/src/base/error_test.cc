/*
 * Pins the wording and kind of the errors the factories build, because the text becomes the
 * message a Python caller sees. One table drives the bulk of the checks: a row holds a finished
 * error beside its expected kind and text, and a single loop compares them through all three
 * accessors. Smaller tests cover what the table leaves open, namely an absent digest on the active
 * side, the recognition of an empty query result, and number formatting on its own. The tests
 * share no mutable state and can run in any order.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexlordb {
namespace {

// What the texts that name db.reembed() add after the engine's own words.
constexpr const char* kNoReembedHint =
    " This build has no db.reembed(): keep the embedder this database's vectors were made "
    "with (embedder_identity() names it), or copy the memories into a new database opened "
    "at the new embedder's dimension with that embedder attached, where apply_ops() of this "
    "database's extract_ops_since() pages embeds each memory's text again.";

// One table row. The fields are filled by position, so a row lists the built error first, then the
// kind, then the text.
struct ErrorCase {
  // Held by value, and a braced vector copies its elements, so the table needs VexlorDbError to
  // stay copyable.
  VexlorDbError error;
  // Stated apart from the factory's name because two factories can share a kind: NotFoundOf gives
  // NotFound, and PackEmbedderUnproven gives PackEmbedderMismatch.
  ErrorKind kind;
  // The whole text, not a fragment. It is a std::string rather than a literal pointer because the
  // two embedder rows join kNoReembedHint on at run time.
  std::string text;
};

// The table has at least one row for each ErrorKind value, but nothing ties it to the enum: a new
// kind compiles without a row, so add one by hand. Changing a template in the engine means
// changing the same words here.
TEST(VexlorDbErrorTest, DisplayTexts) {
  // Used with both signs, since the two infinities render differently ("inf" and "-inf"). The
  // error keeps only its kind and rendered text, so a bad scalar can be checked only by how it was
  // printed.
  const double inf = std::numeric_limits<double>::infinity();
  // Arguments are chosen so that swapped or reformatted values show up in the text.
  // Backpressure(1234567, -1, 250) must give "1234567 pending ops, max=-1" and "250ms": no digit
  // grouping, and the sign of the limit is kept. StaleGeneration(9, 8) puts the current generation
  // first and the attempted one second. In the EmbedderChange row the present digest is quoted and
  // the missing one is a bare None. The std::string around kNoReembedHint is required, because C++
  // cannot add a literal to a char pointer.
  const std::vector<ErrorCase> cases = {
      {VexlorDbError::Database("disk I/O error"), ErrorKind::Database,
       "database error: disk I/O error"},
      {VexlorDbError::Database(VexlorDbError::kNoRows), ErrorKind::Database,
       "database error: Query returned no rows"},
      {VexlorDbError::NoEmbedder(), ErrorKind::NoEmbedder,
       "No embedder configured. Pass an embedder to VexlorDB() or call set_embedder(). For "
            "the built-in model, open a database of dimension 64: VexlorDB.with_default(path) or "
            "VexlorDB(path, embedding_dim=64); or pass the vector yourself (record(..., "
            "embedding=...), recall(query_embedding=...))."},
      {VexlorDbError::MissingQuery(), ErrorKind::MissingQuery,
       "Must provide either query or query_embedding"},
      {VexlorDbError::Serialization("EOF while parsing"), ErrorKind::Serialization,
       "serialization error: EOF while parsing"},
      {VexlorDbError::NotFound("r1"), ErrorKind::NotFound, "memory not found: r1"},
      {VexlorDbError::NotFoundOf("conflict", "c1"), ErrorKind::NotFound,
       "conflict not found: c1"},
      {VexlorDbError::Sync("s"), ErrorKind::Sync, "sync error: s"},
      {VexlorDbError::InvalidHlc("h"), ErrorKind::InvalidHlc, "invalid HLC timestamp: h"},
      {VexlorDbError::Encryption("e"), ErrorKind::Encryption, "encryption error: e"},
      {VexlorDbError::ModelLoading("m"), ErrorKind::ModelLoading, "model loading error: m"},
      {VexlorDbError::Inference("i"), ErrorKind::Inference, "inference error: i"},
      {VexlorDbError::SessionConflict("c"), ErrorKind::SessionConflict, "session conflict: c"},
      {VexlorDbError::InvalidEmbedding("record", "empty"), ErrorKind::InvalidEmbedding,
       "invalid embedding at record(): empty"},
      {VexlorDbError::InvalidScalar("record", "importance", std::nan("")),
       ErrorKind::InvalidScalar, "invalid scalar at record(): importance = NaN (must be finite)"},
      {VexlorDbError::InvalidScalar("record", "valence", inf), ErrorKind::InvalidScalar,
       "invalid scalar at record(): valence = inf (must be finite)"},
      {VexlorDbError::InvalidScalar("record", "valence", -inf), ErrorKind::InvalidScalar,
       "invalid scalar at record(): valence = -inf (must be finite)"},
      {VexlorDbError::SupersedeConflict("a", "b", "l"), ErrorKind::SupersedeConflict,
       "supersede conflict: a already has an active successor b (edge l); dispute it or "
       "supersede the successor instead"},
      {VexlorDbError::SupersedeCycle("a", "b"), ErrorKind::SupersedeCycle,
       "supersede cycle: linking a -> b would create a cycle"},
      {VexlorDbError::ChainTraversalLimit(64, "a"), ErrorKind::ChainTraversalLimit,
       "chain traversal limit (64) exceeded walking from a"},
      {VexlorDbError::InvalidLinkEndpoints("x"), ErrorKind::InvalidLinkEndpoints,
       "invalid link endpoints: x"},
      {VexlorDbError::CorrectionNeedsReembed("r9"), ErrorKind::CorrectionNeedsReembed,
       "correct(new_text=...) on r9 would leave the memory retrieved under its OLD meaning "
       "(text would change but its embedding cannot be updated in place). Until "
       "vector-coherent correction ships, use: forget(\"r9\") then record_text(new_text, ...) "
       "\u2014 note this mints a NEW rid. Metadata / importance / valence corrections remain "
       "supported without new_text."},
      {VexlorDbError::EmbedderDimChange(64, 10, 384), ErrorKind::EmbedderDimChange,
       "embedder dimensionality change requires db.reembed(): active index dim is 64 (10 "
       "memories already indexed); candidate embedder dim is 384. Call "
       "db.reembed(new_embedder_name) to rebuild the index under the new dim." +
           std::string(kNoReembedHint)},
      {VexlorDbError::EmbedderChange(std::string("blake3:ab"), std::nullopt, 64, 3),
       ErrorKind::EmbedderChange,
       "embedder change requires db.reembed(): active index built with embedder digest "
       "'blake3:ab', candidate digest is None (dim 64 matches but model differs); 3 "
       "memories already indexed in old embedder's vector space. Call "
       "db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a "
       "different model on a populated index would silently corrupt search results." +
           std::string(kNoReembedHint)},
      {VexlorDbError::PackOpen("/p", "r"), ErrorKind::PackOpen,
       "pack at /p could not be opened: r"},
      {VexlorDbError::PackNotSealed("/p"), ErrorKind::PackNotSealed,
       "no pack manifest in /p \u2014 this is a plain database, not a sealed pack. Produce one "
       "with db.seal_pack(dest, manifest, namespace)."},
      {VexlorDbError::PackManifestMalformed("/p", "r"), ErrorKind::PackManifestMalformed,
       "pack manifest in /p is malformed: r"},
      // Only the pack whose space is unproven is told of the option that
      // accepts the risk; for a known mismatch no option helps.
      {VexlorDbError::PackEmbedderMismatch("k", "r"), ErrorKind::PackEmbedderMismatch,
       "pack 'k' is not compatible with this database's embedding space: r. The query is "
       "encoded once and searched against both indexes, so mounting across embedders returns "
       "plausible-looking but meaningless results. Rebuild the pack with the host's embedder; "
       "no mount option makes them compatible."},
      {VexlorDbError::PackEmbedderUnproven("k", "r"), ErrorKind::PackEmbedderMismatch,
       "pack 'k' is not compatible with this database's embedding space: r. The query is "
       "encoded once and searched against both indexes, so mounting across embedders returns "
       "plausible-looking but meaningless results. Rebuild the pack with the host's embedder, "
       "or (only if you are certain the vectors are compatible) mount with "
       "allow_unverified_embedder=True."},
      {VexlorDbError::PackAlreadyMounted("k", "/p"), ErrorKind::PackAlreadyMounted,
       "pack 'k' is already mounted (from /p)"},
      {VexlorDbError::PackNotMounted("k"), ErrorKind::PackNotMounted,
       "no mounted pack with id 'k'"},
      {VexlorDbError::PackEncrypted("/p"), ErrorKind::PackEncrypted,
       "pack at /p is encrypted; encrypted packs are not supported"},
      {VexlorDbError::PackExists("/p"), ErrorKind::PackExists,
       "cannot seal pack to /p: the file already exists"},
      {VexlorDbError::PackConstitutionTooLarge(5000, 4000), ErrorKind::PackConstitutionTooLarge,
       "pack constitution is ~5000 tokens; the budget is 4000. The constitution is for hard "
       "rules the model must always see \u2014 move reference facts into the corpus, where "
       "retrieval serves them on demand."},
      {VexlorDbError::PackSignatureInvalid("k", "r"), ErrorKind::PackSignatureInvalid,
       "pack 'k' carries a signature that does not verify: r. The pack was modified after "
       "signing or the signature is forged; re-download it from the publisher."},
      {VexlorDbError::Backpressure(1234567, -1, 250), ErrorKind::Backpressure,
       "ingest queue full (1234567 pending ops, max=-1); retry after 250ms"},
      {VexlorDbError::CorrectionDeferredDuringReembed("r"),
       ErrorKind::CorrectionDeferredDuringReembed,
       "correct(new_text=...) on r deferred: a db.reembed() cutover is in progress, so the "
       "vector index cannot be updated against a stable generation. No durable state was "
       "changed \u2014 BUT the OLD text remains ACTIVE and is still served as the record's "
       "CURRENT value until a retry succeeds; this is a not-yet-applied correction, not a "
       "harmless no-op. Retry after the reembed completes. To stop serving the old text in "
       "the meantime, issue a metadata/status correction (NOT blocked by reembed) marking the "
       "record correction_pending. (Metadata / importance / valence corrections are never "
       "blocked by reembed.)"},
      {VexlorDbError::BatchDeferredDuringReembed(7), ErrorKind::BatchDeferredDuringReembed,
       "record_batch(7 inputs) deferred: a db.reembed() cutover is in progress, so the batch "
       "cannot be committed against a stable generation. No durable state was changed \u2014 "
       "retry the batch verbatim once the reembed completes. (Single record() writes are not "
       "blocked; they route through the queued path.)"},
      {VexlorDbError::RecallContended(3), ErrorKind::RecallContended,
       "recall could not obtain a coherent snapshot after 3 attempts (concurrent corrections "
       "kept interleaving); retry"},
      {VexlorDbError::OriginRejected("record", "o1", "o2"), ErrorKind::OriginRejected,
       "replicated `record` op rejected: origin 'o1' is not the authoritative origin 'o2' "
       "(single-writer Item 4a; multi-origin is v0.11 Item 4b)"},
      {VexlorDbError::ProvenanceInconsistent("source/kind", "why"),
       ErrorKind::ProvenanceInconsistent, "provenance rejected at source/kind: why"},
      {VexlorDbError::IdempotencyConflict("ns", "r1", "d"), ErrorKind::IdempotencyConflict,
       "idempotency conflict in namespace 'ns' (existing rid r1): d"},
      {VexlorDbError::InvalidIdempotencyKey("empty"), ErrorKind::InvalidIdempotencyKey,
       "invalid idempotency key: empty"},
      {VexlorDbError::ReadYourWritesTimeout("ns", 4, 5, 100), ErrorKind::ReadYourWritesTimeout,
       "read-your-writes timeout: visible_seq[ns] = 4, requested >= 5 (waited 100ms)"},
      {VexlorDbError::DimensionMismatch(64, 3), ErrorKind::DimensionMismatch,
       "embedding dimension mismatch: expected 64, got 3"},
      {VexlorDbError::StaleGeneration(9, 8), ErrorKind::StaleGeneration,
       "search state publish stale generation: current_generation=9, attempted_generation=8. "
       "Caller must re-read search_state and rebuild before retrying."},
      {VexlorDbError::InvalidInput("bad"), ErrorKind::InvalidInput, "invalid input: bad"},
  };
  // EXPECT macros record a failure and carry on, so one run reports every row that differs, not
  // just the first.
  for (const auto& c : cases) {
    // Adds the kind's name to any failure inside this iteration, which otherwise would point only
    // at the shared lines below. Rows of one kind, such as the three InvalidScalar ones, get the
    // same label and are told apart by their texts.
    SCOPED_TRACE(std::string(error_kind_name(c.kind)));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    // Compares characters up to the terminating NUL, not pointers; what() must show the same text
    // as message().
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

// The mirror of the table's EmbedderChange row: here the active digest is missing and the
// candidate's is present, so both optionals are seen in both states.
TEST(VexlorDbErrorTest, EmbedderChangeOptionalRendering) {
  // find() returns npos when the fragment is absent, so "not equal" means found. The fragment
  // spans both digests and leaves out the dimension and count, whose values 1 and 0 do not matter
  // here.
  EXPECT_NE(VexlorDbError::EmbedderChange(std::nullopt, std::string("x"), 1, 0)
                .message()
                .find("digest None, candidate digest is 'x'"),
            std::string::npos);
}

// Recognition depends on kind and text together, and each negative case below breaks one of the
// two.
TEST(VexlorDbErrorTest, NoRowsIsRecognised) {
  EXPECT_TRUE(VexlorDbError::Database(VexlorDbError::kNoRows).is_no_rows());
  // Right kind, other text: an ordinary SQLite failure must not pass for an empty result.
  EXPECT_FALSE(VexlorDbError::Database("other").is_no_rows());
  // Same words under another kind: a caller-supplied rid that happens to read like kNoRows must
  // not match.
  EXPECT_FALSE(VexlorDbError::NotFound("Query returned no rows").is_no_rows());
}

// Finite values are checked here directly; the table reaches this style of output only through
// non-finite scalars.
TEST(FormatF64Test, ShortestRoundTripWithoutExponent) {
  // A whole number carries no trailing ".0".
  EXPECT_EQ(format_f64(1.0), "1");
  // 0.1 has no exact binary form, so this fails if extra digits of the stored value are printed.
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(-2.5), "-2.5");
  // Written out as 21 digits. The value exceeds the 64-bit integer range, so a shortcut through an
  // integer cast would not pass.
  EXPECT_EQ(format_f64(1e20), "100000000000000000000");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace vexlordb
