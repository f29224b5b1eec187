// Provenance vocabulary and the write gate.
//
// A write declares its source ("user", "inference", "document", "system")
// and may declare in its metadata what kind of claim it is ("kind"), on what
// basis it is believed ("confidence_basis") and that an inconsistent kind is
// deliberate ("override_kind": true). The gate refuses (mode Enforce) or
// flags (mode Warn) declarations that contradict themselves, above all an
// inference presented as a fact or an observation.
//
// Every parser trims Unicode white space from both ends and compares in ASCII
// case-insensitively (only A-Z fold). The gate's mode is a setting of the
// engine (engine/gate_mode.h).

#ifndef VEXLORDB_MEMORIES_PROVENANCE_H_
#define VEXLORDB_MEMORIES_PROVENANCE_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/gate_mode.h"

namespace vexlordb {

class Source {
 public:
  enum Value : uint8_t { User, Inference, Document, System };

  constexpr Source(Value value) : value_(value) {}  // implicit, like an enum

  // Throws ProvenanceInconsistent at "source" for an unknown source.
  static Source parse(std::string_view text);
  // Nothing for an unknown source.
  static std::optional<Source> try_parse(std::string_view text);

  constexpr Value value() const { return value_; }
  std::string_view as_str() const;
  friend constexpr bool operator==(Source a, Source b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

class ClaimKind {
 public:
  enum Kind : uint8_t { Fact, Observation, Inference, Other };

  // One of the three named kinds; use other() for Other.
  ClaimKind(Kind kind) : kind_(kind) {}  // implicit, like an enum
  static ClaimKind other(std::string text);

  // Nothing for absent or blank text; Other carries the trimmed text with
  // its case kept. Never fails.
  static std::optional<ClaimKind> parse(std::optional<std::string_view> text);

  Kind kind() const { return kind_; }
  // The text of an Other kind; empty for the named kinds.
  const std::string& other_text() const { return other_; }
  std::string as_str() const;
  friend bool operator==(const ClaimKind&, const ClaimKind&) = default;

 private:
  Kind kind_;
  std::string other_;
};

class ConfidenceBasis {
 public:
  enum Kind : uint8_t {
    Observation,
    Asserted,
    Confirmation,
    Verification,
    Inference,
    Assumption,
    Learned
  };
  static constexpr size_t kMaxModelNameLength = 64;

  // One of the six plain bases; use learned() for Learned.
  ConfidenceBasis(Kind kind) : kind_(kind) {}  // implicit, like an enum
  static ConfidenceBasis learned(std::string model);

  // The six words, or learned(<model>) with a model name of 1 to 64 ASCII
  // letters, digits, ".", "_" or "-" (the "learned(" prefix in any case).
  // Throws ProvenanceInconsistent at "confidence_basis" otherwise.
  static ConfidenceBasis parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The model name of a Learned basis; empty otherwise.
  const std::string& model() const { return model_; }
  // "observation", ..., or "learned(<model>)".
  std::string as_str() const;
  friend bool operator==(const ConfidenceBasis&, const ConfidenceBasis&) = default;

 private:
  Kind kind_;
  std::string model_;
};

// The gate's result for a write that may proceed.
enum class GateVerdict : uint8_t {
  Passed,   // nothing to report
  Flagged,  // inconsistent, admitted because the mode is Warn
};

// The consistency rule; only an inference is checked. Returns the
// ProvenanceInconsistent error for an inconsistent declaration.
std::optional<VexlorDbError> check_provenance_consistency_opt(
    bool source_is_inference, const std::optional<ConfidenceBasis>& basis,
    const std::optional<ClaimKind>& kind, bool override_kind);

// Gates one write. Mode Off and unknown sources pass without reading the
// metadata. An inconsistent declaration, or a string confidence_basis that
// does not parse, throws ProvenanceInconsistent in mode Enforce; in mode Warn
// it logs a warning (target "vexlordb::engine") and returns Flagged.
GateVerdict gate_provenance(GateMode mode, std::string_view source,
                            const nlohmann::json& metadata);

}  // namespace vexlordb

#endif  // VEXLORDB_MEMORIES_PROVENANCE_H_
