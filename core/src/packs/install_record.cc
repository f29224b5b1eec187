/*
 * Keeps each install as two rows, one in `pack_mounts` and one in `meta`, and compares a copy
 * about to be mounted with them. Reads join the two rows and classify the publisher row by whether
 * it parses and whether its time equals the install's. The two checks complement each other:
 * check_recorded_identity refuses a damaged publisher row, while check_recorded_publisher lets
 * every state but kRecorded pass, so a mount needs both.
 */
#include "packs/install_record.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "engine/engine.h"
#include "packs/manifest.h"
#include "packs/pack_mounts.h"

namespace vexlordb::packs {

namespace {

namespace fs = std::filesystem;

// Shared by the join in read_records and by publisher_key. Changing it would make publisher rows
// already stored unfindable, and their records would read as kUnknown.
constexpr std::string_view kPublisherKeyPrefix = "installed_pack_publisher:";

// The shortest decimal that reads back as `value` exactly.
std::string exact_decimal(double value) {
  // The shortest round-trip form of a double takes at most 24 characters, so the buffer cannot run
  // out. to_chars writes no terminating zero, hence the string built from the end pointer.
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, r.ptr);
}

// Reads the publisher row `value` (column `col` of `st`) into `record`.
void read_publisher(const Statement& st, int col, InstallRecord& record) {
  using Publisher = InstallRecord::Publisher;
  if (st.is_null(col)) return;  // kUnknown
  // Set before parsing, so that each early return below for an unreadable value leaves the record
  // damaged rather than unknown.
  record.publisher_state = Publisher::kDamaged;
  if (st.column_type(col) != SQLITE_TEXT) return;
  const std::string value = st.column_text(col);
  const size_t space = value.find(' ');
  // Without a space, `space` is npos and the whole value is the stamp. For example, "1700000000.5
  // ab12" gives the stamp 1700000000.5 and the publisher "ab12", while "1700000000.5" alone means
  // an unsigned pack.
  const std::string_view stamp = std::string_view(value).substr(0, space);
  double installed_at = 0;
  const std::from_chars_result r =
      std::from_chars(stamp.data(), stamp.data() + stamp.size(), installed_at);
  // The number must use up the whole stamp: "12x" parses as 12 but stops at the x, so it counts as
  // damaged.
  if (r.ec != std::errc() || r.ptr != stamp.data() + stamp.size()) return;
  if (space != std::string::npos && space + 1 == value.size()) return;  // a key that is empty
  // Exact comparison of doubles is intended: exact_decimal wrote a text that reads back as the
  // very same value.
  if (installed_at != record.row.installed_at) {
    // Written for an earlier install of this pack id; the row has been
    // written again since, by a build that does not keep this row.
    record.publisher_state = Publisher::kUnknown;
    return;
  }
  record.publisher_state = Publisher::kRecorded;
  if (space != std::string::npos) record.publisher = value.substr(space + 1);
}

// Reads all records, or just that of `pack_id`. The second parameter exists in the SQL only when
// an id is given, so it is bound under the same condition.
std::vector<InstallRecord> read_records(VexlorDB& db, std::optional<std::string_view> pack_id) {
  ConnectionGuard c = db.writer();
  Statement st = c->prepare(str_cat(
      "SELECT p.pack_id, p.file_name, p.name, p.version, p.content_digest, p.installed_at, "
      "m.value FROM pack_mounts p LEFT JOIN meta m ON m.key = ?1 || p.pack_id",
      pack_id ? " WHERE p.pack_id = ?2" : "", " ORDER BY p.installed_at"));
  st.bind(1, kPublisherKeyPrefix);
  if (pack_id) st.bind(2, *pack_id);
  std::vector<InstallRecord> out;
  while (st.step()) {
    InstallRecord& record = out.emplace_back();
    record.row = {st.checked_text(0),     st.checked_text(1),     st.checked_opt_text(2),
                  st.checked_opt_text(3), st.checked_opt_text(4), st.checked_double(5)};
    // Has to come after the row is filled in, because the publisher's stamp is compared with
    // record.row.installed_at.
    read_publisher(st, 6, record);
  }
  return out;
}

std::string digest_text(const std::optional<std::string>& digest) {
  return digest ? *digest : std::string("none");
}

// `how` is a clause that completes the message after its colon.
[[noreturn]] void not_the_installed_pack(std::string_view path, const InstallRecord& record,
                                         std::string_view how) {
  throw VexlorDbError::PackOpen(
      path, str_cat("the installed copy of '", record.row.pack_id,
                    "' is not the pack that was installed: ", how,
                    "; uninstall it, or install the pack again from its source"));
}

}  // namespace

