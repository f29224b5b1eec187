#include "memories/summary_serving.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/statement_cache.h"
#include "base/unicode.h"
#include "claims/graph_links.h"
#include "claims/memory_mentions.h"
#include "engine/engine.h"
#include "engine/oplog_payload.h"
#include "engine/sealed_records.h"
#include "engine/subsystems.h"
#include "memories/correct.h"
#include "memories/forget.h"
#include "memories/history.h"
#include "memories/supersedes.h"

namespace vexlordb::memories {

namespace {

constexpr std::string_view kSummaryTarget = "vexlordb::engine::lifecycle";
constexpr std::string_view kSegmentSeparator = " | ";
// Set in meta once the summaries of a database written before the rule
// were settled by it: "1" under the first rule (a corrected summary left
// recall with its last source, whatever its text), "2" under the next (a
// corrected summary serves its text while it holds no forgotten source's
// words), "3" under this one, which also settles the rows an earlier build
// left depending on delivery order (a summary above a source whose
// correction arrived after a later one was not settled again; a
// correction's revision of a summary kept what the summary served at its
// arrival as the text before it).
constexpr std::string_view kSummariesSettled = "summaries_settled";
constexpr std::string_view kSummariesSettledUnder = "3";

enum class LeafState { kUnknown, kLive, kForgotten };

struct SummaryLeaf {
  std::string rid;
  LeafState state = LeafState::kUnknown;
  double updated_at = 0;
  std::string text;                // as stored, opened (the lead keeps its spaces)
  std::vector<std::string> texts;  // trimmed: the current one, then its earlier ones
  std::optional<Blob> embedding;   // as stored
  std::optional<int64_t> generation;
};

// A part of the summary's text, [begin, end), with the leaves that wrote it.
struct SummarySegment {
  size_t begin = 0;
  size_t end = 0;
  std::vector<size_t> leaves;
};

// The summary's text read as segments separated by " | ": a segment is a
// text one of the leaves has had (the first one may be untrimmed, as the
// lead is stored), followed by a separator or the end; where none fits, the
// text up to the next separator. Of the readings, the one leaving the
// fewest bytes to no leaf (a leaf's text may itself hold the separator),
// taking leaf texts before other text and longer before shorter.
std::vector<SummarySegment> summary_segments(std::string_view text,
                                             const std::vector<SummaryLeaf>& leaves) {
  const size_t n = text.size();
  const size_t gap = kSegmentSeparator.size();
  // A segment starts at 0 and after every separator, in increasing order.
  std::vector<size_t> starts{0};
  for (size_t q = text.find(kSegmentSeparator); q != std::string_view::npos;
       q = text.find(kSegmentSeparator, q + 1)) {
    starts.push_back(q + gap);
  }
  // Fewest bytes left to no leaf from each start to the end, and the end
  // the segment starting there takes; filled from the last start.
  std::vector<size_t> cost(n + 1, std::numeric_limits<size_t>::max());
  std::vector<size_t> chosen(n + 1, n);
  auto rest = [&](size_t e) { return e == n ? size_t{0} : cost[e + gap]; };
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const size_t p = *it;
    std::vector<size_t> ends;
    auto fits = [&](std::string_view t) {
      if (t.empty() || text.compare(p, t.size(), t) != 0) return;
      const size_t e = p + t.size();
      if (e == n || text.compare(e, gap, kSegmentSeparator) == 0) ends.push_back(e);
    };
    for (const SummaryLeaf& leaf : leaves) {
      if (p == 0) fits(leaf.text);
      for (const std::string& t : leaf.texts) fits(t);
    }
    std::sort(ends.begin(), ends.end(), std::greater<>());
    for (size_t e : ends) {
      if (rest(e) < cost[p]) {
        cost[p] = rest(e);
        chosen[p] = e;
      }
    }
    const size_t q = text.find(kSegmentSeparator, p);
    const size_t unread = q == std::string_view::npos ? n : q;
    if (unread - p + rest(unread) < cost[p]) {
      cost[p] = unread - p + rest(unread);
      chosen[p] = unread;
    }
  }
  std::vector<SummarySegment> segments;
  for (size_t p = 0;;) {
    SummarySegment& s = segments.emplace_back();
    s.begin = p;
    s.end = chosen[p];
    const std::string_view written = trim_unicode_space(text.substr(p, s.end - p));
    for (size_t i = 0; i < leaves.size(); ++i) {
      const std::vector<std::string>& t = leaves[i].texts;
      if (!written.empty() && std::find(t.begin(), t.end(), written) != t.end()) {
        s.leaves.push_back(i);
      }
    }
    if (s.end == n) break;
    p = s.end + gap;
  }
  return segments;
}

// Whether `text` holds a text (read_texts) of a forgotten leaf that no live
// leaf has had: serving it would serve words only forgotten memories wrote.
bool holds_forgotten_text(std::string_view text, const std::vector<SummaryLeaf>& leaves) {
  auto live_wrote = [&](const std::string& t) {
    return std::any_of(leaves.begin(), leaves.end(), [&](const SummaryLeaf& l) {
      return l.state == LeafState::kLive &&
             std::find(l.texts.begin(), l.texts.end(), t) != l.texts.end();
    });
  };
  for (const SummaryLeaf& leaf : leaves) {
    if (leaf.state != LeafState::kForgotten) continue;
    for (const std::string& t : leaf.texts) {
      if (!t.empty() && text.find(t) != std::string_view::npos && !live_wrote(t)) return true;
    }
  }
  return false;
}

// The component-wise mean in floats, as consolidation makes a summary's.
std::vector<float> mean_vector(const std::vector<std::vector<float>>& vectors) {
  std::vector<float> mean(vectors.front().size(), 0.0f);
  for (const std::vector<float>& v : vectors) {
    for (size_t k = 0; k < mean.size() && k < v.size(); ++k) mean[k] += v[k];
  }
  const auto count = static_cast<float>(vectors.size());
  for (float& x : mean) x /= count;
  return mean;
}

// The text values of the first column of the rows `st` yields; a value that
// is not text (a damaged row, which names nothing) is passed over.
std::vector<std::string> text_column(Statement& st) {
  std::vector<std::string> out;
  while (st.step()) {
    if (st.column_type(0) == SQLITE_TEXT) out.push_back(st.column_text(0));
  }
  return out;
}

// The summary's row as the settle reads it.
struct SummaryRow {
  std::string text;  // opened
  std::optional<Blob> embedding;
  std::string status;
  std::optional<std::string> reason;
  std::string namespace_;
  bool hot = true;
};

// An entry's payload parsed and opened; none when it is not JSON or does
// not open (damaged: such an entry decides nothing, logged).
std::optional<nlohmann::json> opened(const EncryptionProvider* enc, std::string_view rid,
                                     const std::string& text) {
  std::optional<nlohmann::json> p = opened_payload_of(enc, text);
  if (!p) {
    LOG_WARN(kSummaryTarget, "an entry of a summary does not open; it decides nothing",
             {{"rid", std::string(rid)}});
  }
  return p;
}

// The text member `key` of the first of the entries of `rid` that `sql`
// (binding rid) lists which holds it; an entry that does not open, or that
// names another memory under "rid", is passed over.
std::optional<std::string> logged_text(Connection& conn, const EncryptionProvider* enc,
                                       std::string_view rid, std::string_view sql,
                                       const char* key) {
  CachedStatement st = cached_statement(conn, sql);
  st->bind(1, rid);
  while (st->step()) {
    if (st->is_null(0)) continue;
    const std::optional<nlohmann::json> p = opened(enc, rid, st->column_text(0));
    if (!p) continue;
    if (const std::optional<std::string> named = member_text(*p, "rid"); named && *named != rid) {
      continue;
    }
    if (std::optional<std::string> text = member_text(*p, key)) return text;
  }
  return std::nullopt;
}

// The text of the first "consolidate" entry of the summary this log holds;
// none when there is none, it writes no text or does not open.
std::optional<std::string> entry_text(Connection& conn, const EncryptionProvider* enc,
                                      std::string_view rid) {
  std::optional<std::string> text = logged_text(
      conn, enc, rid,
      "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'consolidate' ORDER BY "
      "hlc, op_id LIMIT 1",
      "text");
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The text the latest correction this log holds that gives the memory a
// text gave it (by clock, as the row takes it); none when none did.
std::optional<std::string> corrected_text(Connection& conn, const EncryptionProvider* enc,
                                          std::string_view rid) {
  return logged_text(conn, enc, rid,
                     "SELECT payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' "
                     "ORDER BY hlc DESC, op_id DESC",
                     "new_text");
}

// The vector a summary is to take.
enum class SummaryVector { kKeep, kEntry, kMean };

class SummarySettler {
 public:
  SummarySettler(VexlorDB& db, Connection& conn, SummaryEffects& effects)
      : db_(db),
        conn_(conn),
        enc_(db.encryption()),
        effects_(effects),
        generation_(static_cast<int64_t>(db.search_state()->generation)) {}

  void settle(const std::string& rid) {
    std::optional<SummaryRow> row = read_row(rid);
    if (!row) return;
    const std::optional<std::string> entry = entry_text(conn_, enc_, rid);
    const std::string& whole = entry ? *entry : row->text;
    std::vector<SummaryLeaf> leaves = leaves_of(rid);
    if (leaves.empty()) return;
    const bool tombstoned = row->status == "tombstoned";
    const bool derived = !tombstoned || row->reason == kSourcesForgottenReason;
    auto in = [&](const std::vector<size_t>& of, LeafState state) {
      return std::any_of(of.begin(), of.end(), [&](size_t i) { return leaves[i].state == state; });
    };
    std::vector<size_t> all(leaves.size());
    std::iota(all.begin(), all.end(), size_t{0});

    // A text a user gave it stands, with the vector made for it; it leaves
    // recall only while it holds words only forgotten leaves wrote.
    if (const std::optional<std::string> corrected = corrected_text(conn_, enc_, rid)) {
      bool out = false;
      if (derived && in(all, LeafState::kForgotten)) {
        for (SummaryLeaf& leaf : leaves) read_texts(leaf);
        out = holds_forgotten_text(*corrected, leaves);
      }
      apply(rid, *row, leaves, {}, std::nullopt, SummaryVector::kKeep,
            derived ? std::optional(out) : std::nullopt);
      return;
    }

    // What the rule gives: the entry's text and vector unless a segment is
    // left out; out of recall when nothing is left.
    std::optional<std::string> text = whole;
    SummaryVector vector = SummaryVector::kEntry;
    std::vector<size_t> named;  // the live leaves the kept segments name
    bool out = false;
    if (derived && in(all, LeafState::kForgotten)) {
      for (SummaryLeaf& leaf : leaves) read_texts(leaf);
      const std::vector<SummarySegment> segments = summary_segments(whole, leaves);
      std::string kept;
      size_t kept_count = 0;
      for (const SummarySegment& seg : segments) {
        if (!seg.leaves.empty() && !in(seg.leaves, LeafState::kLive)) continue;
        if (kept_count++ > 0) kept += kSegmentSeparator;
        kept += std::string_view(whole).substr(seg.begin, seg.end - seg.begin);
        for (size_t i : seg.leaves) {
          if (leaves[i].state == LeafState::kLive) named.push_back(i);
        }
      }
      out = kept_count == 0 || (!in(all, LeafState::kLive) && !in(all, LeafState::kUnknown));
      if (!out && kept_count < segments.size()) {
        text = std::move(kept);
        vector = SummaryVector::kMean;
      }
    }
    apply(rid, *row, leaves, named, text, vector, derived ? std::optional(out) : std::nullopt);
  }

 private:
  // The summary's row; none when it is missing or damaged (logged): a
  // damaged summary is left as it is, its stored text never replaced.
  std::optional<SummaryRow> read_row(const std::string& rid) {
    CachedStatement st = cached_statement(
        conn_,
        "SELECT text, embedding, consolidation_status, tombstone_reason, namespace, "
        "storage_tier = 'hot' FROM memories WHERE rid = ?1");
    st->bind(1, rid);
    if (!st->step()) return std::nullopt;
    return unless_damaged(rid, [&] {
      SummaryRow row;
      row.text = open_record_text(enc_, rid, "text", st->checked_text(0));
      if (!st->is_null(1)) row.embedding = st->checked_blob(1);
      row.status = st->checked_opt_text(2).value_or("active");
      row.reason = st->checked_opt_text(3);
      row.namespace_ = st->checked_text(4);
      row.hot = st->column_int64(5) != 0;
      return row;
    });
  }

  std::vector<std::string> sources_of(const std::string& rid) {
    CachedStatement st = cached_statement(
        conn_,
        "SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1 ORDER BY "
        "rowid");
    st->bind(1, rid);
    return text_column(*st);
  }

  // The leaves of summary `rid` in the order of its sources, each once.
  std::vector<SummaryLeaf> leaves_of(const std::string& rid) {
    std::vector<SummaryLeaf> leaves;
    std::unordered_set<std::string> seen{rid};
    std::vector<std::string> pending;
    for (std::string& s : sources_of(rid)) pending.push_back(std::move(s));
    std::reverse(pending.begin(), pending.end());  // a stack, the first on top
    CachedStatement st = cached_statement(
        conn_,
        "SELECT consolidation_status IS 'tombstoned', updated_at, text, embedding, "
        "embedding_generation FROM memories WHERE rid = ?1");
    while (!pending.empty()) {
      std::string source = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(source).second) continue;
      if (std::vector<std::string> nested = sources_of(source); !nested.empty()) {
        pending.insert(pending.end(), nested.rbegin(), nested.rend());
        continue;
      }
      SummaryLeaf& leaf = leaves.emplace_back();
      leaf.rid = std::move(source);
      st->reset();
      st->bind(1, leaf.rid);
      if (!st->step()) continue;  // not arrived here
      leaf.state = st->column_int64(0) != 0 ? LeafState::kForgotten : LeafState::kLive;
      // A damaged leaf keeps its state; what it wrote stays in the summary.
      unless_damaged(leaf.rid, [&] {
        leaf.updated_at = st->is_null(1) ? 0.0 : st->checked_double(1);
        leaf.text = st->checked_text(2);  // opened by read_texts
        if (!st->is_null(3)) leaf.embedding = st->checked_blob(3);
        if (!st->is_null(4)) leaf.generation = st->checked_int64(4);
        return true;
      });
    }
    return leaves;
  }

  // Opens the leaf's text and gathers the texts it had before its
  // corrections. A text that does not open is left out (logged): the
  // segment it wrote then names no leaf and is kept.
  void read_texts(SummaryLeaf& leaf) {
    if (leaf.state == LeafState::kUnknown || leaf.text.empty()) return;
    const std::optional<std::string> text = unless_damaged(
        leaf.rid, [&] { return open_record_text(enc_, leaf.rid, "text", leaf.text); });
    leaf.text = text.value_or("");
    if (text) leaf.texts.emplace_back(trim_unicode_space(*text));
    CachedStatement st = cached_statement(
        conn_, "SELECT prior_text FROM record_revisions WHERE rid = ?1 ORDER BY revision_num");
    st->bind(1, leaf.rid);
    while (st->step()) {
      const std::optional<std::string> prior = unless_damaged(
          leaf.rid, [&] { return open_record_text(enc_, leaf.rid, "text", st->checked_text(0)); });
      if (prior) leaf.texts.emplace_back(trim_unicode_space(*prior));
    }
  }

  // The stored vector of a leaf when it is of this database's space.
  std::optional<std::vector<float>> leaf_vector(const SummaryLeaf& leaf) {
    if (!leaf.embedding || (leaf.generation && *leaf.generation != generation_)) {
      return std::nullopt;
    }
    std::optional<std::vector<float>> v = unless_damaged(
        leaf.rid, [&] { return open_record_embedding(enc_, leaf.rid, *leaf.embedding); });
    if (!v || v->size() != db_.embedding_dim()) return std::nullopt;
    return v;
  }

  // The vector the summary held with its entry's text, kept in the entry's
  // log row when a settle (or a correction) first replaced it; none when
  // none was kept in this space.
  std::optional<std::vector<float>> entry_vector(const std::string& rid) {
    CachedStatement st = cached_statement(
        conn_,
        "SELECT embedding FROM oplog WHERE target_rid = ?1 AND op_type = 'consolidate' AND "
        "embedding IS NOT NULL AND applied_generation = ?2 ORDER BY hlc, op_id LIMIT 1");
    st->bind_all(rid, generation_);
    if (!st->step()) return std::nullopt;
    std::optional<std::vector<float>> v =
        unless_damaged(rid, [&] { return open_record_embedding(enc_, rid, st->column_blob(0)); });
    if (!v || v->size() != db_.embedding_dim()) return std::nullopt;
    return v;
  }

  // Before the summary's vector is first replaced: the entries that name it
  // keep it (keep_recorded_vector), and so does its consolidation's entry
  // when it was made here from the text, so that the summary can take it
  // back with its entry's text.
  void keep_entry_vector(const std::string& rid, const SummaryRow& row) {
    if (!row.embedding) return;
    keep_recorded_vector(conn_, enc_, rid);
    run_cached(conn_,
               "UPDATE oplog SET embedding = ?1, applied_generation = (SELECT "
               "embedding_generation FROM memories WHERE rid = ?2) WHERE target_rid = ?2 AND "
               "op_type = 'consolidate' AND applied = 1 AND embedding IS NULL",
               std::span<const uint8_t>(*row.embedding), rid);
  }

  // Writes what the rule gives where the row differs. `out`: none leaves
  // the status as it is (a summary forgotten for another reason).
  void apply(const std::string& rid, const SummaryRow& row,
             const std::vector<SummaryLeaf>& leaves, const std::vector<size_t>& named,
             const std::optional<std::string>& text, SummaryVector choice,
             std::optional<bool> out) {
    double latest = 0;  // when its latest leaf was forgotten
    for (const SummaryLeaf& l : leaves) {
      if (l.state == LeafState::kForgotten) latest = std::max(latest, l.updated_at);
    }
    const bool leaves_recall = out.value_or(false) && row.status != "tombstoned";
    const bool returns = out && !*out && row.status == "tombstoned";
    const bool served = row.status == "tombstoned" ? returns : !leaves_recall;

    if (text && *text != row.text) {
      run_cached(conn_,
                 "UPDATE memories SET text = ?1, embedding_new = NULL, embedding_new_model = NULL, "
                 "updated_at = MAX(COALESCE(updated_at, 0), ?2) WHERE rid = ?3",
                 encrypt_text(enc_, *text), latest, rid);
      for (std::string& name : claims::drop_stale_memory_entity_links_in_tx(conn_, rid, *text)) {
        effects_.unlinked.emplace_back(rid, std::move(name));
      }
      // A text that grew back mentions again what it mentioned before.
      const bool grew = text->size() > row.text.size();
      if (grew && served) {
        const std::string one[] = {rid};
        for (claims::MemoryEntityLink& l :
             claims::link_memories_to_entities_in_tx(db_, conn_, one)) {
          effects_.linked.push_back(std::move(l));
        }
      }
    }

    std::optional<std::vector<float>> now;
    if (row.embedding) {
      now = unless_damaged(rid, [&] { return open_record_embedding(enc_, rid, *row.embedding); });
    }
    // A summary without a vector gets none from its sources: it waits for
    // the embedder, as the memory it was received as does.
    std::optional<std::vector<float>> next;
    if (choice == SummaryVector::kEntry) {
      next = entry_vector(rid);
    } else if (choice == SummaryVector::kMean && now) {
      std::vector<std::vector<float>> parts;
      std::unordered_set<size_t> taken;
      for (size_t i : named) {
        if (!taken.insert(i).second) continue;
        if (std::optional<std::vector<float>> v = leaf_vector(leaves[i])) {
          parts.push_back(std::move(*v));
        }
      }
      if (!parts.empty()) next = mean_vector(parts);
    }
    if (next && now && *next == *now) next.reset();
    if (next) {
      keep_entry_vector(rid, row);
      const Blob stored = row.hot ? serialize_f32(*next) : compress_embedding(*next);
      run_cached(conn_,
                 "UPDATE memories SET embedding = ?1, embedding_generation = ?2, embedding_new = "
                 "NULL, embedding_new_model = NULL WHERE rid = ?3",
                 encrypt_embedding(enc_, stored), generation_, rid);
    }

    if (leaves_recall) {
      run_cached(conn_,
                 "UPDATE memories SET consolidation_status = 'tombstoned', tombstone_reason = ?1, "
                 "updated_at = MAX(COALESCE(updated_at, 0), ?2) WHERE rid = ?3",
                 kSourcesForgottenReason, latest, rid);
      break_record_links(conn_, rid);
      refold_chains_around(conn_, rid);
      effects_.removals.push_back({rid, row.namespace_});
      return;
    }
    if (returns) {
      run_cached(conn_,
                 "UPDATE memories SET consolidation_status = CASE WHEN consolidated_into IS NULL "
                 "THEN 'active' ELSE 'consolidated' END, tombstone_reason = NULL WHERE rid = ?1",
                 rid);
      restore_record_links(conn_, rid);
      refold_chains_around(conn_, rid);
      SummaryEffects::Return& back = effects_.returns.emplace_back();
      back.rid = rid;
      back.row = load_scoring_row(conn_, enc_, rid);
      CachedStatement st = cached_statement(
          conn_, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1");
      st->bind(1, rid);
      back.entities = text_column(*st);
      if (!next) next = std::move(now);
    }
    if (served && row.hot && next && next->size() == db_.embedding_dim()) {
      effects_.vectors.push_back({rid, row.namespace_, std::move(*next)});
    }
  }

  VexlorDB& db_;
  Connection& conn_;
  const EncryptionProvider* enc_;
  SummaryEffects& effects_;
  const int64_t generation_;
};

// The summaries the one-time settle takes: those above a forgotten memory
// and those out of recall for their sources (a source may be back). Every
// other summary serves what it was written with, or its user's text, under
// every rule so far; a settle writes only where a row differs.
std::vector<std::string> summaries_to_settle(Connection& conn) {
  Statement st = conn.prepare(
      "SELECT cm.source_rid FROM consolidation_members cm JOIN memories m ON m.rid = "
      "cm.source_rid WHERE m.consolidation_status = 'tombstoned' UNION SELECT rid FROM "
      "memories WHERE consolidation_status = 'tombstoned' AND tombstone_reason = ?1");
  st.bind(1, kSourcesForgottenReason);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& rid : text_column(st)) {
    for (std::string& summary : summaries_from(conn, rid)) {
      if (seen.insert(summary).second) out.push_back(std::move(summary));
    }
  }
  return out;
}

// The revisions of summary `rid` before the first correction that gave it a
// text take, as the text before them, the one it was written with
// (summary_written_text), where an earlier build kept what it served when
// the correction was applied. Stops at a revision whose correction this log
// does not hold (what that correction set is not known here); a prior text
// that does not open is left as it is (logged). Returns how many changed.
int64_t settle_written_history(Connection& conn, const EncryptionProvider* enc,
                               const std::string& rid) {
  const std::optional<std::string> written = entry_text(conn, enc, rid);
  if (!written) return 0;
  // Whether each correction of the summary this log holds gave it a text,
  // by the id of the revision it leaves.
  std::unordered_map<std::string, bool> gave_text;
  {
    Statement st = conn.prepare(
        "SELECT op_id, payload FROM oplog WHERE target_rid = ?1 AND op_type = 'correct'");
    st.bind(1, rid);
    while (st.step()) {
      if (st.is_null(1)) continue;
      const std::optional<nlohmann::json> p = opened(enc, rid, st.column_text(1));
      if (!p || member_text(*p, "rid").value_or(rid) != rid) continue;
      gave_text[revision_id_of(st.checked_text(0))] = member_text(*p, "new_text").has_value();
    }
  }
  std::vector<std::pair<std::string, std::string>> revisions;  // (id, stored prior text)
  {
    Statement st = conn.prepare(
        "SELECT revision_id, prior_text FROM record_revisions WHERE rid = ?1 ORDER BY "
        "revision_num");
    st.bind(1, rid);
    while (st.step()) {
      // A damaged revision (logged) ends the walk: the texts after it are
      // left as they are.
      std::optional<std::pair<std::string, std::string>> r = unless_damaged(
          rid, [&] { return std::pair(st.checked_text(0), st.checked_text(1)); });
      if (!r) break;
      revisions.push_back(std::move(*r));
    }
  }
  int64_t changed = 0;
  for (const auto& [id, stored] : revisions) {
    const auto gave = gave_text.find(id);
    if (gave == gave_text.end()) break;
    const std::optional<std::string> prior =
        unless_damaged(rid, [&] { return open_record_text(enc, rid, "text", stored); });
    if (prior && *prior != *written) {
      run_cached(conn, "UPDATE record_revisions SET prior_text = ?1 WHERE revision_id = ?2",
                 encrypt_text(enc, *written), id);
      ++changed;
    }
    if (gave->second) break;
  }
  return changed;
}

// Runs once per database and rule, at the first open under it: the
// summaries whose rows may differ from what the rule gives take it, and
// the revisions of every summary the text it was written with
// (settle_written_history). A failure is logged and leaves the work to the
// next open.
void settle_summaries_once(VexlorDB& db) {
  {
    ConnectionGuard conn = db.writer();
    if (VexlorDB::get_meta(*conn, kSummariesSettled) == kSummariesSettledUnder) return;
  }
  try {
    SummaryEffects effects;
    size_t settled = 0;
    int64_t revisions = 0;
    {
      WriteScope scope = db.begin_write();
      Connection& conn = scope.conn();
      SummarySettler settler(db, conn, effects);
      for (const std::string& summary : summaries_to_settle(conn)) {
        settler.settle(summary);
        ++settled;
      }
      {
        Statement st = conn.prepare(
            "SELECT DISTINCT rid FROM record_revisions WHERE rid IN (SELECT consolidation_rid "
            "FROM consolidation_members)");
        for (const std::string& summary : text_column(st)) {
          revisions += settle_written_history(conn, db.encryption(), summary);
        }
      }
      VexlorDB::put_meta(conn, kSummariesSettled, kSummariesSettledUnder);
      scope.commit();
      publish_summary_effects(db, effects);
    }
    if (settled > 0 || revisions > 0) {
      LOG_INFO(kSummaryTarget, "summaries of forgotten memories settled",
               {{"summaries", std::to_string(settled)},
                {"revisions", std::to_string(revisions)}});
    }
  } catch (const VexlorDbError& e) {
    LOG_WARN(kSummaryTarget, "summaries of forgotten memories were not settled",
             {{"error", e.message()}});
  }
}

// Another engine's forget of a memory (or consolidation of it) may have
// changed the summaries above it.
void refresh_summaries_above(VexlorDB&, Connection& conn, const FollowedEntry& entry,
                       FollowBatch& batch) {
  if (!entry.target_rid) return;
  for (const std::string& rid : summaries_from(conn, *entry.target_rid)) {
    batch.refresh_memory(rid);
  }
}

const subsystems::RegisterAttachStep kSettleSummariesOnce(
    {.order = 35, .name = "summaries of forgotten memories settled",
     .attach = &settle_summaries_once});
const subsystems::RegisterFollowStep kFollowForget({"forget", &refresh_summaries_above});
const subsystems::RegisterFollowStep kFollowConsolidate({"consolidate", &refresh_summaries_above});

}  // namespace

