#include "engine/scoring_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/byte_io.h"
#include "base/parallelism.h"
#include "base/strings.h"
#include "engine/rowid_ranges.h"
#include "engine/sealed_records.h"
#include "knowledge/graph_index.h"

namespace vexlordb {

namespace {

// How many times its loaded size the cache's maps and places have room for.
constexpr size_t kRoomToGrow = 2;

// The columns read_scoring_row reads, in ScoringRow field order.
constexpr std::string_view kScoringColumns =
    "created_at, importance, half_life, last_access, valence, consolidation_status, type, "
    "namespace, access_count, certainty, domain, source, emotional_state";

// The scoring columns of the current row of `st` (memory `rid`), starting
// at column `first`, in ScoringRow field order. A damaged row (a value of
// the wrong storage class, a text that is not UTF-8, a sealed source or
// emotional state that does not open) is logged and read as an empty row
// marked damaged: recall leaves it out, and it is in no order of the
// active rows.
ScoringRow read_scoring_row(const Statement& st, int first, const EncryptionProvider* provider,
                            std::string_view rid) {
  std::optional<ScoringRow> read = intact_record(rid, [&] {
    ScoringRow row;
    row.created_at = st.checked_double(first);
    row.importance = st.checked_double(first + 1);
    row.half_life = st.checked_double(first + 2);
    row.last_access = st.checked_double(first + 3);
    row.valence = st.checked_double(first + 4);
    row.consolidation_status = st.checked_text(first + 5);
    row.memory_type = st.checked_text(first + 6);
    row.namespace_ = st.checked_text(first + 7);
    row.access_count = st.checked_int64(first + 8);
    row.certainty = st.checked_double(first + 9);
    row.domain = st.checked_text(first + 10);
    row.source = open_record_field(provider, rid, "source", st.checked_text(first + 11));
    row.emotional_state = open_record_field(provider, rid, "emotional_state",
                                            st.checked_opt_text(first + 12));
    return row;
  });
  if (read) return std::move(*read);
  ScoringRow damaged;
  damaged.damaged = true;
  return damaged;
}

// The non-tombstoned rows of `range` on `conn`, added to `out`.
void read_scoring_range(Connection& conn, RowidRange range, const EncryptionProvider* provider,
                        ScoringMap& out) {
  static const std::string kSelect =
      str_cat("SELECT rid, ", kScoringColumns,
              " FROM memories NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2 AND "
              "consolidation_status != 'tombstoned'");
  // Sized for every rowid of the range (up to a bound, for sparse rowids):
  // growing it rehashed every row several times.
  constexpr uint64_t kMostReserved = uint64_t{1} << 20;
  out.reserve(static_cast<size_t>(std::min(
      static_cast<uint64_t>(range.last) - static_cast<uint64_t>(range.first) + 1, kMostReserved)));
  Statement st = conn.prepare(kSelect);
  st.bind(1, range.first);
  st.bind(2, range.last);
  while (st.step()) {
    // A rid that is not text names no memory a read can ask for: the row
    // is damaged and left out.
    std::optional<std::string> rid = intact_rid(st, 0);
    if (!rid) continue;
    ScoringRow row = read_scoring_row(st, 1, provider, *rid);
    out.insert_or_assign(std::move(*rid), std::move(row));
  }
}

}  // namespace

// A large table is read in rowid ranges on several connections at once,
// each range into a map of its own; the maps' nodes are then moved into one
// map, which costs no copy of a row.
ScoringMap load_scoring_cache(Connection& conn, const EncryptionProvider* provider) {
  // The open reads the vector index's rows at the same time: half the
  // processors each (more only fought over them).
  const std::vector<RowidRange> ranges =
      rowid_ranges(conn, "memories", std::max<size_t>(1, available_parallelism() / 2));
  std::vector<ScoringMap> parts(ranges.size());
  read_in_ranges(conn, ranges.size(), [&](Connection& reader, size_t i) {
    read_scoring_range(reader, ranges[i], provider, parts[i]);
  });
  if (parts.empty()) return {};
  size_t total = 0;
  for (const ScoringMap& part : parts) total += part.size();
  ScoringMap rows = std::move(parts[0]);
  rows.reserve(kRoomToGrow * total);  // the cache's room (replace_all), before the merge
  for (size_t i = 1; i < parts.size(); ++i) {
    rows.merge(parts[i]);
    ScoringMap().swap(parts[i]);
  }
  return rows;
}

std::optional<ScoringRow> load_scoring_row(Connection& conn, const EncryptionProvider* provider,
                                           std::string_view rid) {
  static const std::string kSelect =
      str_cat("SELECT ", kScoringColumns, " FROM memories WHERE rid = ?1");
  Statement st = conn.prepare(kSelect);
  st.bind(1, rid);
  if (!st.step()) return std::nullopt;
  return read_scoring_row(st, 0, provider, rid);
}

// A row: its rid, u8 flags (1 damaged, 2 has an emotional state), the
// five reals, the three texts, access_count, certainty, domain, source and
// the emotional state when there is one.
void save_scoring_rows(const ScoringMap& rows, std::string& out) {
  ByteWriter w(out);
  w.u64(rows.size());
  for (const auto& [rid, row] : rows) {
    w.str(rid);
    w.u8((row.damaged ? 1 : 0) | (row.emotional_state ? 2 : 0));
    w.f64(row.created_at);
    w.f64(row.importance);
    w.f64(row.half_life);
    w.f64(row.last_access);
    w.f64(row.valence);
    w.str(row.consolidation_status);
    w.str(row.memory_type);
    w.str(row.namespace_);
    w.u64(static_cast<uint64_t>(row.access_count));
    w.f64(row.certainty);
    w.str(row.domain);
    w.str(row.source);
    if (row.emotional_state) w.str(*row.emotional_state);
  }
}

std::vector<std::string> scoring_differences(const ScoringMap& a, const ScoringMap& b,
                                             size_t limit) {
  std::vector<std::string> rids;
  for (const auto& entry : a) rids.push_back(entry.first);
  for (const auto& entry : b) {
    if (!a.contains(entry.first)) rids.push_back(entry.first);
  }
  std::sort(rids.begin(), rids.end());
  std::vector<std::string> out;
  for (const std::string& rid : rids) {
    if (out.size() >= limit) break;
    const auto x = a.find(rid);
    const auto y = b.find(rid);
    if (x == a.end() || y == b.end()) {
      out.push_back(str_cat(rid, x == a.end() ? ": only in the second" : ": only in the first"));
      continue;
    }
    const ScoringRow& p = x->second;
    const ScoringRow& q = y->second;
    std::string fields;
    const auto field = [&](std::string_view name, bool same) {
      if (!same) fields += str_cat(fields.empty() ? "" : ", ", name);
    };
    // Reals compared bit for bit: a NaN read twice reads alike.
    const auto same_real = [](double u, double v) {
      return std::bit_cast<uint64_t>(u) == std::bit_cast<uint64_t>(v);
    };
    field("damaged", p.damaged == q.damaged);
    field("created_at", same_real(p.created_at, q.created_at));
    field("importance", same_real(p.importance, q.importance));
    field("half_life", same_real(p.half_life, q.half_life));
    field("last_access", same_real(p.last_access, q.last_access));
    field("valence", same_real(p.valence, q.valence));
    field("consolidation_status", p.consolidation_status == q.consolidation_status);
    field("type", p.memory_type == q.memory_type);
    field("namespace", p.namespace_ == q.namespace_);
    field("access_count", p.access_count == q.access_count);
    field("certainty", same_real(p.certainty, q.certainty));
    field("domain", p.domain == q.domain);
    field("source", p.source == q.source);
    field("emotional_state", p.emotional_state == q.emotional_state);
    if (!fields.empty()) out.push_back(str_cat(rid, ": ", fields));
  }
  return out;
}

namespace {

// One row save_scoring_rows wrote, read from `r`.
std::pair<std::string, ScoringRow> read_saved_row(ByteReader& r) {
  std::pair<std::string, ScoringRow> out{r.str(), ScoringRow{}};
  ScoringRow& row = out.second;
  const uint8_t flags = r.u8();
  row.damaged = (flags & 1) != 0;
  row.created_at = r.f64();
  row.importance = r.f64();
  row.half_life = r.f64();
  row.last_access = r.f64();
  row.valence = r.f64();
  row.consolidation_status = r.view();
  row.memory_type = r.view();
  row.namespace_ = r.view();
  row.access_count = static_cast<int64_t>(r.u64());
  row.certainty = r.f64();
  row.domain = r.view();
  row.source = r.view();
  if ((flags & 2) != 0) row.emotional_state = r.str();
  return out;
}

// Moves over one saved row without reading it into a row.
void skip_saved_row(ByteReader& r) {
  r.view();
  const uint8_t flags = r.u8();
  r.take(5 * 8);
  for (int i = 0; i < 3; ++i) r.view();
  r.take(2 * 8);
  for (int i = 0; i < 2; ++i) r.view();
  if ((flags & 2) != 0) r.view();
}

}  // namespace

// A large cache is read in pieces on several threads, each into a map of
// its own whose nodes are then moved into one map (no row is copied): the
// pieces' bounds are found first by a skim over the rows' lengths.
ScoringMap load_scoring_rows(ByteReader& r) {
  const uint64_t n = r.u64();
  // Each row takes more than 64 bytes: a count the bytes cannot hold is
  // refused before anything is reserved for it or cut into pieces. The room the cache keeps
  // (replace_all) is reserved now, before a row is in: reserving it after
  // would move every row to new buckets.
  if (n > r.left() / 64) throw BytesRejected("the file ends early");
  const auto room = static_cast<size_t>(n);
  constexpr uint64_t kRowsPerPiece = 16384;
  const size_t pieces = static_cast<size_t>(
      std::clamp<uint64_t>(n / kRowsPerPiece, 1, std::max<size_t>(available_parallelism() / 2, 1)));
  // Piece i holds the rows [first[i], first[i + 1]) from bytes[i] on.
  std::vector<uint64_t> first(pieces + 1);
  std::vector<std::span<const uint8_t>> bytes(pieces);
  for (size_t i = 0; i <= pieces; ++i) first[i] = n * i / pieces;
  {
    const std::span<const uint8_t> all = r.take(r.left());
    ByteReader skim(all);
    size_t start = 0;
    for (size_t i = 0; i < pieces; ++i) {
      const size_t begin = all.size() - skim.left();
      for (uint64_t k = first[i]; k < first[i + 1]; ++k) skip_saved_row(skim);
      const size_t end = all.size() - skim.left();
      bytes[i] = all.subspan(begin, end - begin);
      start = end;
    }
    // What follows the rows is the caller's to read.
    r = ByteReader(all.subspan(start));
  }
  std::vector<ScoringMap> parts(pieces);
  std::atomic<bool> stop{false};
  run_workers(pieces, stop, [&](size_t i) {
    ScoringMap& part = parts[i];
    part.reserve(i == 0 ? kRoomToGrow * room : static_cast<size_t>(first[i + 1] - first[i]));
    ByteReader in(bytes[i]);
    for (uint64_t k = first[i]; k < first[i + 1]; ++k) {
      if (!part.insert(read_saved_row(in)).second) {
        throw BytesRejected("the scoring rows hold one rid twice");
      }
    }
  });
  ScoringMap rows = std::move(parts[0]);
  for (size_t i = 1; i < pieces; ++i) {
    rows.merge(parts[i]);
    if (!parts[i].empty()) throw BytesRejected("the scoring rows hold one rid twice");
    ScoringMap().swap(parts[i]);
  }
  return rows;
}

namespace {

// The row's key in the importance order; none when it is not in it.
std::optional<double> importance_key(double importance, bool active) {
  if (!active || std::isnan(importance)) return std::nullopt;
  return importance;
}

// The charge order a row belongs to (0 negative, 1 positive), if any, and
// its key there.
std::optional<std::pair<int, double>> charge_key(double importance, double valence,
                                                  bool active) {
  if (!active) return std::nullopt;
  if (!(std::abs(valence) >= ScoringCache::kChargedValence)) return std::nullopt;
  const double key = std::abs(valence) * importance;
  if (std::isnan(key)) return std::nullopt;
  return std::make_pair(valence > 0 ? 1 : 0, key);
}

bool is_active(const ScoringRow& row) { return row.consolidation_status == "active"; }

bool indexed(const ScoringRow& row) {
  return importance_key(row.importance, is_active(row)).has_value();
}

std::optional<std::pair<int, double>> charge_of(const ScoringRow& row) {
  return charge_key(row.importance, row.valence, is_active(row));
}

}  // namespace

ScoringCache::ScoringCache(ScoringMap rows) : rows_(std::move(rows)) {
  row_count_.store(rows_.size(), std::memory_order_relaxed);
  for (const auto& entry : rows_) index_locked(entry);
  place_all_locked();
}

void ScoringCache::place_locked(const ScoringMap::value_type& entry) {
  uint32_t place;
  if (!free_places_.empty()) {
    place = free_places_.back();
    free_places_.pop_back();
  } else {
    place = static_cast<uint32_t>(places_.size());
    places_.emplace_back();
  }
  places_[place].entry = &entry;
  const_cast<ScoringMap::value_type&>(entry).second.cache_place = place;
}

void ScoringCache::unplace_locked(const ScoringMap::value_type& entry) {
  const uint32_t place = entry.second.cache_place;
  if (place >= places_.size() || places_[place].entry != &entry) return;
  Place& p = places_[place];
  p.entry = nullptr;
  ++p.generation;
  free_places_.push_back(place);
}

// Every former row loses its place (handles to it stop reaching a row),
// and there are places for every row of rows_.
void ScoringCache::unplace_all_locked() {
  for (Place& p : places_) {
    if (p.entry != nullptr) ++p.generation;
    p.entry = nullptr;
  }
  // Room to double, as for rows_ (see replace_all).
  places_.reserve(kRoomToGrow * rows_.size());
  if (places_.size() < rows_.size()) places_.resize(rows_.size());
}

// The places from `used` on are free.
void ScoringCache::free_places_below_locked(uint32_t used) {
  free_places_.clear();
  for (uint32_t i = static_cast<uint32_t>(places_.size()); i > used; --i) {
    free_places_.push_back(i - 1);
  }
}

// The rows of rows_ take the places from the first on.
void ScoringCache::place_all_locked() {
  unplace_all_locked();
  uint32_t place = 0;
  for (auto& entry : rows_) {
    places_[place].entry = &entry;
    entry.second.cache_place = place;
    ++place;
  }
  free_places_below_locked(place);
}

void ScoringCache::insert(std::string rid, ScoringRow row) {
  std::unique_lock lock = write_lock();
  insert_locked(std::move(rid), std::move(row));
  report_rows_locked();
}

void ScoringCache::set_row_listener(RowListener listener) {
  std::unique_lock lock = write_lock();
  row_listener_ = std::move(listener);
}

void ScoringCache::note_row_locked(const ScoringMap::value_type& entry) {
  if (row_listener_) noted_.push_back(entry.first);
}

void ScoringCache::report_rows_locked() {
  if (noted_.empty()) return;
  // A row noted twice, or removed since, is handed over once or not at all.
  std::sort(noted_.begin(), noted_.end());
  noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
  std::vector<ScoringMap::value_type*> rows;
  rows.reserve(noted_.size());
  for (const std::string& rid : noted_) {
    if (auto it = rows_.find(rid); it != rows_.end()) rows.push_back(&*it);
  }
  noted_.clear();
  if (!rows.empty()) row_listener_(rows);
}

void ScoringCache::remove(const std::string& rid) {
  std::unique_lock lock = write_lock();
  remove_locked(rid);
}

namespace {

// `mu` taken as a Lock (shared or unique); a caller that has to block for
// it is counted in `handoff` while it does.
template <class Lock>
Lock take_counted(RankedSharedMutex& mu, LockHandoff& handoff) {
  Lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    handoff.waiting();
    lock.lock();
    handoff.got();
  }
  return lock;
}

}  // namespace

