// Opening `velto.db` and its idempotent schema set-up.
#include "store/schema.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/paths.h"
#include "store/clock.h"
#include "store/setting_values.h"
#include "store/store.h"

namespace velto::store {

namespace {

// Each statement is kept verbatim by the engine in sqlite_master, where the
// older settings commands search it, so the layout is part of the format.
const char* const kCreateTables[5] = {
    R"(CREATE TABLE IF NOT EXISTS settings (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL UNIQUE,
                description TEXT NOT NULL,
                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
            ))",
    R"(CREATE TABLE IF NOT EXISTS setting_details (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                setting_id INTEGER NOT NULL,
                key TEXT NOT NULL,
                value TEXT NOT NULL,
                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (setting_id) REFERENCES settings (id) ON DELETE CASCADE,
                UNIQUE(setting_id, key)
            ))",
    R"(CREATE TABLE IF NOT EXISTS file_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                filename TEXT NOT NULL,
                filepath TEXT NOT NULL UNIQUE,
                width INTEGER NOT NULL,
                height INTEGER NOT NULL,
                size INTEGER NOT NULL,
                format TEXT NOT NULL,
                file_created_at DATETIME NOT NULL,
                thumbnail_name TEXT NOT NULL,
                processing_status TEXT NOT NULL DEFAULT 'pending',
                processing_error TEXT,
                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
            ))",
    R"(CREATE TABLE IF NOT EXISTS processing_logs (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                total_files INTEGER NOT NULL,
                processed_files INTEGER NOT NULL,
                successful_files INTEGER NOT NULL,
                failed_files INTEGER NOT NULL,
                start_time DATETIME NOT NULL,
                end_time DATETIME NOT NULL,
                settings_summary TEXT NOT NULL,
                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
            ))",
    R"(CREATE TABLE IF NOT EXISTS processing_log_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                log_id INTEGER NOT NULL,
                filename TEXT NOT NULL,
                filepath TEXT NOT NULL,
                file_size INTEGER NOT NULL,
                original_width INTEGER,
                original_height INTEGER,
                resize_applied BOOLEAN NOT NULL DEFAULT FALSE,
                watermark_applied BOOLEAN NOT NULL DEFAULT FALSE,
                output_format TEXT,
                success BOOLEAN NOT NULL,
                error_message TEXT,
                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (log_id) REFERENCES processing_logs (id) ON DELETE CASCADE
            ))",
};

const char* const kCreateIndexes[3] = {
    "CREATE INDEX IF NOT EXISTS idx_file_items_filepath ON file_items(filepath)",
    "CREATE INDEX IF NOT EXISTS idx_file_items_status ON file_items(processing_status)",
    "CREATE INDEX IF NOT EXISTS idx_file_items_created_at ON file_items(created_at DESC)",
};

// The statements above change nothing once their tables and indexes exist, yet
// each costs a compile on every command: one look at the schema tells whether
// they have anything to do. Anything else than all eight runs them, so that
// they report what is in the way.
bool schema_in_place(Database& db) {
  auto count = db.query(
      "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('settings', "
      "'setting_details', 'file_items', 'processing_logs', 'processing_log_items')) OR (type = "
      "'index' AND name IN ('idx_file_items_filepath', 'idx_file_items_status', "
      "'idx_file_items_created_at'))");
  if (!count || !count->first_row()) return false;
  auto value = count->column_i64(0);
  return value && *value == 8;
}

constexpr int kSeededKeys = 24;  // the last two settings are left to their defaults

// Debian's engine leaves enforcement off by default; without it the cascades
// do nothing and a detail row for a missing profile is accepted.
DbStatus enforce_foreign_keys(Database& db) {
  if (auto on = db.execute("PRAGMA foreign_keys=ON"); !on) return on;
  auto check = db.query("PRAGMA foreign_keys");
  if (!check) return std::unexpected(check.error());
  if (auto row = check->first_row(); !row) return row;
  auto value = check->column_i64(0);
  if (!value) return std::unexpected(value.error());
  if (*value != 1) return std::unexpected(std::string("foreign key enforcement is unavailable"));
  return {};
}

