#include "packs/trust.h"

#include "base/time.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "packs/ed25519.h"

namespace vexlordb::packs {

void trust_publisher(VexlorDB& db, std::string_view pubkey_hex,
                     const std::optional<std::string>& label) {
  if (!fixed_hex<32>(pubkey_hex)) {
    throw VexlorDbError::InvalidInput("publisher key must be 64 hex chars (32 bytes)");
  }
  // The label is the host's free text: sealed on an encrypted database.
  const std::optional<std::string> stored = encrypt_opt_text(db.encryption(), label);
  db.write([&](Connection& c) {
    c.execute("INSERT OR REPLACE INTO trusted_publishers (pubkey, label, added_at) "
              "VALUES (?1, ?2, ?3)",
              pubkey_hex, stored, now_secs());
  });
}

bool untrust_publisher(VexlorDB& db, std::string_view pubkey_hex) {
  return db.write([&](Connection& c) {
    return c.execute("DELETE FROM trusted_publishers WHERE pubkey = ?1", pubkey_hex) != 0;
  });
}

std::vector<TrustedPublisher> trusted_publishers(VexlorDB& db) {
  std::vector<TrustedPublisher> stored;
  {
    ConnectionGuard c = db.writer();
    Statement st = c->prepare("SELECT pubkey, label FROM trusted_publishers ORDER BY added_at");
    while (st.step()) {
      std::optional<std::string> pubkey = intact_id(st, 0, "trusted publisher");
      if (!pubkey) continue;
      std::optional<std::optional<std::string>> label = unless_damaged(
          SealedRow{"trusted publisher", *pubkey}, [&] { return st.checked_opt_text(1); });
      if (label) stored.push_back({std::move(*pubkey), std::move(*label)});
    }
  }
  // Labels written before they were sealed are plain; a publisher whose
  // label is damaged (a sealed one that does not open, a value of the wrong
  // storage class) is left out.
  std::vector<TrustedPublisher> out;
  for (TrustedPublisher& p : stored) {
    const SealedRow row{"trusted publisher", p.pubkey};
    std::optional<std::optional<std::string>> label = unless_damaged(row, [&] {
      return open_sealed_or_plain(db.encryption(), row, "label", std::move(p.label));
    });
    if (!label) continue;
    p.label = std::move(*label);
    out.push_back(std::move(p));
  }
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
