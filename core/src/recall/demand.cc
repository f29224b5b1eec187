#include "recall/demand.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/random.h"
#include "base/statement_cache.h"
#include "base/time.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "knowledge/unicode_text.h"

namespace vexlordb::recall {

namespace {

// The meta key of the demand digest key on an encrypted database: 32 random
// bytes as 64 hex digits, sealed with the data key.
constexpr std::string_view kDemandKeyMeta = "recall_demand_key";

// The namespace key, the same rule for writing and reading: no namespace
// is '', an empty or blank one "default", any other one exactly as given.
std::string namespace_key(const std::optional<std::string>& namespace_) {
  if (!namespace_) return "";
  if (trim_unicode_space(*namespace_).empty()) return "default";
  return *namespace_;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The digest key of an encrypted database, made on first use inside the
// caller's write transaction.
std::string demand_key(const EncryptionProvider& provider, Connection& conn) {
  if (std::optional<std::string> sealed = VexlorDB::get_meta(conn, kDemandKeyMeta)) {
    return provider.decrypt_string(*sealed);
  }
  std::array<uint8_t, 32> raw{};
  fill_random(raw);
  std::string key = hex(raw);
  VexlorDB::put_meta(conn, kDemandKeyMeta, provider.encrypt_string(key));
  return key;
}

// HMAC-SHA-256 of the normalised query under the database's digest key, as
// 64 hex digits: equal queries still meet in one row, but the stored key
// cannot be matched against guessed queries without the data key.
std::string keyed_digest(const std::string& key, std::string_view normalized) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size(),
           mac.data(), &len) == nullptr) {
    throw VexlorDbError::Encryption("demand digest failed");
  }
  return hex(std::span<const uint8_t>(mac.data(), len));
}

bool is_trailing_punct(char c) { return c == ' ' || c == '?' || c == '!' || c == '.'; }

}  // namespace

std::string normalize_query(std::string_view query) {
  const std::string lowered = text::to_lower(query);
  std::string out;
  text::for_each_white_space_piece(lowered, [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  });
  while (!out.empty() && is_trailing_punct(out.back())) out.pop_back();
  return out;
}

void record_recall_demand(VexlorDB& db, Connection& conn,
                          const std::optional<std::string>& namespace_,
                          std::string_view query_text, double top_score, size_t result_count) {
  std::string key = normalize_query(query_text);
  if (key.empty()) return;
  std::string sample(query_text);
  if (const EncryptionProvider* provider = db.encryption()) {
    // Neither the query nor its normalised form is stored in the clear.
    key = keyed_digest(demand_key(*provider, conn), key);
    sample = provider->encrypt_string(sample);
  }
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  const int64_t results =
      static_cast<int64_t>(std::min<uint64_t>(result_count, static_cast<uint64_t>(kMax)));
  // Counts saturate at the largest integer instead of overflowing into a
  // REAL that the readers would refuse.
  CachedStatement st = cached_statement(
      conn,
      "INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, "
      "sum_results, last_seen) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) ON CONFLICT(namespace, "
      "query_norm) DO UPDATE SET count = CASE WHEN count < 9223372036854775807 THEN count + 1 "
      "ELSE count END, sample_text = ?3, sum_top_score = sum_top_score + ?4, sum_results = CASE "
      "WHEN sum_results > 9223372036854775807 - ?5 THEN 9223372036854775807 ELSE sum_results + "
      "?5 END, last_seen = ?6");
  st->bind_all(namespace_key(namespace_), key, sample, top_score, results, now_secs());
  st->run();
}

std::vector<KnowledgeGap> knowledge_gaps(VexlorDB& db,
                                         const std::optional<std::string>& namespace_,
                                         int64_t min_count, double max_avg_top_score,
                                         int64_t limit) {
  const EncryptionProvider* provider = db.encryption();
  std::vector<KnowledgeGap> gaps;
  ConnectionGuard conn = db.writer();
  Statement st = conn->prepare(
      "SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand WHERE "
      "namespace = ?1 AND count >= ?2 AND (sum_top_score / count) <= ?3 ORDER BY count DESC, "
      "(sum_top_score / count) ASC LIMIT ?4");
  st.bind_all(namespace_key(namespace_), min_count, max_avg_top_score, limit);
  while (st.step()) {
    KnowledgeGap gap;
    gap.query = decrypt_text(provider, st.checked_text(0));
    const int64_t count = st.checked_int64(1);
    // max(count, 1): a zero or negative count never divides.
    const double divisor = static_cast<double>(std::max<int64_t>(count, 1));
    gap.count = count > 0 ? static_cast<uint64_t>(count) : 0;
    gap.avg_top_score = st.checked_double(2) / divisor;
    gap.avg_results = static_cast<double>(st.checked_int64(3)) / divisor;
    gap.last_seen = st.checked_double(4);
    gaps.push_back(std::move(gap));
  }
  return gaps;
}

}  // namespace vexlordb::recall
