// The statement readings of stored memories: one row of `statement_readings`
// per statement the reader (knowledge/statements.h) finds in a memory's
// text, as (subject key, attribute, value key, polarity) with the memory's
// created_at, indexed by (attribute, subject key, created_at). They let a
// reader of the store find, down one index, every memory that states one
// attribute of one subject, newest first: recall serves the current value of
// a fact a question asks about, the upkeep finds the older memories a new
// statement changes.
//
// The readings are derived from the text and never logged: every database
// (a replica too) reads its own memories. The schema's triggers keep the
// table right whatever writes the file (schema.sql): a memory inserted,
// given a new text or made live again is queued for reading, one tombstoned
// or deleted loses its readings. The writers that make or change a memory
// read it in their own transaction where the text is at hand (the
// extraction that follows a record, a batch, a queued record's
// materialisation, a replicated record, a correction), which takes it off
// the queue; read_waiting_memories() reads the rest, and the memories
// stored before the table existed, in bounded slices from the background
// workers.
//
// On an encrypted database the subject key, attribute and value key are
// stored in their keyed form (EncryptionProvider::keyed_form): equal texts
// still compare equal and the index still finds them, and nothing of the
// sealed text can be read back from the table. Callers compare stored
// values with stored_form() of theirs.
//
// Every function here runs its statements on the connection it is given and
// takes no engine lock; the *_in_tx ones run inside the caller's open write
// transaction.

#ifndef VEXLORDB_ENGINE_STATEMENT_READINGS_H_
#define VEXLORDB_ENGINE_STATEMENT_READINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encryption.h"
#include "base/sqlite.h"
#include "knowledge/statements.h"

namespace vexlordb {

class VexlorDB;

namespace readings {

// The most readings stored for one memory (the first ones of its text).
inline constexpr size_t kMaxReadingsPerMemory = 64;

// One stored reading; the three keys in their stored form.
struct StoredReading {
  std::string memory_rid;
  int64_t position = 0;  // its place among its memory's readings, from 0
  std::string subject_key;
  std::string attribute;
  std::string value_key;
  bool negated = false;
  double created_at = 0;  // the memory's
};

// The form in which a subject key, attribute or value key is stored: its
// keyed form on an encrypted database, else the text itself.
std::string stored_form(const EncryptionProvider* provider, std::string_view text);

// Replaces the readings of memory `rid` with `reading`'s (at most
// kMaxReadingsPerMemory) and takes the memory off the queue. `reading` must
// be of the memory's current text: with `if_stored_text`, nothing is
// written unless the row's stored text (sealed on an encrypted database) is
// that one, so a reading made before the text changed is dropped (the
// change queued the memory again). Nothing is written either when no
// memory has that rid or it is tombstoned. Returns the readings written.
// Throws Database.
size_t write_readings_in_tx(Connection& conn, const EncryptionProvider* provider,
                            std::string_view rid, const statements::TextReading& reading,
                            std::optional<std::string_view> if_stored_text = std::nullopt);
// The same, reading `text` (in the clear), the memory's current text.
size_t write_readings_of_text_in_tx(Connection& conn, const EncryptionProvider* provider,
                                    std::string_view rid, std::string_view text);

// The readings of one memory, in text order. Throws Database.
std::vector<StoredReading> readings_of_memory(Connection& conn, std::string_view rid);

// The readings of one attribute of one subject held by active memories.
struct FactQuery {
  statements::Subject subject;
  std::string attribute;
  // Only memories of this namespace, when given.
  std::optional<std::string> namespace_;
  // At most this many readings, the newest first.
  size_t limit = 64;
};

// The readings of `query`'s fact, newest first (equal times: the larger rid
// first). A subject named by role alone ("my son") also finds the readings
// of that role given with a name ("my son Ilan"); in the clear only (a
// keyed key has no prefix). The keys in their stored form. Throws Database.
std::vector<StoredReading> readings_of_fact(Connection& conn, const EncryptionProvider* provider,
                                            const FactQuery& query);

// The most memories one pass of read_waiting_memories reads.
inline constexpr size_t kMemoriesPerPass = 256;

struct ReadingPass {
  size_t read = 0;    // memories whose readings were written
  bool more = false;  // memories were left waiting past the bound
};

// Reads up to `max_memories` memories waiting to be read: those queued
// (oldest rowid first, leaving out the ones whose extraction is still
// pending: it reads them), then those of the backlog range. Their texts are
// read on a reader and opened with no lock held; the readings are written
// in one write transaction, each only if the memory's stored text is still
// the one read (else it stays queued: its change queued it). A damaged text
// is logged and its memory dropped from the queue. Throws Database.
ReadingPass read_waiting_memories(VexlorDB& db, size_t max_memories = kMemoriesPerPass);

}  // namespace readings
}  // namespace vexlordb

#endif  // VEXLORDB_ENGINE_STATEMENT_READINGS_H_
