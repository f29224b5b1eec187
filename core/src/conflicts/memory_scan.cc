#include "conflicts/memory_scan.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/statement_cache.h"
#include "base/strings.h"
#include "claims/post_record.h"
#include "conflicts/pair_judgement.h"
#include "conflicts/relation_scan.h"
#include "conflicts/subject_evidence.h"
#include "conflicts/substitution_classify.h"
#include "conflicts/substitution_token_form.h"
#include "embedder/similarity_scale.h"
#include "engine/engine.h"
#include "engine/sealed_records.h"
#include "engine/statement_readings.h"
#include "knowledge/graph.h"
#include "knowledge/statements.h"
#include "knowledge/unicode_text.h"
#include "vector/delta_index.h"
#include "vector/kernels.h"
#include "vector/search_state.h"

namespace vexlordb::conflicts {

namespace {

// New memories a scan pairs at most; the rest wait for the next scan.
constexpr size_t kScanBatch = 128;
// Nearest neighbours of a new memory the scan judges it against.
constexpr size_t kNeighbours = 10;
// Memories of each of its entities it is judged against as well.
constexpr size_t kEntityPartners = 10;
// Memories stating each of its statements (the same subject and
// attribute), the newest first, it is judged against as well.
constexpr size_t kStatementPartners = 10;
// Conflicts one new memory files at most: one per statement it makes.
constexpr size_t kConflictsPerMemory = 8;
// Two memories are judged when their similarity, on the reference scale,
// is above this; two that share a subject when it is above the second
// bound (see pair_new_memories).
constexpr double kScanSimilarity = 0.5;
constexpr double kSubjectSimilarity = 0.25;
// The meta key holding the rowid of the last memory the scan paired.
constexpr std::string_view kFrontierKey = "conflict_scan_frontier";

// A memory as the pair scan reads it.
struct ScanMemory {
  int64_t rowid = 0;
  std::string rid;
  std::string text;
  std::vector<float> embedding;
  double created_at = 0;
  std::string namespace_;
  std::string speaker;                // whose "I" its first person is
  bool turn = false;                  // a turn of a conversation: opens with "Name:"
  std::vector<std::string> entities;  // linked names
};

struct ConsolidationRow {
  std::string first, second, source;
};

struct Candidates {
  std::vector<ConsolidationRow> consolidations;
};

std::pair<std::string, std::string> pair_key(const std::string& a, const std::string& b) {
  return a < b ? std::pair(a, b) : std::pair(b, a);
}

std::string percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100);
  return buf;
}

// The text and vector of memory `rid`, in columns `text_col` and
// `embedding_col` of the current row of `st`: opened when encrypted, the
// vector decompressed in the cold form. None for a damaged memory (a sealed
// value that does not open, a value of the wrong storage class: logged)
// and for a cold blob that does not decompress.
std::optional<std::pair<std::string, std::vector<float>>> open_text_and_embedding(
    const EncryptionProvider* provider, const std::string& rid, const Statement& st,
    int text_col, int embedding_col) {
  std::optional<std::pair<std::string, std::vector<uint8_t>>> opened = unless_damaged(rid, [&] {
    std::string text = open_record_text(provider, rid, "text", st.checked_text(text_col));
    return std::pair(std::move(text), open_record_embedding_bytes(
                                          provider, rid, st.checked_opt_blob_view(embedding_col)
                                                             .value_or(std::span<const uint8_t>())));
  });
  if (!opened) return std::nullopt;
  try {
    return std::pair(std::move(opened->first), decode_embedding(opened->second));
  } catch (const VexlorDbError&) {
    return std::nullopt;
  }
}

