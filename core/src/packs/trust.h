// The publisher keys a host trusts (table `trusted_publishers`). Trust is
// each host's own decision; nothing here is logged or replicated.

#ifndef VEXLORDB_PACKS_TRUST_H_
#define VEXLORDB_PACKS_TRUST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

class VexlorDB;

namespace packs {

struct TrustedPublisher {
  std::string pubkey;  // as the caller spelled it
  std::optional<std::string> label;  // sealed at rest on an encrypted database
};

// Trusts a key (64 hex digits, either case, stored as given); trusting it
// again replaces its label and its time. InvalidInput for another form.
void trust_publisher(VexlorDB& db, std::string_view pubkey_hex,
                     const std::optional<std::string>& label);
// True when a row was removed.
bool untrust_publisher(VexlorDB& db, std::string_view pubkey_hex);
// In the order they were (last) trusted. A publisher whose sealed label
// does not open is damaged: it is left out, with an error log naming its
// key (its key stays trusted; the leak audit counts it).
std::vector<TrustedPublisher> trusted_publishers(VexlorDB& db);
// Exact text comparison with the stored keys.
bool is_trusted_publisher(VexlorDB& db, std::string_view pubkey);

}  // namespace packs
}  // namespace vexlordb

#endif  // VEXLORDB_PACKS_TRUST_H_
