// The content of received entries at rest.
//
// On an encrypted database no entry may hold a memory's content in the
// clear: local writers seal their payloads' content members
// (engine/oplog_payload.h), and an entry received from a peer is stored the
// same way before it is logged. For an operation type this database does
// not know, it cannot tell content from structure, so every member is
// sealed. Export opens what was sealed.

#ifndef VEXLORDB_REPLICATION_SEALING_H_
#define VEXLORDB_REPLICATION_SEALING_H_

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/encryption.h"

namespace vexlordb::replication {

// Seals the content members of an entry of `op_type` in place, as its local
// writer does; nothing without a provider. Throws Encryption, Serialization.
void seal_received_payload(const EncryptionProvider* provider, std::string_view op_type,
                           nlohmann::json& payload);

}  // namespace vexlordb::replication

#endif  // VEXLORDB_REPLICATION_SEALING_H_