Candidates read_candidates(VexlorDB& db) {
  Candidates out;
  ConnectionGuard conn = db.reader();

  // Consolidations sharing a source.
  {
    Statement st = conn->prepare(
        "SELECT cm1.consolidation_rid, cm2.consolidation_rid, cm1.source_rid FROM "
        "consolidation_members cm1 JOIN consolidation_members cm2 ON cm1.source_rid = "
        "cm2.source_rid AND cm1.consolidation_rid < cm2.consolidation_rid");
    while (st.step()) {
      ConsolidationRow row{st.checked_text(0), st.checked_text(1), st.checked_text(2)};
      if (conflict_exists(*conn, row.first, row.second)) continue;
      out.consolidations.push_back(std::move(row));
    }
  }
  return out;
}

// ---- The pair scan -----------------------------------------------------------

// The columns a memory is read with for the pair scan, in the order
// scan_memory_of_row reads them.
constexpr std::string_view kScanColumns =
    "SELECT m.rid, m.text, m.embedding, m.created_at, m.namespace, s.client_id";

// The memory of the current row of `st` (selected with kScanColumns first):
// its text and vector opened, its speaker. None without a vector, or when
// damaged (logged by the open).
std::optional<ScanMemory> scan_memory_of_row(const EncryptionProvider* provider,
                                             const Statement& st, std::string rid) {
  if (st.column_type(2) != SQLITE_BLOB) return std::nullopt;
  std::optional<std::pair<std::string, std::vector<float>>> opened =
      open_text_and_embedding(provider, rid, st, 1, 2);
  if (!opened || opened->second.empty()) return std::nullopt;
  ScanMemory m;
  m.rid = std::move(rid);
  m.text = std::move(opened->first);
  m.embedding = std::move(opened->second);
  m.created_at = st.column_type(3) == SQLITE_FLOAT || st.column_type(3) == SQLITE_INTEGER
                     ? st.column_double(3)
                     : 0;
  m.namespace_ = st.column_type(4) == SQLITE_TEXT ? st.column_text(4) : std::string();
  const std::string client = st.column_type(5) == SQLITE_TEXT ? st.column_text(5) : std::string();
  m.speaker = speaker_of(m.namespace_, client, m.text);
  m.turn = opens_with_speaker(m.text);
  return m;
}

// The memories written since the last scan, in rowid order, at most
// kScanBatch; `frontier` is set to the rowid the next scan starts after. A
// memory still waiting for its entity links ends the batch (the next scan
// starts with it), so a pair is never judged without the links of both.
// Rows no longer active, without a vector, or damaged are passed over.
std::vector<ScanMemory> read_new_memories(VexlorDB& db, Connection& conn, int64_t& frontier) {
  std::optional<int64_t> last;
  if (const std::optional<std::string> stored = VexlorDB::get_meta(conn, kFrontierKey)) {
    last = std::strtoll(stored->c_str(), nullptr, 10);
  }
  if (!last) {
    // The first scan of a database pairs its newest memories.
    Statement top = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memories");
    top.step();
    last = std::max<int64_t>(0, top.column_int64(0) - static_cast<int64_t>(kScanBatch));
  }
  frontier = *last;
  std::unordered_set<std::string> waiting;
  {
    Statement st = conn.prepare(
        "SELECT target_rid FROM oplog WHERE applied = 0 AND op_type = 'materialize_record_post' "
        "AND typeof(target_rid) = 'text'");
    while (st.step()) waiting.insert(st.column_text(0));
  }
  Statement st = conn.prepare(str_cat(
      kScanColumns,
      ", m.rowid, m.consolidation_status, EXISTS (SELECT 1 FROM consolidation_members cm WHERE "
      "cm.consolidation_rid = m.rid) FROM memories m LEFT JOIN sessions s ON s.session_id = "
      "m.session_id WHERE m.rowid > ?1 ORDER BY m.rowid LIMIT ?2"));
  st.bind_all(*last, static_cast<int64_t>(kScanBatch));
  std::vector<ScanMemory> out;
  while (st.step()) {
    const int64_t rowid = st.column_int64(6);
    std::optional<std::string> rid = intact_rid(st, 0);
    if (rid && waiting.contains(*rid)) break;
    frontier = rowid;
    // A summary states what its sources stated, and they were paired.
    if (!rid || st.column_type(7) != SQLITE_TEXT || st.column_text(7) != "active" ||
        st.column_int64(8) != 0) {
      continue;
    }
    if (std::optional<ScanMemory> m = scan_memory_of_row(db.encryption(), st, std::move(*rid))) {
      m->rowid = rowid;
      out.push_back(std::move(*m));
    }
  }
  return out;
}

