#ifndef VEXLORDB_ENGINE_SEALED_RECORDS_H_
#define VEXLORDB_ENGINE_SEALED_RECORDS_H_

// Opening the sealed values of one stored memory (or of one stored row of
// another table), and leaving a damaged one out of what lists or scans
// many: the key is checked when a database opens, so a value that fails to
// open afterwards is damaged. A damaged value is never served as data.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/encryption.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace vexlordb {

// The error of a stored value of record `rid` (its `column`: "text",
// "metadata", "embedding", "source", "emotional_state") that does not
// open. The key is verified when a database is opened, so a value that
// fails afterwards is damaged, not sealed under another key. An Encryption
// error.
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

// A value of memory `rid` that was first stored plain and is sealed now
// (its `column`, "source" or "emotional_state"), read as
// decrypt_sealed_or_plain reads it: a sealed value that does not open
// throws damaged_record.
std::string open_record_field(const EncryptionProvider* provider, std::string_view rid,
                              std::string_view column, std::string stored);
std::optional<std::string> open_record_field(const EncryptionProvider* provider,
                                             std::string_view rid, std::string_view column,
                                             std::optional<std::string> stored);

// The sealed values of one stored memory as its row holds them.
struct StoredRecordValues {
  std::string_view rid;
  std::string_view text;
  std::string_view metadata;
  std::optional<std::span<const uint8_t>> embedding;  // none for NULL
  std::string_view source;
  std::optional<std::string_view> emotional_state;
};

// Its text, metadata, source and emotional state opened.
struct OpenedRecordValues {
  std::string text;
  std::string metadata;
  std::string source;
  std::optional<std::string> emotional_state;
};

// Opens every sealed value of one memory, and checks that its embedding
// opens (only the byte form: a cold frame is not decompressed). Throws
// damaged_record naming the first value that does not open, in the order
// text, metadata, embedding, source, emotional state. Without a provider
// the values as stored.
OpenedRecordValues open_record_values(const EncryptionProvider* provider,
                                      const StoredRecordValues& stored);

// Logs at error level that memory `rid` is damaged (`error` says which
// value) and is left out of what the caller lists or scans.
void log_damaged_record(std::string_view rid, const VexlorDbError& error);

// True for an error that says a stored value is damaged: a sealed value
// that does not open (an Encryption error: the key is checked when a
// database opens, so such a value is not sealed under another key) or a
// value of the wrong storage class (WrongStorageClass: a text read back as
// a blob, a vector as text, text in a number's column), which the file's
// own checks pass. Such a value is never served as data.
bool is_damage(const VexlorDbError& error);

// `open()`, or none when it throws damage (is_damage), which `log(error)`
// reports; every other error passes through.
template <typename Open, typename Log>
auto opened_or_logged(Open&& open, Log&& log) -> std::optional<std::invoke_result_t<Open>> {
  try {
    return open();
  } catch (const VexlorDbError& e) {
    if (!is_damage(e)) throw;
    log(e);
    return std::nullopt;
  }
}

// `open()` (which reads or opens the stored values of memory `rid`), or
// none when it throws damage: the memory is damaged, logged and left out.
// Every other error passes through. Listings, scans and cycles read each
// memory through it, so one damaged memory never fails them; a caller that
// asks for that one memory gets damaged_record instead.
template <typename Open>
auto unless_damaged(std::string_view rid, Open&& open) {
  return opened_or_logged(std::forward<Open>(open),
                          [&](const VexlorDbError& e) { log_damaged_record(rid, e); });
}

// ---- Rows of other tables ---------------------------------------------------

// One stored row other than a memory whose sealed values are opened, as
// errors and logs name it: `noun` ("session", "turn", "trigger",
// "conflict", "trusted publisher", ...) and its id.
struct SealedRow {
  std::string_view noun;
  std::string_view id;
};

// "<noun> <id> is damaged: its stored <column> cannot be opened", an
// Encryption error (as damaged_record for a memory).
VexlorDbError damaged_value(SealedRow row, std::string_view column);

// `wrong` (the read of one value of `row`) named: "<noun> <id> is damaged:
// its stored <column> has the wrong storage class (<class>)" (or "... is
// not valid UTF-8 ...", the fault of an ill-formed value), still a
// WrongStorageClass. One already named is returned as it is.
WrongStorageClass damaged_class(SealedRow row, const WrongStorageClass& wrong);

// `read()`, which reads the stored values of the one row `row`: a value of
// the wrong storage class it meets is thrown named (damaged_class), so the
// caller that asked for the row learns which row is damaged. Listings read
// each row through unless_damaged, which leaves it out either way.
template <typename Read>
auto read_of(SealedRow row, Read&& read) {
  try {
    return read();
  } catch (const WrongStorageClass& wrong) {
    throw damaged_class(row, wrong);
  }
}

// The value of `column` of `row`, sealed from the first (decrypt_text) or
// first stored plain and sealed later (decrypt_sealed_or_plain). A value
// that does not open throws damaged_value.
std::string open_sealed_text(const EncryptionProvider* provider, SealedRow row,
                             std::string_view column, std::string_view stored);
