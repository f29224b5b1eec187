/*
 * Parses and writes the provenance words and decides whether a write's declarations fit together.
 * Word tables serve both directions: find_word turns folded input into a value, and word_of turns
 * a value back into its text. gate_provenance ties the parts together: it parses the source, picks
 * the typed members out of the metadata, and passes them to check_provenance_consistency_opt.
 * Problems are collected as a value first, and the mode decides at the end whether that value is
 * thrown or logged.
 */
#include "memories/provenance.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb {

namespace {

// The text of each named value of a vocabulary, in one table that serves both
// parsing and writing.
template <typename T>
struct Word {
  // Has to be lower case: find_word compares it exactly with input that was already folded, so a
  // capital letter here would never match.
  std::string_view text;
  T value;
};

constexpr Word<Source::Value> kSourceWords[] = {
    {"user", Source::User},
    {"inference", Source::Inference},
    {"document", Source::Document},
    {"system", Source::System},
};

// Other has no entry because its text varies; as_str returns the stored text before it would look
// here.
constexpr Word<ClaimKind::Kind> kClaimKindWords[] = {
    {"fact", ClaimKind::Fact},
    {"observation", ClaimKind::Observation},
    {"inference", ClaimKind::Inference},
};

// Learned has no entry because it carries a model name; parse and as_str handle it apart from this
// table.
constexpr Word<ConfidenceBasis::Kind> kBasisWords[] = {
    {"observation", ConfidenceBasis::Observation},
    {"asserted", ConfidenceBasis::Asserted},
    {"confirmation", ConfidenceBasis::Confirmation},
    {"verification", ConfidenceBasis::Verification},
    {"inference", ConfidenceBasis::Inference},
    {"assumption", ConfidenceBasis::Assumption},
};

// Expects `folded` to be trimmed and in lower case already; it does neither itself.
template <typename T, size_t N>
std::optional<T> find_word(const Word<T> (&words)[N], std::string_view folded) {
  for (const Word<T>& w : words) {
    if (w.text == folded) return w.value;
  }
  return std::nullopt;
}

// The text of `value`; empty for a value the table does not name.
template <typename T, size_t N>
std::string_view word_of(const Word<T> (&words)[N], T value) {
  for (const Word<T>& w : words) {
    if (w.value == value) return w.text;
  }
  return {};
}

// The trimmed text, folded to ASCII lower case.
std::string fold(std::string_view text) { return ascii_lower(trim_unicode_space(text)); }

bool is_model_name_char(char c) {
  // The ranges are spelled out so that the result does not depend on the locale. Bytes of
  // non-ASCII characters fall outside all of them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The model name of a "learned(<model>)" text, or nothing.
std::optional<std::string_view> learned_model(std::string_view trimmed) {
  constexpr std::string_view kPrefix = "learned(";
  // The prefix has 8 characters, so the shortest accepted text has 10, as in "learned(x)". The
  // length check also keeps the substr arithmetic below from wrapping around.
  if (trimmed.size() < kPrefix.size() + 2 || trimmed.back() != ')') return std::nullopt;
  // Only the prefix is folded, so the model keeps its case: "LEARNED(Ab)" gives "Ab".
  if (ascii_lower(trimmed.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  // For "learned(m-1)" the length is 12 - 8 - 1 = 3, giving "m-1". The result is a view into
  // `trimmed` and is valid only as long as the caller's text.
  std::string_view model = trimmed.substr(kPrefix.size(), trimmed.size() - kPrefix.size() - 1);
  if (model.empty() || model.size() > ConfidenceBasis::kMaxModelNameLength) return std::nullopt;
  // This also refuses inner spaces and parentheses: "learned(a)b)" yields the candidate "a)b",
  // which fails at ")".
  for (char c : model) {
    if (!is_model_name_char(c)) return std::nullopt;
  }
  return model;
}

// The value of a top-level member of the given JSON type, or null.
const nlohmann::json* member_of_type(const nlohmann::json& metadata, const char* key,
                                     nlohmann::json::value_t type) {
  // A stored metadata value may be any JSON, so a list or a number counts as having no members.
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  // A member of another type is treated as absent. The string "true" under override_kind therefore
  // overrides nothing, and a numeric confidence_basis is ignored rather than refused.
  if (it == metadata.end() || it->type() != type) return nullptr;
  return &*it;
}

}  // namespace

std::optional<Source> Source::try_parse(std::string_view text) {
  return find_word(kSourceWords, fold(text));
}

Source Source::parse(std::string_view text) {
  // Kept in a variable because the error message quotes it; the source appears there trimmed and
  // in lower case.
  std::string folded = fold(text);
  if (std::optional<Value> value = find_word(kSourceWords, folded)) return *value;
  throw VexlorDbError::ProvenanceInconsistent(
      "source",
      str_cat("unknown source '", folded, "' (expected user|inference|document|system)"));
}

std::string_view Source::as_str() const { return word_of(kSourceWords, value_); }

ClaimKind ClaimKind::other(std::string text) {
  // The constructor leaves the text empty, so an Other kind gets its text here.
  ClaimKind kind(Other);
  kind.other_ = std::move(text);
  return kind;
}

std::optional<ClaimKind> ClaimKind::parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  // Folding serves the comparison alone. " FACT " becomes Fact, while " Rumor " matches no word
  // and becomes Other with the text "Rumor".
  if (std::optional<Kind> kind = find_word(kClaimKindWords, ascii_lower(trimmed))) return *kind;
  return other(std::string(trimmed));
}

std::string ClaimKind::as_str() const {
  if (kind_ == Other) return other_;
  return std::string(word_of(kClaimKindWords, kind_));
}

ConfidenceBasis ConfidenceBasis::learned(std::string model) {
  ConfidenceBasis basis(Learned);
  basis.model_ = std::move(model);
  return basis;
}

ConfidenceBasis ConfidenceBasis::parse(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (std::optional<Kind> kind = find_word(kBasisWords, ascii_lower(trimmed))) return *kind;
  if (std::optional<std::string_view> model = learned_model(trimmed)) {
    // Copies the name, since the view points into the caller's text and the basis has to own its
    // model.
    return learned(std::string(*model));
  }
  throw VexlorDbError::ProvenanceInconsistent(
      "confidence_basis",
      str_cat("unknown confidence_basis '", trimmed,
              "' (expected observation|asserted|confirmation|verification|inference|"
              "assumption|learned(<model>))"));
}

std::string ConfidenceBasis::as_str() const {
  if (kind_ == Learned) return str_cat("learned(", model_, ")");
  return std::string(word_of(kBasisWords, kind_));
}

std::optional<VexlorDbError> check_provenance_consistency_opt(
    bool source_is_inference, const std::optional<ConfidenceBasis>& basis,
    const std::optional<ClaimKind>& kind, bool override_kind) {
  if (!source_is_inference) return std::nullopt;
  // An absent basis matches no kind, so it neither triggers the observation rule nor excuses a
  // fact.
  auto basis_is = [&](ConfidenceBasis::Kind k) { return basis && basis->kind() == k; };
  // Tested before the override, so override_kind cannot excuse an inference that claims to be
  // observed.
  if (basis_is(ConfidenceBasis::Observation)) {
    return VexlorDbError::ProvenanceInconsistent(
        "source/confidence_basis",
        "source=inference cannot have confidence_basis=observation (you did not observe an "
        "inference)");
  }
  if (override_kind || basis_is(ConfidenceBasis::Confirmation) ||
      basis_is(ConfidenceBasis::Verification)) {
    return std::nullopt;
  }
  // An inference with kind "fact" and basis "asserted" is refused here, while the basis
  // "confirmation" has already returned above. An absent kind, Inference and Other pass.
  if (kind && (kind->kind() == ClaimKind::Fact || kind->kind() == ClaimKind::Observation)) {
    return VexlorDbError::ProvenanceInconsistent(
        "source/kind",
        str_cat("source=inference cannot claim kind=", kind->as_str(),
                " without confidence_basis in {confirmation, verification} or an explicit "
                "override_kind"));
  }
  return std::nullopt;
}

GateVerdict gate_provenance(GateMode mode, std::string_view source,
                            const nlohmann::json& metadata) {
  using value_t = nlohmann::json::value_t;
  if (mode == GateMode::Off) return GateVerdict::Passed;
  std::optional<Source> parsed_source = Source::try_parse(source);
  if (!parsed_source) return GateVerdict::Passed;  // unknown sources are not gated

  std::optional<VexlorDbError> violation;
  std::optional<ConfidenceBasis> basis;
  if (const nlohmann::json* v = member_of_type(metadata, "confidence_basis", value_t::string)) {
    try {
      basis = ConfidenceBasis::parse(v->get_ref<const std::string&>());
    } catch (const VexlorDbError& e) {
      // The error is kept instead of passed on, so that Warn mode can still admit the write. This
      // applies to every known source, so a basis that does not parse is reported for "user" as
      // well.
      violation = e;
    }
  }
  // After a failed parse there is no basis to judge by, so the consistency rule is skipped and the
  // parse error is the one reported.
  if (!violation) {
    std::optional<ClaimKind> kind;
    if (const nlohmann::json* v = member_of_type(metadata, "kind", value_t::string)) {
      kind = ClaimKind::parse(v->get_ref<const std::string&>());
    }
    const nlohmann::json* override_value = member_of_type(metadata, "override_kind",
                                                          value_t::boolean);
    bool override_kind = override_value != nullptr && override_value->get<bool>();
    // For sources other than inference this returns nothing, so kind and override_kind have no
    // effect on them.
    violation = check_provenance_consistency_opt(*parsed_source == Source::Inference, basis,
                                                 kind, override_kind);
  }
  if (!violation) return GateVerdict::Passed;
  // Off returned at the top, so a mode other than Enforce reaches the warning below and the write
  // goes ahead as Flagged.
  if (mode == GateMode::Enforce) throw *violation;
  LOG_WARN("vexlordb::engine", "provenance gate (warn): flagged an inconsistent write",
           {{"reason", violation->message()}});
  return GateVerdict::Flagged;
}

}  // namespace vexlordb