// A failing count (a settings table of another layout) counts as none, so
// that the seed's insert reports what is wrong.
bool default_profile_exists(Database& db) {
  auto count = db.query("SELECT COUNT(*) FROM settings WHERE name = 'Default'");
  if (!count || !count->first_row()) return false;
  auto value = count->column_i32(0);
  return value && *value > 0;
}

DbStatus insert_default_profile(Database& db) {
  const std::string now = now_text();
  auto inserted = db.execute(
      "INSERT INTO settings (name, description, created_at, updated_at) VALUES (?, ?, ?, ?)",
      "Default", "Default image processing settings", now, now);
  if (!inserted) return inserted;
  const std::string id = std::to_string(db.last_insert_rowid());
  auto rows = encode_settings(default_settings());
  for (int i = 0; i < kSeededKeys; ++i) {
    auto detail = insert_setting_detail(db, id, rows[i].first, rows[i].second, now, now);
    if (!detail) return detail;
  }
  return {};
}

// The check runs again under the write lock, so two first commands on a fresh
// file seed one profile, and a crash mid-seed leaves none rather than part of
// one.
DbStatus seed_default_profile(Database& db) {
  if (default_profile_exists(db)) return {};
  auto transaction = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (default_profile_exists(db)) return transaction->commit();
  if (auto seeded = insert_default_profile(db); !seeded) return seeded;
  return transaction->commit();
}

// Rows that a run marked "processing" and never finished, because the program
// that ran it ended first, go back to "pending" on the first connection of
// this program to the file. Until that has been done no command works on the
// file: a command waits while another does it, and all fail while it fails,
// so no mark that this program makes is ever taken for an old one.
std::atomic<bool> interrupted_runs_reset{false};
std::mutex first_connections_mutex;
std::set<std::filesystem::path> files_reset;  // under first_connections_mutex

// A store that cannot be written keeps its marks: while it stays so this
// program makes none, so the reset can wait for a connection that can write.
DbStatus reset_interrupted_runs_once(Database& db, const std::filesystem::path& file) {
  if (!interrupted_runs_reset.load() || db.read_only()) return {};
  std::lock_guard lock(first_connections_mutex);
  if (files_reset.contains(file)) return {};
  auto reset = db.execute(
      "UPDATE file_items SET processing_status = 'pending', updated_at = ? WHERE "
      "processing_status = 'processing'",
      now_text());
  if (reset) files_reset.insert(file);
  return reset;
}

std::optional<std::filesystem::path> db_file() {
  auto dir = base_dir();
  if (!dir) return std::nullopt;
  return *dir / "velto.db";
}

}  // namespace

void reset_interrupted_runs_at_first_connection() { interrupted_runs_reset.store(true); }

DbStatus insert_setting_detail(Database& db, const std::string& setting_id, const std::string& key,
                               const std::string& value, const std::string& created_at,
                               const std::string& updated_at) {
  return db.execute(
      "INSERT INTO setting_details (setting_id, key, value, created_at, updated_at) VALUES (?, "
      "?, ?, ?, ?)",
      setting_id, key, value, created_at, updated_at);
}

DbResult<Database> open_db() {
  auto file = db_file();
  if (!file) return std::unexpected(std::string("exe directory not found"));
  auto db = Database::open(*file);
  if (!db) return db;
  if (auto fk = enforce_foreign_keys(*db); !fk) return std::unexpected(fk.error());
  return db;
}

DbStatus init_db(Database& db) {
  if (!schema_in_place(db)) {
    for (const char* sql : kCreateTables)
      if (auto created = db.execute(sql); !created) return created;
    for (const char* sql : kCreateIndexes)
      if (auto created = db.execute(sql); !created) return created;
  }
  // A store that cannot be written is shown as it stands, with the profiles
  // it has. Writing nothing here lets every command that only reads work.
  if (db.read_only()) return {};
  return seed_default_profile(db);
}

DbResult<Database> connect() {
  auto db = open_db();
  if (!db) return std::unexpected("Failed to connect to database: " + db.error());
  if (auto ready = init_db(*db); !ready)
    return std::unexpected("Failed to initialize database: " + ready.error());
  if (auto file = db_file())
    if (auto reset = reset_interrupted_runs_once(*db, *file); !reset)
      return std::unexpected("Failed to initialize database: " + reset.error());
  return db;
}

}  // namespace velto::store