std::vector<std::string> summaries_from(Connection& conn, std::string_view rid, bool above_only) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen{std::string(rid)};
  if (!above_only) {
    CachedStatement own = cached_statement(
        conn, "SELECT 1 FROM consolidation_members WHERE consolidation_rid = ?1 LIMIT 1");
    own->bind(1, rid);
    if (own->step()) out.emplace_back(rid);
  }
  CachedStatement above = cached_statement(
      conn, "SELECT consolidation_rid FROM consolidation_members WHERE source_rid = ?1");
  std::vector<std::string> pending{std::string(rid)};
  while (!pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    above->reset();
    above->bind(1, next);
    for (std::string& summary : text_column(*above)) {
      if (!seen.insert(summary).second) continue;
      pending.push_back(summary);
      out.push_back(std::move(summary));
    }
  }
  return out;
}

std::optional<std::string> summary_written_text(VexlorDB& db, Connection& conn,
                                                std::string_view rid) {
  const EncryptionProvider* enc = db.encryption();
  std::optional<std::string> text = entry_text(conn, enc, rid);
  if (!text || corrected_text(conn, enc, rid)) return std::nullopt;
  return text;
}

void settle_summaries_from(VexlorDB& db, Connection& conn, std::string_view rid,
                           SummaryEffects& effects, bool above_only) {
  {
    // The common case, a memory no consolidation names: one read.
    CachedStatement probe = cached_statement(
        conn,
        "SELECT EXISTS (SELECT 1 FROM consolidation_members WHERE source_rid = ?1) OR EXISTS "
        "(SELECT 1 FROM consolidation_members WHERE consolidation_rid = ?1)");
    probe->bind(1, rid);
    if (!probe->step() || probe->column_int64(0) == 0) return;
  }
  SummarySettler settler(db, conn, effects);
  for (const std::string& summary : summaries_from(conn, rid, above_only)) {
    settler.settle(summary);
  }
}

