/*
 * Maps the gate's setting words to GateMode values and back through one table, so the word as_str
 * gives for a value is one that parse accepts.
 */
#include "engine/gate_mode.h"

#include <optional>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vexlordb {

namespace {

struct ModeWord {
  std::string_view text;
  GateMode::Value value;
};

constexpr ModeWord kModeWords[] = {
    {"off", GateMode::Off},
    {"warn", GateMode::Warn},
    {"enforce", GateMode::Enforce},
};

}  // namespace

GateMode GateMode::parse(std::string_view text) {
  // Trimmed of Unicode white space and compared in ASCII case-insensitively,
  // like the provenance vocabulary.
  const std::string folded = ascii_lower(trim_unicode_space(text));
  for (const ModeWord& w : kModeWords) {
    if (w.text == folded) return w.value;
  }
  // The message quotes the folded text rather than the input, so " Enforced " is reported as
  // 'enforced'. Empty text matches no word and ends here too.
  throw VexlorDbError::ProvenanceInconsistent(
      "provenance_gate_mode",
      str_cat("malformed gate mode '", folded,
              "' (expected off|warn|enforce); refusing to silently disable the provenance "
              "gate"));
}

std::string_view GateMode::as_str() const {
  for (const ModeWord& w : kModeWords) {
    if (w.value == value_) return w.text;
  }
  // Reached only by a value without a row in the table, such as a number cast to the enum.
  return {};
}

}  // namespace vexlordb