std::string publisher_key(std::string_view pack_id) {
  return str_cat(kPublisherKeyPrefix, pack_id);
}

std::vector<InstallRecord> install_records(VexlorDB& db) { return read_records(db, std::nullopt); }

std::optional<InstallRecord> install_record(VexlorDB& db, std::string_view pack_id) {
  std::vector<InstallRecord> records = read_records(db, pack_id);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

std::optional<InstallRecord> install_record_of_file(VexlorDB& db, const std::string& path) {
  const std::optional<fs::path>& dir = mounts_of(db).pack_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // An error from the lookup also ends here, as no record.
  if (!fs::exists(*dir, ec)) return std::nullopt;  // nothing installed yet: no read
  // Which row's copy the file is, read leniently: a damaged row of another
  // pack fails no mount of this file.
  std::vector<std::pair<std::string, std::string>> copies;  // pack id, file name
  {
    // The inner scope releases the connection guard before install_record below takes the writer
    // again.
    ConnectionGuard c = db.writer();
    Statement st = c->prepare("SELECT pack_id, file_name FROM pack_mounts");
    while (st.step()) {
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
      copies.emplace_back(st.column_text(0), st.column_text(1));
    }
  }
  for (const auto& [pack_id, file_name] : copies) {
    // The error_code overload returns false when a file cannot be examined, so a row whose copy is
    // missing is passed over. Only the matching row is then read strictly, and damage in that one
    // does throw.
    if (fs::equivalent(path, *dir / file_name, ec)) return install_record(db, pack_id);
  }
  return std::nullopt;
}

void write_install_record(Connection& conn, const PackManifest& manifest,
                          std::string_view file_name, double installed_at) {
  const std::string pack_id = manifest.pack_id();
  // Installing the same pack id again replaces the row and its time, which is why the publisher
  // row must be rewritten along with it.
  conn.execute(
      "INSERT OR REPLACE INTO pack_mounts (pack_id, file_name, name, version, content_digest, "
      "installed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      pack_id, file_name, manifest.name, manifest.version, manifest.content_digest, installed_at);
  // Must come from the same `installed_at` as the row above, or the record would read back as
  // kUnknown. An unsigned pack still gets a value, the time alone, which tells it apart from a
  // pack with no publisher recorded.
  std::string value = exact_decimal(installed_at);
  if (manifest.publisher_pubkey) value += str_cat(" ", *manifest.publisher_pubkey);
  VexlorDB::put_meta(conn, publisher_key(pack_id), value);
}

void delete_install_record(Connection& conn, std::string_view pack_id) {
  conn.execute("DELETE FROM pack_mounts WHERE pack_id = ?1", pack_id);
  // Both deletions belong to the caller's one write, so no publisher row is left behind without
  // its install.
  conn.execute("DELETE FROM meta WHERE key = ?1", publisher_key(pack_id));
}

void check_recorded_identity(const InstallRecord& record, const PackManifest& manifest,
                             std::string_view path) {
  const std::string pack_id = manifest.pack_id();
  if (pack_id != record.row.pack_id) {
    not_the_installed_pack(path, record, str_cat("it holds the pack '", pack_id, "'"));
  }
  // Compares optionals: two absent digests match, but an absent one never matches a present one.
  if (manifest.content_digest != record.row.content_digest) {
    not_the_installed_pack(path, record,
                           str_cat("its content digest is ", digest_text(manifest.content_digest),
                                   ", the pack installed had ",
                                   digest_text(record.row.content_digest)));
  }
  // Tested last, so a copy holding the wrong pack or digest is reported as that, even when the
  // publisher row is damaged too.
  if (record.publisher_state == InstallRecord::Publisher::kDamaged) {
    throw VexlorDbError::PackOpen(
        path, str_cat("the install record of '", record.row.pack_id,
                      "' is damaged (its publisher does not read); install the pack again "
                      "from its source"));
  }
}

void check_recorded_publisher(const InstallRecord& record,
                              const std::optional<std::string>& publisher, std::string_view path) {
  if (record.publisher_state != InstallRecord::Publisher::kRecorded) return;
  // Both absent means unsigned then and now, which passes. A signature gained or lost since the
  // install is refused just like a different key.
  if (publisher == record.publisher) return;
  const std::string now = publisher ? str_cat("signed by publisher ", *publisher) : "unsigned";
  const std::string then =
      record.publisher ? str_cat("signed by publisher ", *record.publisher) : "unsigned";
  not_the_installed_pack(path, record,
                         str_cat("it was installed ", then, ", and this copy is ", now));
}

}  // namespace vexlordb::packs
