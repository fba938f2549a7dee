// The data store: settings profiles, the older key/value settings, the file
// library, thumbnail names and processing logs, all in `velto.db` beside the
// executable.
//
// Every command opens a connection of its own, sets up the schema, does its
// work and closes the connection. The image code's thumbnail-file command uses
// `connect`, `get_thumbs_dir` and `ensure_thumbnail_name` the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image_processing/records.h"
#include "lib/dispatcher.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace velto::store {

// A fresh connection to `velto.db` in base_dir(): read-write, created when
// missing, busy timeout 5000 ms, foreign keys enforced; read-only when the
// file system refuses this process writes to the file or its folder. The
// error is the bare database-layer text.
DbResult<Database> open_db();

// The idempotent schema set-up: five tables, three indexes and the "Default"
// profile when no profile has that name. On a read-only connection it writes
// nothing: a missing schema fails, a missing "Default" stays missing. The
// error is the bare database-layer text.
DbStatus init_db(Database& db);

// open_db then init_db, with the shared failure texts "Failed to connect to
// database: {e}" and "Failed to initialize database: {e}".
DbResult<Database> connect();

// From now on, the first connection of this process to a database file sets
// the library's rows still marked "processing" back to "pending" before any
// command works on it. Only the program calls it: while it runs, no other
// instance does, so such a mark is left by one that ended during a run.
void reset_interrupted_runs_at_first_connection();

// The `thumbs` folder in base_dir(), created when missing, or the failure
// text ("Failed to get exe directory", "Failed to create thumbs directory at
// {path}: {e}").
std::expected<std::filesystem::path, std::string> get_thumbs_dir();

// The thumbnail name stored for `filepath`, or a fresh UUID that is stored
// when the path has a library row. The name is always one plain file-name
// component. The error is the bare database-layer text.
DbResult<std::string> ensure_thumbnail_name(Database& db, const std::string& filepath);

// What became of one file of a processing run.
struct RunFileOutcome {
  std::string filepath;
  bool resize_applied = false;
  bool watermark_applied = false;
  std::optional<std::string> output_format;
  bool success = false;
  std::optional<std::string> error_message;  // failures only
};

// Records a run's file as it ends, in one transaction: its library row's
// status ("completed", or "error" with the message), one item of the log
// `log_id`, and that log's counts (each file adds one to its total and
// processed files and to its successes or failures) and end time (now). So a
// run's log is whole after every file, however the run ends. The item takes
// the file's name, size and dimensions from its library row, as the run read
// them, or from the path and the file when the row is gone. A log that is gone
// gets nothing; the status is written all the same.
DbStatus record_run_file(std::int64_t log_id, const RunFileOutcome& outcome);

// The commands of the dispatcher table.
Outcome save_processing_settings(CommandContext&, image::ProcessingSettings settings);
Outcome get_processing_settings(CommandContext&);

Outcome get_settings_overview(CommandContext&);
Outcome get_setting_detail(CommandContext&, std::int64_t setting_id);
Outcome save_setting(CommandContext&, SettingDetail setting);
Outcome delete_setting(CommandContext&, std::int64_t setting_id);

Outcome save_processing_log(CommandContext&, ProcessingLog log);
Outcome save_processing_log_item(CommandContext&, ProcessingLogItem item);
Outcome get_processing_logs(CommandContext&, std::int64_t offset, std::int64_t limit);
Outcome get_processing_log_items(CommandContext&, std::int64_t log_id);
Outcome get_processing_log_items_paginated(CommandContext&, std::int64_t log_id,
                                           std::int64_t offset, std::int64_t limit);
Outcome get_processing_log_items_count(CommandContext&, std::int64_t log_id);
Outcome delete_processing_log(CommandContext&, std::int64_t log_id);
Outcome get_processing_logs_count(CommandContext&);

// The items' texts are read in place from the call's arguments.
Outcome save_file_items(CommandContext&, std::vector<FileItemInput> items);
Outcome get_file_items_paginated(CommandContext&, std::uint64_t page, std::uint64_t per_page);
Outcome get_file_item_by_path(CommandContext&, std::string filepath);
Outcome update_file_processing_status(CommandContext&, std::string filepath, std::string status,
                                      std::optional<std::string> error);
Outcome clear_file_items(CommandContext&);
Outcome delete_file_items(CommandContext&, std::vector<std::string> filepaths);
Outcome get_or_generate_thumbnail_name(CommandContext&, std::string filepath);
Outcome get_all_file_items(CommandContext&);

}  // namespace velto::store
