/*
 * Decodes the stored JSON text of a re-embed status and maps phases to and from their names. A bad
 * generation or phase rejects the whole text, while each other field falls back to its default on
 * its own, so one damaged detail does not hide that a cutover is recorded.
 */
#include "engine/reembed.h"

#include <array>

#include <nlohmann/json.hpp>

namespace vexlordb {

namespace {

// Indexed by the enum's value in both directions, so the order must stay that of ReembedPhase.
constexpr std::array<std::string_view, 7> kPhaseNames = {
    "Probing", "Encoding", "Rebuilding", "Swapping", "Verifying", "Completed", "Aborted"};

std::optional<uint64_t> json_unsigned(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Parsed non-negative integers are held as unsigned; the signed branch covers values built from
  // signed integers. A fraction such as 2.5 matches neither and gives none.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

std::string json_text_or_empty(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ReembedPhase> parse_reembed_phase(std::string_view text) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == text) return static_cast<ReembedPhase>(i);
  }
  return std::nullopt;
}

std::string_view reembed_phase_name(ReembedPhase phase) {
  return kPhaseNames[static_cast<size_t>(phase)];
}

std::optional<ReembedStatus> decode_reembed_status(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check catches both bad syntax and a wrong top-level type.
  nlohmann::json obj = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;
  ReembedStatus status;
  auto generation = json_unsigned(obj, "generation");
  if (!generation) return std::nullopt;
  status.generation = *generation;
  auto phase = obj.find("phase");
  if (phase == obj.end() || !phase->is_string()) return std::nullopt;
  auto parsed = parse_reembed_phase(phase->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  status.phase = *parsed;
  status.old_embedder = json_text_or_empty(obj, "old_embedder");
  status.new_embedder_name = json_text_or_empty(obj, "new_embedder_name");
  status.old_dim = json_unsigned(obj, "old_dim").value_or(0);
  auto started = obj.find("started_at_unix");
  if (started != obj.end() && started->is_number()) {
    double secs = started->get<double>();
    status.started_at_unix = secs > 0 ? secs : 0;
  }
  auto policy = obj.find("write_policy");
  // Only the exact text "Pause" changes the policy; "pause" or a non-string leaves Queue.
  if (policy != obj.end() && policy->is_string() && policy->get_ref<const std::string&>() == "Pause") {
    status.write_policy = ReembedWritePolicy::Pause;
  }
  return status;
}

}  // namespace vexlordb