std::shared_lock<RankedSharedMutex> ScoringCache::read_lock() const {
  return take_counted<std::shared_lock<RankedSharedMutex>>(mu_, handoff_);
}

std::unique_lock<RankedSharedMutex> ScoringCache::write_lock() {
  return take_counted<std::unique_lock<RankedSharedMutex>>(mu_, handoff_);
}

void ScoringCache::let_waiters_in() const {
  handoff_.let_one_in(std::chrono::microseconds(200), std::chrono::microseconds(5));
}

size_t ScoringCache::size() const { return row_count_.load(std::memory_order_relaxed); }

double ScoringCache::importance_sum() const {
  std::shared_lock lock = read_lock();
  return importance_sum_;
}

ScoringCache::OrderFields ScoringCache::order_fields(const ScoringRow& row) {
  return {std::bit_cast<uint64_t>(row.importance), std::bit_cast<uint64_t>(row.valence),
          is_active(row)};
}

void ScoringCache::reindex_locked(const ScoringMap::value_type& entry, const OrderFields& before) {
  const auto importance = std::bit_cast<double>(before.importance_bits);
  const auto valence = std::bit_cast<double>(before.valence_bits);
  if (std::isfinite(importance)) importance_sum_ -= importance;
  const std::optional<double> key = importance_key(importance, before.active);
  if (key) {
    by_importance_.erase(Key{*key, &entry});
    note_key_changed_locked(*key, entry);
  }
  if (auto charge = charge_key(importance, valence, before.active)) {
    by_charge_[charge->first].erase(Key{charge->second, &entry});
  }
  index_locked(entry);
  if (importance_key(entry.second.importance, is_active(entry.second)) != key) {
    note_order_changed_locked();
  }
  if (std::bit_cast<uint64_t>(entry.second.importance) != before.importance_bits) {
    note_row_locked(entry);
  }
}