// The active memories of `rids`, read as the scan reads a new one.
std::vector<ScanMemory> read_memories_by_rid(VexlorDB& db, Connection& conn,
                                             const std::vector<std::string>& rids) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& r : rids) list.push_back(r);
  Statement st = conn.prepare(str_cat(
      kScanColumns,
      " FROM memories m LEFT JOIN sessions s ON s.session_id = m.session_id WHERE m.rid IN "
      "(SELECT value FROM json_each(?1)) AND m.consolidation_status = 'active' AND NOT EXISTS "
      "(SELECT 1 FROM consolidation_members cm WHERE cm.consolidation_rid = m.rid)"));
  st.bind(1, list.dump());
  std::vector<ScanMemory> out;
  while (st.step()) {
    std::optional<std::string> rid = intact_rid(st, 0);
    if (!rid) continue;
    if (std::optional<ScanMemory> m = scan_memory_of_row(db.encryption(), st, std::move(*rid))) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

// Appends to `out` the active memories of namespace `ns` other than
// `except` whose stored readings (engine/statement_readings.h) state
// `reading`'s attribute of its subject, the newest first, at most
// kStatementPartners.
void memories_stating(Connection& conn, const EncryptionProvider* provider,
                      const statements::Reading& reading, const std::string& ns,
                      const std::string& except, std::vector<std::string>& out) {
  readings::FactQuery query;
  query.subject = reading.subject;
  query.attribute = reading.attribute;
  query.namespace_ = ns;
  query.limit = kStatementPartners + 1;
  size_t taken = 0;
  for (readings::StoredReading& r : readings::readings_of_fact(conn, provider, query)) {
    if (r.memory_rid == except || taken >= kStatementPartners) continue;
    if (!out.empty() && out.back() == r.memory_rid) continue;
    out.push_back(std::move(r.memory_rid));
    ++taken;
  }
}

// The partners of a new memory: its nearest neighbours, the memories
// most recently linked to one of its entities (value-like names left out),
// and the memories of its namespace stating one of its statements
// (`readings`), found through the stored readings however far their
// vectors are.
// `stating` is set to the memories found through the stored readings.
std::vector<std::string> partners_of(Connection& conn, const EncryptionProvider* provider,
                                     const SearchState& state, const ScanMemory& m,
                                     const statements::TextReading& readings,
                                     std::unordered_set<std::string>& stating) {
  std::vector<std::string> out;
  for (const statements::Reading& r : readings.readings) {
    memories_stating(conn, provider, r, m.namespace_, m.rid, out);
  }
  stating.insert(out.begin(), out.end());
  try {
    for (const VectorHit& hit : state.delta->search(m.embedding, kNeighbours + 1)) {
      if (hit.rid != m.rid) out.push_back(hit.rid);
    }
  } catch (const std::exception&) {
    // A vector the index cannot search (another length): entity partners only.
  }
  // One name at a time, so the entity index yields the newest links first
  // without a sort. A name and its possessive ("Dana", "Dana's": links of
  // earlier builds) are one entity: the memory's own spelling and the key
  // are both looked up.
  CachedStatement st = cached_statement(
      conn,
      "SELECT memory_rid FROM memory_entities WHERE entity_name = ?1 AND memory_rid != ?2 AND "
      "typeof(memory_rid) = 'text' ORDER BY rowid DESC LIMIT ?3");
  for (const std::string& name : m.entities) {
    if (is_value_like_entity(name)) continue;
    const std::string_view key = graph::entity_key(name);
    for (const std::string_view spelling : {std::string_view(name), key}) {
      st->bind_all(spelling, m.rid, static_cast<int64_t>(kEntityPartners));
      while (st->step()) out.push_back(st->column_text(0));
      st->reset();
      if (key == name) break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The names linked to each memory.
void read_entities(Connection& conn, const std::vector<ScanMemory*>& memories) {
  nlohmann::json rids = nlohmann::json::array();
  std::unordered_map<std::string, ScanMemory*> by_rid;
  for (ScanMemory* m : memories) {
    m->entities.clear();
    rids.push_back(m->rid);
    by_rid.emplace(m->rid, m);
  }
  Statement st = conn.prepare(
      "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN (SELECT value "
      "FROM json_each(?1)) AND typeof(entity_name) = 'text' AND typeof(memory_rid) = 'text'");
  st.bind(1, rids.dump());
  while (st.step()) {
    const auto it = by_rid.find(st.column_text(0));
    if (it != by_rid.end()) it->second->entities.push_back(st.column_text(1));
  }
}

// An entity that is no value is linked to both memories.
bool shares_entity(const ScanMemory& a, const ScanMemory& b) {
  if (a.turn || b.turn) return false;
  return std::any_of(a.entities.begin(), a.entities.end(), [&](const std::string& name) {
    return !is_value_like_entity(name) &&
           std::any_of(b.entities.begin(), b.entities.end(),
                       [&](const std::string& o) { return graph::same_entity(name, o); });
  });
}

// What makes two memories about one subject: an entity linked to both that
// is no value ("Alice"), or one speaker's first person.
std::optional<std::string> shared_subject(const ScanMemory& a, const ScanMemory& b,
                                          const PreparedText& pa, const PreparedText& pb) {
  // In turns of a conversation ("Caroline: ...") the names are mostly those
  // of who speaks and whom she speaks to: only one speaker's first person
  // tells of one subject there.
  if (!a.turn && !b.turn) {
  // The shared entity the text names first (its subject, as a rule).
  std::optional<std::string> first;
  size_t first_at = std::string::npos;
  for (const std::string& name : a.entities) {
    if (is_value_like_entity(name)) continue;
    // "Dana's" and "Dana" name one entity.
    if (!std::any_of(b.entities.begin(), b.entities.end(),
                     [&](const std::string& other) { return graph::same_entity(name, other); })) {
      continue;
    }
    const std::string_view key = graph::entity_key(name);
    const size_t at = a.text.find(key);
    if (!first || at < first_at) {
      first = std::string(key);
      first_at = at;
    }
  }
  if (first) return first;
  }
  if (!a.speaker.empty() && a.speaker == b.speaker && PairJudge::in_first_person(pa) &&
      PairJudge::in_first_person(pb)) {
    return std::string();  // the speaker
  }
  return std::nullopt;
}

// The subject of a contradiction the readings found: the newer's first
// contradicted statement's (empty for the speaker). None for two speakers'
// turns, which never contradict each other (the judgement already keeps
// the speakers' own subjects of two speakers apart).
std::optional<std::string> reading_subject(const ScanMemory& a, const ScanMemory& b,
                                           const PairVerdict& v) {
  if ((a.turn || b.turn) && a.speaker != b.speaker) return std::nullopt;
  if (v.statements.empty()) return std::nullopt;
  const std::string& about = v.statements.front().about;
  // A name as the entity linked to the memories spells it ("Marco").
  for (const ScanMemory* m : {&a, &b}) {
    for (const std::string& name : m->entities) {
      const std::string_view key = graph::entity_key(name);
      if (text::to_lower(key) == about) return std::string(key);
    }
  }
  return about;
}

// The two memories state one statement (an attribute of one subject), as
// their readings say.
bool state_one_statement(const statements::TextReading& a, const statements::TextReading& b,
                         bool one_speaker) {
  for (const statements::Reading& x : a.readings) {
    for (const statements::Reading& y : b.readings) {
      if (statements::match_attributes(x.attribute, y.attribute) &&
          match_subjects_of(x.subject, y.subject, one_speaker) == statements::SubjectMatch::kSame) {
        return true;
      }
    }
  }
  return false;
}

// A pair the scan found to contradict about one subject.
struct Finding {
  const ScanMemory* newer = nullptr;
  const ScanMemory* older = nullptr;
  PairVerdict verdict;
  double similarity = 0;
  std::string subject;  // the shared entity; empty for one speaker
};

// Tests, classifies and records the finding under one write transaction;
// none when the pair has a conflict already. The newer memory is memory_a:
// the burn-down settles a change keeping it.
std::optional<Conflict> file_finding(VexlorDB& db, const Finding& f, EntityTypeIndex& types) {
  const std::string stats = str_cat("similarity=", percent(f.similarity), "%");
  const std::string about =
      f.verdict.by_readings
          ? (f.subject.empty() ? std::string("Two memories about the speaker")
                               : str_cat("Two memories about '", f.subject, "'"))
          : (f.subject.empty() ? std::string("Two first-person memories of one speaker")
                               : str_cat("Memories sharing entity '", f.subject, "'"));
  const std::optional<std::string> entity =
      f.subject.empty() ? std::nullopt : std::optional<std::string>(f.subject);
  const ScanMemory& newer = *f.newer;
  const ScanMemory& older = *f.older;
  return db.write([&](Connection& conn) -> std::optional<Conflict> {
    if (!conflict_is_new(conn, newer.rid, older.rid)) return std::nullopt;
    if (f.verdict.relation == PairRelation::kChangeOfFact) {
      NewConflict c{ConflictType::kTemporal, newer.rid, older.rid, entity, std::nullopt,
                    str_cat(about, " state a change via ", f.verdict.label, ": ", stats)};
      c.priority = "medium";
      return create_conflict(db, conn, c);
    }
    const MemberTokenForm form = MemberTokenForm::for_lookup(db, conn);
    const SubstitutionVerdict kind =
        classify_entity_substitution(conn, form, types, newer.text, older.text);
    return create_conflict(db, conn,
                           {kind.type, newer.rid, older.rid, entity, std::nullopt,
                            str_cat(about, " contradict via ",
                                    kind.label ? *kind.label : f.verdict.label, ": ", stats)});
  });
}

// What a new memory `m` files of its findings: for each statement it makes
// that an older memory contradicts (a finding the readings did not make
// counts as one statement, the text as a whole), the finding with the
// newest such memory (each value set against the one recorded just before
// it, so a subject's n values give at most n - 1 conflicts, and a new value
// is never held back by older ones); only when m contradicts no older
// memory, the finding with the newest memory after it (a memory of an
// earlier scan created later). One finding per pair of memories, at most
// kConflictsPerMemory, in the order of the findings.
std::vector<const Finding*> choose_findings(const ScanMemory& m,
                                            const std::vector<Finding>& findings) {
  std::map<std::string, const Finding*> by_statement;
  bool m_newer_somewhere = false;
  for (const Finding& f : findings) m_newer_somewhere = m_newer_somewhere || f.newer == &m;
  for (const Finding& f : findings) {
    const bool m_newer = f.newer == &m;
    if (m_newer != m_newer_somewhere) continue;
    std::vector<std::string> keys;
    for (const StatementKey& k : f.verdict.statements) {
      keys.push_back(str_cat(k.subject, "\x1f", k.attribute));
    }
    if (keys.empty() || !m_newer) keys.assign(1, std::string());
    for (const std::string& key : keys) {
      const Finding*& chosen = by_statement[key];
      if (chosen == nullptr || (m_newer ? f.older->created_at > chosen->older->created_at
                                        : f.newer->created_at > chosen->newer->created_at)) {
        chosen = &f;
      }
    }
  }
  std::vector<const Finding*> out;
  for (const Finding& f : findings) {
    if (out.size() >= kConflictsPerMemory) break;
    const bool picked = std::any_of(by_statement.begin(), by_statement.end(),
                                    [&](const auto& entry) { return entry.second == &f; });
    if (picked) out.push_back(&f);
  }
  return out;
}

// Pairs each memory written since the last scan with its partners and files
// what contradicts about one subject; a contradiction with no subject shared
// is handed back in `unfiled`. Stops after the memory that brings `found` to
// `limit`, so the next scan starts after it.
void pair_new_memories(VexlorDB& db, uint64_t limit, std::vector<Conflict>& found,
                       std::vector<UnfiledContradiction>* unfiled) {
  std::vector<ScanMemory> fresh;
  int64_t frontier = 0;
  std::optional<PairJudge> judge;
  {
    ConnectionGuard conn = db.reader();
    fresh = read_new_memories(db, *conn, frontier);
    if (!fresh.empty()) judge.emplace(PairJudge::load(db, *conn));
  }
  if (fresh.empty()) {
    db.write([&](Connection& conn) { VexlorDB::put_meta(conn, kFrontierKey, std::to_string(frontier)); });
    return;
  }
  const std::shared_ptr<const SearchState> state = db.search_state();
  const SimilarityScale& scale = similarity_scale(db);
  std::vector<std::vector<std::string>> partner_rids(fresh.size());
  // By new memory: the partners that state one of its statements, as the
  // stored readings say.
  std::vector<std::unordered_set<std::string>> stating(fresh.size());
  std::unordered_map<std::string, ScanMemory> known;
  std::unordered_set<std::string> fresh_rids;
  for (const ScanMemory& m : fresh) fresh_rids.insert(m.rid);
  // Each memory's text read once, with the names linked to it.
  std::unordered_map<std::string, PreparedText> prepared;
  auto prepare = [&](const ScanMemory& m) -> const PreparedText& {
    auto it = prepared.find(m.rid);
    if (it == prepared.end()) {
      it = prepared.emplace(m.rid, judge->prepare({m.text, m.created_at, m.entities, m.speaker}))
               .first;
    }
    return it->second;
  };
  {
    ConnectionGuard conn = db.reader();
    std::vector<ScanMemory*> all;
    for (ScanMemory& m : fresh) all.push_back(&m);
    read_entities(*conn, all);
    // Partners that are new memories themselves are already read (with the
    // rowid that orders two of one creation time); the rest are read once.
    std::vector<std::string> wanted;
    for (size_t i = 0; i < fresh.size(); ++i) {
      partner_rids[i] = partners_of(*conn, db.encryption(), *state, fresh[i],
                                    PairJudge::readings(prepare(fresh[i])), stating[i]);
      for (const std::string& rid : partner_rids[i]) {
        if (!fresh_rids.contains(rid)) wanted.push_back(rid);
      }
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (ScanMemory& m : read_memories_by_rid(db, *conn, wanted)) {
      std::string rid = m.rid;
      known.emplace(std::move(rid), std::move(m));
    }
    std::vector<ScanMemory*> partners;
    for (auto& [rid, m] : known) partners.push_back(&m);
    read_entities(*conn, partners);
  }
  for (ScanMemory& m : fresh) known.try_emplace(m.rid, m);

  std::set<std::pair<std::string, std::string>> seen;
  EntityTypeIndex types;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (found.size() >= limit) {
      frontier = fresh[i].rowid - 1;  // the rest waits for the next scan
      break;
    }
    const ScanMemory& m = known.at(fresh[i].rid);
    std::vector<Finding> findings;
    for (const std::string& rid : partner_rids[i]) {
      const auto it = known.find(rid);
      if (it == known.end()) continue;
      const ScanMemory& other = it->second;
      // A newer memory of this batch is judged against m when its own turn
      // comes, so that each new memory chooses among those before it.
      const bool m_newer = m.created_at > other.created_at ||
                           (m.created_at == other.created_at && m.rowid > other.rowid);
      if (!m_newer && fresh_rids.contains(other.rid)) continue;
      if (!seen.insert(pair_key(m.rid, other.rid)).second) continue;
      const double similarity =
          scale.to_reference(kernels::cosine_similarity(m.embedding, other.embedding));
      const ScanMemory& newer = m_newer ? m : other;
      const ScanMemory& older = m_newer ? other : m;
      // No upper bound: a negation or a changed value is as close as a
      // paraphrase, and the judgement tells them apart. Below the bound
      // other pairs are judged only when they share a subject (an entity,
      // or one speaker), and file only another value in one frame or a
      // value named as given up ("Ann lives in Oslo." / "Ann lives in
      // Rome.", whose names set their vectors apart; "I use VS Code." / "I
      // switched from VS Code to Neovim."). Two memories that state one
      // statement (the same attribute of one subject, as their readings
      // say; found through the stored readings) are judged however far
      // their vectors are.
      const bool close = similarity > kScanSimilarity;
      if (!close && (!(similarity > kSubjectSimilarity) ||
                     (!shares_entity(m, other) && m.speaker != other.speaker))) {
        if (!stating[i].contains(other.rid) ||
            !state_one_statement(PairJudge::readings(prepare(newer)),
                                 PairJudge::readings(prepare(older)),
                                 m.speaker == other.speaker)) {
          continue;
        }
      }
      const PreparedText& p_newer = prepare(newer);
      const PreparedText& p_older = prepare(older);
      const PairVerdict verdict = judge->judge(p_newer, p_older, similarity);
      if (!verdict.contradicts()) continue;
      // A denial is as close as the statement it denies: below the bound,
      // unless the readings found it, it is none.
      if (!close && !verdict.by_readings && verdict.relation == PairRelation::kOpposite) continue;
      const std::optional<std::string> subject =
          verdict.by_readings ? reading_subject(older, newer, verdict)
                              : shared_subject(older, newer, p_older, p_newer);
      if (!subject) {
        // Two speakers' "I" are two subjects, and two speakers' turns never
        // contradict each other: no conflict, not even a possible one.
        const bool two_speakers =
            newer.speaker != older.speaker &&
            ((newer.turn && older.turn) || (PairJudge::in_first_person(p_newer) &&
                                            PairJudge::in_first_person(p_older)));
        if (close && unfiled && !two_speakers) {
          unfiled->push_back({newer.rid, older.rid, newer.text, older.text, similarity, verdict});
        }
        continue;
      }
      findings.push_back({&newer, &older, verdict, similarity, *subject});
    }
    for (const Finding* f : choose_findings(m, findings)) {
      if (std::optional<Conflict> made = file_finding(db, *f, types)) {
        found.push_back(std::move(*made));
      }
    }
  }
  db.write([&](Connection& conn) { VexlorDB::put_meta(conn, kFrontierKey, std::to_string(frontier)); });
}

}  // namespace

std::vector<Conflict> scan_conflicts_limited(VexlorDB& db, uint64_t limit,
                                             std::vector<UnfiledContradiction>* unfiled) {
  Candidates candidates = read_candidates(db);
  std::vector<Conflict> found = scan_relation_conflicts(db);
  const auto record = [&](const NewConflict& c) {
    if (auto made = create_conflict_unless_exists(db, c)) found.push_back(std::move(*made));
  };

  pair_new_memories(db, limit, found, unfiled);

  std::set<std::pair<std::string, std::string>> seen;
  for (const ConsolidationRow& row : candidates.consolidations) {
    if (!seen.insert(pair_key(row.first, row.second)).second) continue;
    record({ConflictType::kConsolidation, row.first, row.second, std::nullopt, std::nullopt,
            str_cat("Concurrent consolidation: both '", row.first, "' and '", row.second,
                    "' consumed source '", row.source, "'")});
  }
  return found;
}

std::vector<Conflict> scan_conflicts(VexlorDB& db) {
  claims::catch_up_extraction(db);
  return scan_conflicts_limited(db, 50, nullptr);
}

}  // namespace vexlordb::conflicts
