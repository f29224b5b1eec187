#include "packs/trust.h"

#include "base/time.h"
#include "engine/engine.h"
#include "packs/ed25519.h"

namespace vexlordb::packs {

void trust_publisher(VexlorDB& db, std::string_view pubkey_hex,
                     const std::optional<std::string>& label) {
  if (!fixed_hex<32>(pubkey_hex)) {
    throw VexlorDbError::InvalidInput("publisher key must be 64 hex chars (32 bytes)");
  }
  db.write([&](Connection& c) {
    c.execute("INSERT OR REPLACE INTO trusted_publishers (pubkey, label, added_at) "
              "VALUES (?1, ?2, ?3)",
              pubkey_hex, label, now_secs());
  });
}

bool untrust_publisher(VexlorDB& db, std::string_view pubkey_hex) {
  return db.write([&](Connection& c) {
    return c.execute("DELETE FROM trusted_publishers WHERE pubkey = ?1", pubkey_hex) != 0;
  });
}

std::vector<TrustedPublisher> trusted_publishers(VexlorDB& db) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT pubkey, label FROM trusted_publishers ORDER BY added_at");
  std::vector<TrustedPublisher> out;
  while (st.step()) out.push_back({st.checked_text(0), st.checked_opt_text(1)});
  return out;
}

bool is_trusted_publisher(VexlorDB& db, std::string_view pubkey) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare("SELECT COUNT(*) FROM trusted_publishers WHERE pubkey = ?1");
  st.bind(1, pubkey);
  st.step();
  return st.column_int64(0) > 0;
}

}  // namespace vexlordb::packs
