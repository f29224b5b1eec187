/*
 * Turns stored column values back into usable ones and makes a failure name the row and column it
 * came from. Memories and rows of other tables share one path: the record functions wrap their rid
 * in a SealedRow with the noun "record" and use the same helpers. Damage travels as two kinds of
 * error, an Encryption error rewritten by damaged_value or a WrongStorageClass named by
 * damaged_class. is_damage recognises both, which lets the intact_ functions log and drop one row
 * while other errors still reach the caller.
 */
#include "engine/sealed_records.h"

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/compression.h"

namespace vexlordb {

namespace {

constexpr std::string_view kTarget = "vexlordb::engine";

// `open()`, its Encryption error replaced by `damaged()`.
template <typename Open, typename Damaged>
auto opened_or_damaged(Open&& open, Damaged&& damaged) {
  try {
    return open();
  } catch (const VexlorDbError& e) {
    // A bare `throw` passes the original object on with its dynamic type intact, so a
    // WrongStorageClass of another kind can still be caught as one further up.
    if (e.kind() != ErrorKind::Encryption) throw;
    throw damaged();
  }
}

}  // namespace

bool is_damage(const VexlorDbError& error) {
  // The second half of the test goes by type, not by kind. The pointer form of dynamic_cast gives
  // null for other errors instead of throwing.
  return error.kind() == ErrorKind::Encryption ||
         dynamic_cast<const WrongStorageClass*>(&error) != nullptr;
}

VexlorDbError damaged_record(std::string_view rid, std::string_view column) {
  return damaged_value(SealedRow{"record", rid}, column);
}

std::string open_record_text(const EncryptionProvider* provider, std::string_view rid,
                             std::string_view column, std::string_view stored) {
  return open_sealed_text(provider, SealedRow{"record", rid}, column, stored);
}

std::vector<uint8_t> open_record_embedding_bytes(const EncryptionProvider* provider,
                                                 std::string_view rid,
                                                 std::span<const uint8_t> stored) {
  if (provider == nullptr) return {stored.begin(), stored.end()};
  return opened_or_damaged([&] { return provider->decrypt_bytes(stored); },
                           [&] { return damaged_record(rid, "embedding"); });
}

std::vector<float> open_record_embedding(const EncryptionProvider* provider,
                                         std::string_view rid, std::span<const uint8_t> stored) {
  if (provider == nullptr) return decode_embedding(stored);
  // Decoding happens outside the decryption wrapper, so a decoding error leaves here as it was
  // thrown, without the rid, and only a failed decryption becomes damaged_record.
  return decode_embedding(open_record_embedding_bytes(provider, rid, stored));
}

std::string open_record_field(const EncryptionProvider* provider, std::string_view rid,
                              std::string_view column, std::string stored) {
  return open_sealed_or_plain(provider, SealedRow{"record", rid}, column, std::move(stored));
}

std::optional<std::string> open_record_field(const EncryptionProvider* provider,
                                             std::string_view rid, std::string_view column,
                                             std::optional<std::string> stored) {
  return open_sealed_or_plain(provider, SealedRow{"record", rid}, column, std::move(stored));
}

OpenedRecordValues open_record_values(const EncryptionProvider* provider,
                                      const StoredRecordValues& stored) {
  OpenedRecordValues out;
  out.text = open_record_text(provider, stored.rid, "text", stored.text);
  out.metadata = open_record_text(provider, stored.rid, "metadata", stored.metadata);
  if (provider != nullptr && stored.embedding) {
    // Called only for the error it may throw; the opened bytes are dropped. Its place between
    // metadata and source decides which value is named when several are damaged. Without a
    // provider it would merely copy the blob, so it is skipped.
    open_record_embedding_bytes(provider, stored.rid, *stored.embedding);
  }
  out.source = open_record_field(provider, stored.rid, "source", std::string(stored.source));
  if (stored.emotional_state) {
    out.emotional_state = open_record_field(provider, stored.rid, "emotional_state",
                                            std::string(*stored.emotional_state));
  }
  return out;
}

void log_damaged_record(std::string_view rid, const VexlorDbError& error) {
  LOG_ERROR(kTarget, "a stored memory is damaged and is left out",
            {{"rid", std::string(rid)}, {"error", error.message()}});
}

VexlorDbError damaged_value(SealedRow row, std::string_view column) {
  return VexlorDbError::Encryption(
      str_cat(row.noun, " ", row.id, " is damaged: its stored ", column, " cannot be opened"));
}

WrongStorageClass damaged_class(SealedRow row, const WrongStorageClass& wrong) {
  // Keeps nested read_of calls from prefixing the message twice: the innermost row that named the
  // error wins.
  if (wrong.named()) return wrong;
  return wrong.renamed(str_cat(row.noun, " ", row.id, " is damaged: its stored ", wrong.column(),
                               " ", wrong.fault()));
}

std::string open_sealed_text(const EncryptionProvider* provider, SealedRow row,
                             std::string_view column, std::string_view stored) {
  if (provider == nullptr) return std::string(stored);
  return opened_or_damaged([&] { return provider->decrypt_string(stored); },
                           [&] { return damaged_value(row, column); });
}

std::string open_sealed_or_plain(const EncryptionProvider* provider, SealedRow row,
                                 std::string_view column, std::string stored) {
  return opened_or_damaged(
      [&] { return decrypt_sealed_or_plain(provider, std::move(stored)); },
      [&] { return damaged_value(row, column); });
}

std::optional<std::string> open_sealed_or_plain(const EncryptionProvider* provider, SealedRow row,
                                                std::string_view column,
                                                std::optional<std::string> stored) {
  if (!stored) return std::nullopt;
  // The unwrapped std::string selects the overload above, so this is not a recursive call.
  return open_sealed_or_plain(provider, row, column, std::move(*stored));
}

nlohmann::json parse_stored_json(std::string_view column, std::string_view stored) {
  // The depth is found before parsing: the parse itself does not recurse,
  // but copies and comparisons of what it builds would. A text no longer
  // than the bound cannot nest deeper (each level opens with a byte).
  if (stored.size() > kJsonReadDepth && json_text_depth(stored) > kJsonReadDepth) {
    throw WrongStorageClass::ill_formed(
        column, str_cat("nests deeper than ", kJsonReadDepth,
                        " levels of lists and objects (the deepest a stored value is read)"));
  }
  nlohmann::json value = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse is reported only as a discarded value, so it must be
  // checked before returning. Empty text ends here too, while the text `null` is valid JSON and is
  // returned as a null value.
  if (value.is_discarded()) throw WrongStorageClass::ill_formed(column, "is not JSON");
  return value;
}

std::optional<std::string> intact_rid(const Statement& st, int col) {
  // The unchecked view supplies the rid for the log line, because checked_text yields nothing to
  // name the row by when it throws.
  return unless_damaged(st.column_text_view(col), [&] { return st.checked_text(col); });
}

std::optional<std::string> intact_id(const Statement& st, int col, std::string_view noun) {
  return unless_damaged(SealedRow{noun, st.column_text_view(col)},
                        [&] { return st.checked_text(col); });
}

namespace {

// Logs the link of the current row of `st` (`rid`, or the one in
// `rid_col`, and the name in `name_col`, as stored) as damaged.
void log_damaged_link(const Statement& st, std::string_view rid, int name_col,
                      const WrongStorageClass& wrong) {
  // SealedRow holds only views, so the joined id needs a local that outlives both the naming and
  // the logging below.
  const std::string id = str_cat(rid, "/", st.column_text_view(name_col));
  const SealedRow row{kEntityLinkNoun, id};
  log_damaged_value(row, damaged_class(row, wrong));
}

}  // namespace

std::optional<std::string> intact_link_name(const Statement& st, int col, std::string_view rid) {
  try {
    return st.checked_text(col);
  } catch (const WrongStorageClass& wrong) {
    log_damaged_link(st, rid, col, wrong);
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> intact_link(const Statement& st, int rid_col,
                                                               int name_col) {
  try {
    // Both columns are read inside one try, so a fault in either one drops the whole pair.
    return std::pair(st.checked_text(rid_col), st.checked_text(name_col));
  } catch (const WrongStorageClass& wrong) {
    // The rid is copied so that it does not depend on the statement's buffer while the name column
    // is read again.
    log_damaged_link(st, std::string(st.column_text_view(rid_col)), name_col, wrong);
    return std::nullopt;
  }
}

std::optional<std::vector<float>> open_entry_vector(const EncryptionProvider* provider,
                                                    std::string_view op_id, const Statement& st,
                                                    int col) {
  const SealedRow row{kEntryNoun, op_id};
  // A value of the wrong storage class is named by read_of and stays a WrongStorageClass. It is
  // thrown before the try below, which would otherwise turn it into an Encryption error.
  const std::optional<std::span<const uint8_t>> stored =
      read_of(row, [&] { return st.checked_opt_blob_view(col); });
  if (!stored) return std::nullopt;
  try {
    // Catches every VexlorDbError, unlike opened_or_damaged, so a blob that opens but does not
    // decode also becomes an Encryption error. is_damage then accepts it, and a listing can leave
    // out the entry.
    return decode_stored_embedding(provider, *stored);
  } catch (const VexlorDbError&) {
    throw damaged_value(row, "embedding");
  }
}

void log_damaged_value(SealedRow row, const VexlorDbError& error) {
  LOG_ERROR(kTarget, str_cat("a stored ", row.noun, " is damaged and is left out"),
            {{"id", std::string(row.id)}, {"error", error.message()}});
}

}  // namespace vexlordb
