#ifndef VEXLORDB_ENGINE_SEALED_RECORDS_H_
#define VEXLORDB_ENGINE_SEALED_RECORDS_H_

// Opening the sealed values of one stored memory, and leaving a damaged
// memory out of what lists or scans many: the key is checked when a
// database opens, so a value that fails to open afterwards is damaged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encryption.h"
#include "base/error.h"

namespace vexlordb {

// The error of a stored value of record `rid` (its `column`: "text",
// "metadata", "embedding") that does not open. The key is verified when a
// database is opened, so a value that fails afterwards is damaged, not
// sealed under another key. An Encryption error.
VexlorDbError damaged_record(std::string_view rid, std::string_view column);

// The stored values of memory `rid`, opened when `provider` is set: its
// `column` ("text" or "metadata") in the text form, and its embedding blob
// of either tier as decode_stored_embedding reads it. A value that does not
// open throws damaged_record; a damaged cold frame throws Database as
// decode_stored_embedding does.
std::string open_record_text(const EncryptionProvider* provider, std::string_view rid,
                             std::string_view column, std::string_view stored);
std::vector<float> open_record_embedding(const EncryptionProvider* provider,
                                         std::string_view rid, std::span<const uint8_t> stored);
std::vector<uint8_t> open_record_embedding_bytes(const EncryptionProvider* provider,
                                                 std::string_view rid,
                                                 std::span<const uint8_t> stored);

// Logs at error level that memory `rid` is damaged (`error` says which
// value) and is left out of what the caller lists or scans.
void log_damaged_record(std::string_view rid, const VexlorDbError& error);

// `open()` (which opens the stored values of memory `rid`), or none when it
// throws an Encryption error: the memory is damaged, logged and left out.
// Every other error passes through. Listings, scans and cycles read each
// memory through it, so one damaged memory never fails them; a caller that
// asks for that one memory gets damaged_record instead.
template <typename Open>
auto unless_damaged(std::string_view rid, Open&& open)
    -> std::optional<std::invoke_result_t<Open>> {
  try {
    return open();
  } catch (const VexlorDbError& e) {
    if (e.kind() != ErrorKind::Encryption) throw;
    log_damaged_record(rid, e);
    return std::nullopt;
  }
}

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SEALED_RECORDS_H_
