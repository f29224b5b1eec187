/*
 * Turns rows of `memories` into Memory values and serves the single-memory and paged reads built
 * on that. A MemoryReader finds its column positions once, then checks each column, opens the
 * sealed values in one call and parses the metadata last. The rid lookups all meet in
 * get_untracked_in, which differs from the paged read in that damage throws instead of dropping
 * the row. get adds two steps after its read: it merges the access fields from the scoring cache,
 * then notes that a caller used the memory.
 */
#include "memories/memory.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"

namespace vexlordb::memories {

// The positions found here serve every later read, so a statement passed to read must have the
// same column layout as `st`. The provider is kept as a plain pointer and must outlive the reader.
MemoryReader::MemoryReader(const Statement& st, const EncryptionProvider* provider,
                           StoredMetadata metadata)
    : provider_(provider),
      metadata_use_(metadata),
      rid_(st.column_index("rid")),
      type_(st.column_index("type")),
      text_(st.column_index("text")),
      created_at_(st.column_index("created_at")),
      importance_(st.column_index("importance")),
      valence_(st.column_index("valence")),
      half_life_(st.column_index("half_life")),
      last_access_(st.column_index("last_access")),
      access_count_(st.column_index("access_count")),
      consolidation_status_(st.column_index("consolidation_status")),
      storage_tier_(st.column_index("storage_tier")),
      consolidated_into_(st.column_index("consolidated_into")),
      metadata_(st.column_index("metadata")),
      namespace_(st.column_index("namespace")),
      certainty_(st.column_index("certainty")),
      domain_(st.column_index("domain")),
      source_(st.column_index("source")),
      emotional_state_(st.column_index("emotional_state")),
      session_id_(st.column_index("session_id")),
      due_at_(st.column_index("due_at")),
      temporal_kind_(st.column_index("temporal_kind")),
      embedding_(st.column_index("embedding")) {}

Memory MemoryReader::read(const Statement& st) const {
  Memory m;
  // The rid is read before the rest because read_of needs it to name the record in the errors that
  // read_values raises.
  m.rid = st.checked_text(rid_);
  read_of(SealedRow{"record", m.rid}, [&] { read_values(st, m); });
  return m;
}

// Every text a memory hands out is read as UTF-8: a sealed one is stored
// as base64 and opened by a decryption that checks it, a plain one is
// checked as read.
void MemoryReader::read_values(const Statement& st, Memory& m) const {
  m.memory_type = st.checked_text(type_);
  // Text, metadata, source and emotional state go into locals first: in an encrypted database they
  // are still sealed here and reach `m` only once opened.
  const std::string text = st.checked_text(text_);
  m.created_at = st.checked_double(created_at_);
  m.importance = st.checked_double(importance_);
  m.valence = st.checked_double(valence_);
  m.half_life = st.checked_double(half_life_);
  m.last_access = st.checked_double(last_access_);
  m.access_count = st.checked_int64(access_count_);
  m.consolidation_status = st.checked_text(consolidation_status_);
  m.storage_tier = st.checked_text(storage_tier_);
  m.consolidated_into = st.checked_opt_text(consolidated_into_);
  // Metadata about to be replaced is read as stored when it is text, so a
  // text that is not UTF-8 does not stop its repair.
  const std::string metadata =
      metadata_use_ == StoredMetadata::kReplaced && st.column_type(metadata_) == SQLITE_TEXT
          ? std::string(st.column_text_view(metadata_))
          : st.checked_text(metadata_);
  m.namespace_ = st.checked_text(namespace_);
  m.certainty = st.checked_double(certainty_);
  m.domain = st.checked_text(domain_);
  const std::string source = st.checked_text(source_);
  const std::optional<std::string> emotional_state = st.checked_opt_text(emotional_state_);
  m.session_id = st.checked_opt_text(session_id_);
  m.due_at = st.checked_opt_double(due_at_);
  m.temporal_kind = st.checked_opt_text(temporal_kind_);
  // The embedding is only checked: a blob (opened when sealed) or NULL.
  const std::optional<std::span<const uint8_t>> embedding = st.checked_opt_blob_view(embedding_);
  // The arguments are views into the locals above and, for the embedding, into the current row, so
  // this call has to come before the statement steps on.
  OpenedRecordValues opened = open_record_values(
      provider_,
      {.rid = m.rid,
       .text = text,
       .metadata = metadata,
       .embedding = embedding,
       .source = source,
       .emotional_state = emotional_state ? std::optional<std::string_view>(*emotional_state)
                                          : std::nullopt});
  m.text = std::move(opened.text);
  // Opening has already succeeded here, so kReplaced forgives metadata that does not parse but not
  // a sealed value that fails to open.
  if (metadata_use_ == StoredMetadata::kReplaced) {
    m.metadata = parse_metadata_to_replace(opened.metadata);
  } else {
    m.metadata = parse_metadata(opened.metadata);
  }
  m.source = std::move(opened.source);
  m.emotional_state = std::move(opened.emotional_state);
}

std::optional<Memory> MemoryReader::read_intact(const Statement& st) const {
  // The rid is taken unchecked because this argument is evaluated outside the lambda: a checked
  // read that threw here would escape instead of dropping the row.
  return unless_damaged(st.column_text_view(rid_), [&] { return read(st); });
}

std::vector<Memory> read_intact_page(VexlorDB& db, Connection& conn, const std::string& sql,
                                     int limit_param, uint64_t limit,
                                     const std::function<void(Statement&)>& bind) {
  return intact_page(limit, [&](uint64_t rows_wanted) {
    // Each run prepares and binds a new statement, so `bind` may be called several times and has
    // to give the same values each time.
    Statement st = conn.prepare(sql);
    bind(st);
    st.bind(limit_param, sql_limit(rows_wanted));
    std::vector<Memory> page;
    uint64_t rows = 0;
    std::optional<MemoryReader> reader;
    while (st.step()) {
      // Damaged rows count too. If 10 rows are wanted and 2 of the 10 found are damaged, the
      // result is 10 with a page of 8, which shows that rows were left out rather than that the
      // query ran dry.
      ++rows;
      // Built at the first row and reused for the rest of this run, so the column names are not
      // looked up again for each row.
      if (!reader) reader.emplace(st, db.encryption());
      if (std::optional<Memory> m = reader->read_intact(st)) page.push_back(std::move(*m));
    }
    return std::pair(rows, std::move(page));
  });
}

nlohmann::json parse_metadata(std::string_view text) { return parse_stored_json("metadata", text); }

nlohmann::json parse_metadata_to_replace(std::string_view text) {
  try {
    // Only WrongStorageClass becomes null; other exceptions pass through to the caller.
    return parse_metadata(text);
  } catch (const WrongStorageClass&) {
    return nullptr;
  }
}

std::optional<Memory> get_untracked_in(VexlorDB& db, Connection& conn, std::string_view rid,
                                       StoredMetadata metadata) {
  Statement st = conn.prepare(str_cat("SELECT ", kMemoryColumns, " FROM memories WHERE rid = ?1"));
  st.bind(1, rid);
  if (!st.step()) return std::nullopt;
  return MemoryReader(st, db.encryption(), metadata).read(st);
}

void check_memory_intact(VexlorDB& db, Connection& conn, std::string_view rid) {
  // The decoded memory is dropped; the call matters for what it throws.
  get_untracked_in(db, conn, rid);
}

std::optional<Memory> get_untracked(VexlorDB& db, std::string_view rid,
                                    StoredMetadata metadata) {
  // The guard holds the connection until the row is decoded. The returned Memory owns its strings,
  // so it can outlive both.
  ConnectionGuard c = db.reader();
  return get_untracked_in(db, *c, rid, metadata);
}

void take_queued_access(VexlorDB& db, std::span<Memory> memories) {
  if (memories.empty()) return;
  db.scoring_cache().with_read([&](const ScoringMap& rows) {
    for (Memory& m : memories) {
      auto it = rows.find(m.rid);
      // A memory the cache does not hold keeps the values of its row.
      if (it == rows.end()) continue;
      // Taking the larger value works whichever side is behind: a row count of 3 against a cached
      // 5 gives 5, and 6 against 5 stays 6.
      m.access_count = std::max(m.access_count, it->second.access_count);
      m.last_access = std::max(m.last_access, it->second.last_access);
      m.half_life = std::max(m.half_life, it->second.half_life);
    }
  });
}

std::optional<Memory> get(VexlorDB& db, std::string_view rid) {
  LOG_INFO("vexlordb::engine::lifecycle", "get", {{"rid", std::string(rid)}});
  std::optional<Memory> memory = get_untracked(db, rid);
  if (!memory) return std::nullopt;
  // The optional's value is passed as a span of one, so the merge changes `memory` in place.
  take_queued_access(db, std::span<Memory>(&*memory, 1));
  subsystems::note_caller_used(db, rid);
  return memory;
}

}  // namespace vexlordb::memories
