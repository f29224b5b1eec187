#include "engine/sealed_records.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/compression.h"

namespace vexlordb {

VexlorDbError damaged_record(std::string_view rid, std::string_view column) {
  return VexlorDbError::Encryption(
      str_cat("record ", rid, " is damaged: its stored ", column, " cannot be opened"));
}

std::string open_record_text(const EncryptionProvider* provider, std::string_view rid,
                             std::string_view column, std::string_view stored) {
  if (provider == nullptr) return std::string(stored);
  try {
    return provider->decrypt_string(stored);
  } catch (const VexlorDbError& e) {
    if (e.kind() != ErrorKind::Encryption) throw;
    throw damaged_record(rid, column);
  }
}

std::vector<uint8_t> open_record_embedding_bytes(const EncryptionProvider* provider,
                                                 std::string_view rid,
                                                 std::span<const uint8_t> stored) {
  if (provider == nullptr) return {stored.begin(), stored.end()};
  try {
    return provider->decrypt_bytes(stored);
  } catch (const VexlorDbError& e) {
    if (e.kind() != ErrorKind::Encryption) throw;
    throw damaged_record(rid, "embedding");
  }
}

std::vector<float> open_record_embedding(const EncryptionProvider* provider,
                                         std::string_view rid, std::span<const uint8_t> stored) {
  if (provider == nullptr) return decode_embedding(stored);
  return decode_embedding(open_record_embedding_bytes(provider, rid, stored));
}

void log_damaged_record(std::string_view rid, const VexlorDbError& error) {
  LOG_ERROR("vexlordb::engine", "a stored memory is damaged and is left out",
            {{"rid", std::string(rid)}, {"error", error.message()}});
}

}  // namespace vexlordb