void publish_summary_effects(VexlorDB& db,
                             SummaryEffects& effects,
                             const std::function<void(SummaryEffects::Vector&&)>& index_vector) {
  if (effects.empty()) return;
  try {
    for (const SummaryEffects::Removal& r : effects.removals) {
      const uint64_t seq = db.next_delta_seq();
      db.search_state()->delta->tombstone(r.rid, seq);
      db.bump_visible_seq(r.namespace_, seq);
      db.cache_remove(r.rid);
    }
    db.with_graph_write([&](GraphIndex& graph) {
      for (const SummaryEffects::Removal& r : effects.removals) graph.unlink_memory(r.rid);
      for (const auto& [rid, name] : effects.unlinked) graph.unlink_memory_entity(rid, name);
      for (const SummaryEffects::Return& r : effects.returns) {
        for (const std::string& name : r.entities) graph.link_memory(r.rid, name);
      }
      for (const auto& [rid, name] : effects.linked) graph.link_memory(rid, name);
    });
    for (SummaryEffects::Return& r : effects.returns) {
      if (r.row) db.cache_insert(r.rid, std::move(*r.row));
    }
    for (SummaryEffects::Vector& v : effects.vectors) {
      if (index_vector) {
        index_vector(std::move(v));
        continue;
      }
      const uint64_t seq = db.next_delta_seq();
      const std::shared_ptr<const SearchState> state = db.search_state();
      try {
        state->delta->append_inner(v.rid, v.values, seq, /*published=*/true);
      } catch (const VexlorDbError& e) {
        // The older vector must not stay: the summary is found by its text
        // until the index is rebuilt from the rows.
        LOG_WARN(kSummaryTarget, "a summary's new vector was not indexed; its older one is hidden",
                 {{"rid", v.rid}, {"error", e.message()}});
        state->delta->tombstone(v.rid, seq);
      }
      db.bump_visible_seq(v.namespace_, seq);
    }
  } catch (const std::exception& e) {
    LOG_WARN(kSummaryTarget, "in-memory steps of a summary's settle failed", {{"error", e.what()}});
  }
  effects = SummaryEffects{};
}

}  // namespace vexlordb::memories
