#include "cognition/trigger_gossip.h"

#include <string>
#include <utility>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "conflicts/substitution_token_form.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"

namespace vexlordb::cognition {

namespace {

constexpr double kGossipCooldownSecs = 7 * 86400.0;
constexpr int64_t kMinConfirmed = 3;

struct Category {
  std::string id;
  std::string name;
  int64_t confirmed = 0;
  bool any_confirmed_by_user = false;
  std::string member_list;  // display texts joined with ", "
};

// `text` split at every ", " (empty pieces kept).
std::vector<std::string> split_members(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::vector<Trigger> check_gossip_triggers(VexlorDB& db) {
  const EncryptionProvider* enc = db.encryption();
  std::vector<Category> categories;
  std::vector<Trigger> out;
  ConnectionGuard conn = db.reader();
  {
    Statement st = conn->prepare(
        "SELECT c.id, c.name, m.token_display, m.token_normalized, m.source, m.id FROM "
        "substitution_categories c JOIN substitution_members m ON m.category_id = c.id WHERE "
        "c.status IN ('active', 'provisional') AND m.status = 'active' AND m.source IN ('seed', "
        "'user_confirmed') ORDER BY c.name, m.rowid");
    while (st.step()) {
      std::string id = st.checked_text(0);
      if (categories.empty() || categories.back().id != id) {
        categories.push_back({std::move(id), st.checked_text(1)});
      }
      Category& c = categories.back();
      std::string display = st.checked_text(2);
      if (conflicts::MemberTokenForm::is_keyed(st.checked_text(3))) {
        // A learned member's display is sealed; a damaged one is left out.
        const std::string member_id = st.checked_text(5);
        const SealedRow row{"substitution member", member_id};
        std::optional<std::string> opened = unless_damaged(
            row, [&] { return open_sealed_text(enc, row, "token_display", display); });
        if (!opened) continue;
        display = std::move(*opened);
      }
      if (c.confirmed++ > 0) c.member_list += ", ";
      c.member_list += display;
      c.any_confirmed_by_user = c.any_confirmed_by_user || st.checked_text(4) != "seed";
    }
  }
  std::optional<Statement> probe;
  try {
    probe.emplace(conn->prepare(
        "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND created_at > ?2"));
  } catch (const VexlorDbError&) {
  }
  for (Category& c : categories) {
    if (c.confirmed < kMinConfirmed || !c.any_confirmed_by_user) continue;
    if (probe) {
      try {
        probe->bind_all(str_cat("gossip_", c.name), now_secs() - kGossipCooldownSecs);
        const bool cooling = probe->step() && probe->column_int64(0) != 0;
        probe->reset();
        if (cooling) continue;
      } catch (const VexlorDbError&) {
        probe->reset();
      }
    }
    std::vector<std::string> members = split_members(c.member_list);
    Trigger& t = out.emplace_back();
    t.trigger_type = "gossip_expand_category";
    t.reason = str_cat("Category '", c.name, "' has ", members.size(),
                       " confirmed members and is ready for vocabulary expansion");
    t.urgency = 0.3;
    t.suggested_action =
        str_cat("Ask LLM to suggest additional members for the '", c.name, "' category");
    t.context = {{"category_id", c.id},
                 {"category_name", c.name},
                 {"confirmed_members", std::move(members)}};
  }
  return out;
}

}  // namespace vexlordb::cognition
