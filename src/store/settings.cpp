// Settings profiles and the older key/value settings.
#include <map>
#include <string>

#include "store/clock.h"
#include "store/schema.h"
#include "store/setting_values.h"
#include "store/store.h"

namespace velto::store {

namespace {

// Wraps an error and names the action: failed("save setting", e) gives "Failed to save setting: "
// followed by e.
std::unexpected<std::string> failed(std::string_view action, const std::string& error) {
  return std::unexpected("Failed to " + std::string(action) + ": " + error);
}

// Gathers key/value rows; a later row with the same key replaces an earlier one.
DbResult<std::map<std::string, std::string>> read_key_values(Statement& rows) {
  std::map<std::string, std::string> values;
  while (true) {
    // step yields false once the rows run out, which ends the loop with the map gathered so far.
    // An empty result gives an empty map.
    auto more = rows.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return values;
    auto key = rows.column_text(0);
    if (!key) return std::unexpected(key.error());
    auto value = rows.column_text(1);
    if (!value) return std::unexpected(value.error());
    values[std::move(*key)] = std::move(*value);
  }
}

// Expects the statement to sit on a row whose columns are id, name, description, created_at and
// updated_at, in that order.
DbResult<SettingOverview> read_overview(const Statement& row) {
  SettingOverview overview;
  auto id = row.column_i64(0);
  if (!id) return std::unexpected(id.error());
  overview.id = *id;
  for (auto [index, target] : {std::pair{1, &overview.name}, std::pair{2, &overview.description}}) {
    auto text = row.column_text(index);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  for (auto [index, target] :
       {std::pair{3, &overview.createdAt}, std::pair{4, &overview.updatedAt}}) {
    auto text = row.column_timestamp(index);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return overview;
}

DbResult<SettingDetail> read_profile(Database& db, std::int64_t setting_id) {
  auto profile =
      db.query("SELECT id, name, description, created_at, updated_at FROM settings WHERE id = ?",
               setting_id);
  if (!profile) return std::unexpected(profile.error());
  if (auto row = profile->first_row(); !row) return std::unexpected(row.error());
  auto overview = read_overview(*profile);
  if (!overview) return std::unexpected(overview.error());

  // UNIQUE(setting_id, key) keeps one row per key, so the map receives each key once.
  auto details =
      db.query("SELECT key, value FROM setting_details WHERE setting_id = ?", setting_id);
  if (!details) return std::unexpected(details.error());
  auto values = read_key_values(*details);
  if (!values) return std::unexpected(values.error());

  SettingDetail detail;
  // Assigning through the base reference replaces only the settings part; keys absent from the
  // rows keep their defaults.
  static_cast<image::ProcessingSettings&>(detail) = decode_settings(*values);
  detail.id = overview->id;
  detail.name = std::move(overview->name);
  detail.description = std::move(overview->description);
  detail.created_at = std::move(overview->createdAt);
  detail.updated_at = std::move(overview->updatedAt);
  return detail;
}

// Both reads run in one read transaction, so a save that commits in between
// cannot mix the profile row of one version with the settings of another.
DbResult<SettingDetail> read_setting_detail(Database& db, std::int64_t setting_id) {
  // A deferred transaction takes no lock until the first read, and commit then ends the snapshot.
  // A commit failure fails the whole read.
  auto transaction = Transaction::begin(db, Transaction::Kind::Deferred);
  if (!transaction) return std::unexpected(transaction.error());
  auto detail = read_profile(db, setting_id);
  if (!detail) return detail;
  if (auto done = transaction->commit(); !done) return std::unexpected(done.error());
  return detail;
}

DbResult<std::int64_t> write_setting(Database& db, const SettingDetail& setting) {
  const std::string now = now_text();
  // Immediate takes the write lock before any statement, so two saves cannot interleave their
  // delete and insert steps. An early return leaves the transaction uncommitted.
  auto transaction = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  std::int64_t profile_id = 0;
  std::string id;
  if (setting.id) {
    profile_id = *setting.id;
    id = std::to_string(profile_id);
    // The id is bound as decimal text. The UPDATE changes nothing when no such row exists, and the
    // detail inserts that follow then fail on the foreign key that open_db enforces.
    auto updated =
        db.execute("UPDATE settings SET name = ?, description = ?, updated_at = ? WHERE id = ?",
                   setting.name, setting.description, now, id);
    if (!updated) return std::unexpected(updated.error());
    // Deleting every detail row first lets all keys be inserted again without hitting
    // UNIQUE(setting_id, key), and it drops keys that are no longer written.
    auto cleared = db.execute("DELETE FROM setting_details WHERE setting_id = ?", id);
    if (!cleared) return std::unexpected(cleared.error());
  } else {
    auto inserted = db.execute(
        "INSERT INTO settings (name, description, created_at, updated_at) VALUES (?, ?, ?, ?)",
        setting.name, setting.description, now, now);
    if (!inserted) return std::unexpected(inserted.error());
    // last_insert_rowid is read right after the INSERT on this connection, which gives the new
    // profile's id.
    profile_id = db.last_insert_rowid();
    id = std::to_string(profile_id);
  }
  for (const auto& [key, value] : encode_settings(setting)) {
    auto detail = insert_setting_detail(db, id, key, value, now, now);
    if (!detail) return std::unexpected(detail.error());
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return profile_id;
}

// Writes the older key/value rows, where INSERT OR REPLACE on the settings key overwrites a key
// already present. On the profile layout, whose settings table has no key column, prepare fails
// and its error is returned.
DbStatus write_processing_settings(Database& db, const image::ProcessingSettings& settings) {
  const std::string now = now_text();
  auto transaction = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto insert =
      db.prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& [key, value] : encode_settings(settings)) {
    // One prepared statement serves every row: bind, run, then reset before the next bind.
    if (auto bound = insert->bind_all(key, value, now); !bound) return bound;
    if (auto ran = insert->run(); !ran) return ran;
    if (auto reset = insert->reset(); !reset) return reset;
  }
  return transaction->commit();
}

// Only a settings table in the key/value layout holds older settings; the
// profile layout gives no match and so no settings.
bool has_key_value_layout(Database& db) {
  auto found = db.query(
      "SELECT name FROM sqlite_master WHERE type='table' AND name='settings' AND sql LIKE '%key "
      "TEXT PRIMARY KEY%'");
  if (!found) return false;
  auto row = found->step();
  return row && *row;
}

}  // namespace

Outcome get_settings_overview(CommandContext&) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view action = "get settings overview";
  // Newest first by updated_at; with no profiles the answer is an empty array.
  auto rows = db->query(
      "SELECT id, name, description, created_at, updated_at FROM settings ORDER BY updated_at "
      "DESC");
  if (!rows) return failed(action, rows.error());
  OJson answer = OJson::array();
  while (true) {
    auto more = rows->step();
    if (!more) return failed(action, more.error());
    if (!*more) return answer;
    auto overview = read_overview(*rows);
    if (!overview) return failed(action, overview.error());
    answer.push_back(write_record(*overview));
  }
}

Outcome get_setting_detail(CommandContext&, std::int64_t setting_id) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto detail = read_setting_detail(*db, setting_id);
  if (!detail) return failed("get setting detail", detail.error());
  return write_record(*detail);
}

Outcome save_setting(CommandContext&, SettingDetail setting) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto id = write_setting(*db, setting);
  if (!id) return failed("save setting", id.error());
  // The answer is the profile id: the given one on update, or the new row id on insert.
  return OJson(*id);
}

Outcome delete_setting(CommandContext&, std::int64_t setting_id) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // With foreign keys enforced, the profile's detail rows go with it through the cascade. An id
  // with no row deletes nothing and still answers null.
  auto deleted = db->execute("DELETE FROM settings WHERE id = ?", setting_id);
  if (!deleted) return failed("delete setting", deleted.error());
  return OJson(nullptr);
}

Outcome save_processing_settings(CommandContext&, image::ProcessingSettings settings) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto saved = write_processing_settings(*db, settings);
  if (!saved) return failed("save settings", saved.error());
  return OJson(nullptr);
}

Outcome get_processing_settings(CommandContext&) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // A profile-layout table answers null rather than an error, and so does an empty key/value table
  // below.
  if (!has_key_value_layout(*db)) return OJson(nullptr);
  auto rows = db->query("SELECT key, value FROM settings WHERE key IS NOT NULL");
  if (!rows) return failed("get settings", rows.error());
  auto values = read_key_values(*rows);
  if (!values) return failed("get settings", values.error());
  if (values->empty()) return OJson(nullptr);
  // The keys found are parsed over the defaults, so a partial set still yields every setting.
  return write_record(decode_settings(*values));
}

}  // namespace velto::store