void ScoringCache::insert_locked(std::string rid, ScoringRow row) {
  rows_version_.fetch_add(1, std::memory_order_acq_rel);
  note_order_changed_locked();
  auto it = rows_.find(rid);
  if (it != rows_.end()) {
    unindex_locked(*it);
    const uint32_t place = it->second.cache_place;
    it->second = std::move(row);
    it->second.cache_place = place;
  } else {
    it = rows_.emplace(std::move(rid), std::move(row)).first;
    row_count_.store(rows_.size(), std::memory_order_relaxed);
    place_locked(*it);
  }
  index_locked(*it);
  note_row_locked(*it);
}

void ScoringCache::remove_locked(const std::string& rid) {
  auto it = rows_.find(rid);
  if (it == rows_.end()) return;
  rows_version_.fetch_add(1, std::memory_order_acq_rel);
  note_order_changed_locked();
  unindex_locked(*it);
  unplace_locked(*it);
  rows_.erase(it);
  row_count_.store(rows_.size(), std::memory_order_relaxed);
}

void ScoringCache::index_locked(const ScoringMap::value_type& entry) {
  const double importance = entry.second.importance;
  if (std::isfinite(importance)) importance_sum_ += importance;
  if (indexed(entry.second)) {
    by_importance_.insert(Key{importance, &entry});
    note_key_changed_locked(importance, entry);
  }
  if (auto charge = charge_of(entry.second)) by_charge_[charge->first].insert(Key{charge->second, &entry});
}