std::string open_sealed_or_plain(const EncryptionProvider* provider, SealedRow row,
                                 std::string_view column, std::string stored);
std::optional<std::string> open_sealed_or_plain(const EncryptionProvider* provider, SealedRow row,
                                                std::string_view column,
                                                std::optional<std::string> stored);

// The JSON value a row holds in `column` (its text, opened when sealed).
// Text that is not JSON, or a value nested deeper than kJsonReadDepth
// (base/json_nesting.h), is damage: WrongStorageClass::ill_formed naming
// the column ("is not JSON", "nests deeper than ..."), which read_of names
// and unless_damaged leaves out. Nothing recursive over JSON ever meets a
// value nested deeper.
nlohmann::json parse_stored_json(std::string_view column, std::string_view stored);

// Logs at error level that `row` is damaged and left out of what the
// caller lists.
void log_damaged_value(SealedRow row, const VexlorDbError& error);

// `open()`, or none when it throws damage: the row is damaged, logged and
// left out (unless_damaged for rows of other tables).
template <typename Open>
auto unless_damaged(SealedRow row, Open&& open) {
  return opened_or_logged(std::forward<Open>(open),
                          [&](const VexlorDbError& e) { log_damaged_value(row, e); });
}

// `read()` of the stored values of one row of a listing, or none when the
// row is damaged: logged with the damage named (read_of) and left out
// (unless_damaged). intact_record for a memory `rid`, logged as one.
template <typename Read>
auto intact_row(SealedRow row, Read&& read) {
  return unless_damaged(row, [&] { return read_of(row, read); });
}
template <typename Read>
auto intact_record(std::string_view rid, Read&& read) {
  return unless_damaged(rid, [&] { return read_of(SealedRow{"record", rid}, read); });
}

// The id in column `col` of the current row of `st`: a memory's rid
// (intact_rid) or another row's key (intact_id, the row named by `noun`).
// None when it is not text, or not UTF-8: the row is damaged, logged (with
// the bytes it holds) and left out of what the caller lists or scans,
// since no read can ask for it by its id.
std::optional<std::string> intact_rid(const Statement& st, int col);
std::optional<std::string> intact_id(const Statement& st, int col, std::string_view noun);

// The current row of a listing of rows named by `noun` whose key is in
// column 0: `read(key)` of its values, or none when the key (intact_id) or
// a value (intact_row) is damaged: the row is logged, named, and left out.
template <typename Read>
auto intact_listed_row(const Statement& st, std::string_view noun, Read&& read)
    -> std::optional<std::invoke_result_t<Read&, const std::string&>> {
  const std::optional<std::string> key = intact_id(st, 0, noun);
  if (!key) return std::nullopt;
  return intact_row(SealedRow{noun, *key}, [&] { return read(*key); });
}

// ---- Links of memories to entities ------------------------------------------

// How errors and logs name a row of memory_entities, a memory's link to an
// entity: "<memory rid>/<entity name>", as stored.
inline constexpr std::string_view kEntityLinkNoun = "memory-entity link";

// The entity name in column `col` of the current row of `st`, a link of
// memory `rid` (or "*" for a row that stands for the links of many
// memories, as a count does), or none when it is damaged (not text, not
// UTF-8): the link is logged, named, and left out of the scan.
std::optional<std::string> intact_link_name(const Statement& st, int col, std::string_view rid);
// The memory rid and entity name of the current row of `st` (columns
// `rid_col` and `name_col`), or none when either is damaged, as above.
std::optional<std::pair<std::string, std::string>> intact_link(const Statement& st, int rid_col,
                                                               int name_col);

// ---- Operation-log entries ----------------------------------------------------

// How errors and logs name an operation-log entry (its id is its op_id).
inline constexpr std::string_view kEntryNoun = "operation-log entry";

// The vector that operation-log entry `op_id` carries in its own row (a
// correction's new vector, a queued record's caller vector), in column
// `col` of the current row of `st`, opened as decode_stored_embedding
// opens it; none for NULL. A value that is not a blob, or that does not
// open or decode, is damage of the entry: it throws naming the entry
// (damaged_class, or damaged_value for "embedding"), so the export leaves
// the entry out and the leak audit lists it.
std::optional<std::vector<float>> open_entry_vector(const EncryptionProvider* provider,
                                                    std::string_view op_id, const Statement& st,
                                                    int col);

// A page of at most `limit` intact items of a listing that leaves damaged
// ones out. `read(n)` reads the listing's first n rows and returns how
// many rows it read and the intact items among them, in order; it runs
// again with n raised by the items left out, so the page still holds
// `limit` items when the listing has that many intact ones.
template <typename Read>
auto intact_page(uint64_t limit, Read&& read) -> decltype(read(limit).second) {
  uint64_t rows_wanted = limit;
  while (true) {
    auto [rows, page] = read(rows_wanted);
    // Fewer rows than asked for: the listing has no more.
    if (page.size() >= limit || rows < rows_wanted) return std::move(page);
    rows_wanted += limit - page.size();
  }
}

}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_SEALED_RECORDS_H_
