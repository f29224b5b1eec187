#include "claims/adversarial.h"

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"

namespace vexlordb::claims {
namespace {

constexpr std::string_view kDiscoveredVia = "contradiction";

// Whether `move_id` already has an instance discovered via a contradiction.
// A failed check counts as none: the insert is then attempted.
bool already_filed(Connection& conn, const std::string& move_id) {
  try {
    Statement st = conn.prepare(
        "SELECT 1 FROM move_adversarial_instance WHERE move_id = ?1 AND discovered_via = ?2 "
        "LIMIT 1");
    st.bind_all(move_id, kDiscoveredVia);
    return st.step();
  } catch (const VexlorDbError&) {
    return false;
  }
}

}  // namespace

void file_adversarial_candidates(Connection& conn, std::string_view proposition_id) {
  const double now = now_secs();

  // Every move id is read before the first insert.
  std::vector<std::string> move_ids;
  {
    Statement st = conn.prepare(
        "SELECT DISTINCT moe.move_id FROM move_output_edge moe INNER JOIN claims c "
        "ON moe.claim_id = c.claim_id WHERE c.proposition_id = ?1");
    st.bind(1, proposition_id);
    while (st.step()) move_ids.push_back(st.checked_text(0));
  }

  for (const std::string& move_id : move_ids) {
    if (already_filed(conn, move_id)) continue;
    const std::string cause = str_cat("auto-generated: proposition ", proposition_id,
                                      " contest flag transitioned for move ", move_id);
    conn.execute(
        "INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, "
        "traced_root_cause, discovered_at, created_at) VALUES (?1, ?2, 'candidate', ?3, ?4, "
        "?5, ?5)",
        new_id(), move_id, kDiscoveredVia, cause, now);
  }
}

}  // namespace vexlordb::claims