void ScoringCache::unindex_locked(const ScoringMap::value_type& entry) {
  const double importance = entry.second.importance;
  if (std::isfinite(importance)) importance_sum_ -= importance;
  if (indexed(entry.second)) {
    by_importance_.erase(Key{importance, &entry});
    note_key_changed_locked(importance, entry);
  }
  if (auto charge = charge_of(entry.second)) by_charge_[charge->first].erase(Key{charge->second, &entry});
}

std::optional<uint64_t> ScoringCache::watch_importance_head(
    uint64_t order_version, std::optional<std::pair<double, std::string>> last) {
  std::unique_lock lock = write_lock();
  if (importance_order_version() != order_version) return std::nullopt;
  if (watched_ != last) {
    watched_ = std::move(last);
    importance_head_version_.fetch_add(1, std::memory_order_acq_rel);
  }
  return importance_head_version();
}

ScoringWriter::~ScoringWriter() { cache_.report_rows_locked(); }

const ScoringMap& ScoringWriter::rows() const { return cache_.rows_; }

void ScoringWriter::insert(std::string rid, ScoringRow row) {
  cache_.insert_locked(std::move(rid), std::move(row));
}

void ScoringWriter::remove(const std::string& rid) { cache_.remove_locked(rid); }

// The importance order is built from its keys sorted once (on every
// processor) and inserted at the end, which costs no search of the tree
// per row.
void ScoringWriter::replace_all(ScoringMap rows) {
  cache_.rows_version_.fetch_add(1, std::memory_order_acq_rel);
  cache_.note_order_changed_locked();
  cache_.importance_head_version_.fetch_add(1, std::memory_order_acq_rel);
  cache_.by_importance_.clear();
  cache_.by_charge_[0].clear();
  cache_.by_charge_[1].clear();
  cache_.importance_sum_ = 0;
  cache_.rows_ = std::move(rows);
  // Room for the store to double before the map is rehashed: an insert
  // that rehashes a large map holds the write lock for milliseconds, and
  // every recall waits for it.
  cache_.rows_.reserve(kRoomToGrow * cache_.rows_.size());
  cache_.row_count_.store(cache_.rows_.size(), std::memory_order_relaxed);
  // One pass over the rows (a cache miss or two each) gathers the keys of
  // the orders and gives each row its place.
  cache_.unplace_all_locked();
  std::vector<ScoringCache::Key> keys;
  std::vector<ScoringCache::Key> charged[2];
  keys.reserve(cache_.rows_.size());
  uint32_t place = 0;
  for (auto& entry : cache_.rows_) {
    cache_.places_[place].entry = &entry;
    entry.second.cache_place = place++;
    const double importance = entry.second.importance;
    if (std::isfinite(importance)) cache_.importance_sum_ += importance;
    if (indexed(entry.second)) keys.push_back({importance, &entry});
    if (auto charge = charge_of(entry.second)) {
      charged[charge->first].push_back(ScoringCache::Key{charge->second, &entry});
    }
  }
  cache_.free_places_below_locked(place);
  parallel_sort(keys.begin(), keys.end(), ScoringCache::MoreImportant{},
                available_parallelism());
  for (const ScoringCache::Key& key : keys) {
    cache_.by_importance_.insert(cache_.by_importance_.end(), key);
  }
  for (int sign = 0; sign < 2; ++sign) {
    std::sort(charged[sign].begin(), charged[sign].end(), ScoringCache::MoreImportant{});
    for (const ScoringCache::Key& key : charged[sign]) {
      cache_.by_charge_[sign].insert(cache_.by_charge_[sign].end(), key);
    }
  }
  if (cache_.row_listener_) {
    for (const auto& entry : cache_.rows_) cache_.note_row_locked(entry);
  }
}

