// The mode of the provenance gate, a setting the engine keeps (in `meta`
// and in memory) for the writers that run the gate: Off lets every write
// pass unread, Warn admits an inconsistent declaration and flags it,
// Enforce refuses it. The gate itself belongs to the write path
// (memories/provenance.h).

#ifndef VEXLORDB_ENGINE_GATE_MODE_H_
#define VEXLORDB_ENGINE_GATE_MODE_H_

#include <cstdint>
#include <string_view>

namespace vexlordb {

class GateMode {
 public:
  enum Value : uint8_t { Off, Warn, Enforce };

  constexpr GateMode(Value value) : value_(value) {}  // implicit, like an enum

  // Throws ProvenanceInconsistent at "provenance_gate_mode" for any other
  // text, so a typo never silently disables the gate.
  static GateMode parse(std::string_view text);

  constexpr Value value() const { return value_; }
  std::string_view as_str() const;
  friend constexpr bool operator==(GateMode a, GateMode b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_GATE_MODE_H_