// The map's buckets are cut into one run per worker.
void ScoringWriter::for_each_row_at_once(
    size_t threads, const std::function<void(size_t, ScoringMap::value_type&)>& fn) {
  ScoringMap& rows = cache_.rows_;
  constexpr size_t kRowsPerWorker = 16384;
  const size_t workers =
      std::clamp<size_t>(rows.size() / kRowsPerWorker, 1, std::max<size_t>(threads, 1));
  const size_t buckets = rows.bucket_count();
  std::atomic<bool> stop{false};
  run_workers(workers, stop, [&](size_t w) {
    for (size_t b = buckets * w / workers; b < buckets * (w + 1) / workers; ++b) {
      for (auto it = rows.begin(b); it != rows.end(b); ++it) fn(w, *it);
    }
  });
}

void link_graph_slot(ScoringMap::value_type& row, GraphIndex& graph) {
  row.second.graph_slot = graph.set_memory_rank(row.first, row.second.importance);
  row.second.graph_epoch = graph.epoch();
}

void link_graph_slots(ScoringWriter& rows, GraphIndex& graph) {
  const size_t threads = available_parallelism();
  std::vector<std::vector<ScoringMap::value_type*>> to_rank(threads);
  const uint64_t epoch = graph.epoch();
  const GraphIndex& reading = graph;  // read only while the workers run
  rows.for_each_row_at_once(threads, [&](size_t worker, ScoringMap::value_type& row) {
    if (std::optional<uint32_t> slot = reading.slot_ranked_as(row.first, row.second.importance)) {
      row.second.graph_slot = *slot;
      row.second.graph_epoch = epoch;
    } else {
      to_rank[worker].push_back(&row);
    }
  });
  for (const std::vector<ScoringMap::value_type*>& rows_of_worker : to_rank) {
    for (ScoringMap::value_type* row : rows_of_worker) link_graph_slot(*row, graph);
  }
}

}  // namespace vexlordb
