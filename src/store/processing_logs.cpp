// Processing logs and their items.
#include <filesystem>
#include <string>
#include <system_error>

#include "store/clock.h"
#include "store/store.h"

namespace velto::store {

namespace {

// read_log reads these columns by position, 0 to 8, in this order.
constexpr std::string_view kSelectLogs =
    "SELECT id, total_files, processed_files, successful_files, failed_files, start_time, "
    "end_time, settings_summary, created_at FROM processing_logs";
// The query ends at the log_id placeholder, so callers append the order and any limit after it,
// and log_id is always the first value bound.
constexpr std::string_view kSelectItems =
    "SELECT id, log_id, filename, filepath, file_size, original_width, original_height, "
    "resize_applied, watermark_applied, output_format, success, error_message, created_at FROM "
    "processing_log_items WHERE log_id = ?";
// created_at has one-second resolution; the id keeps pages apart within a second.
constexpr std::string_view kItemOrder = " ORDER BY created_at ASC, id ASC";

std::unexpected<std::string> failed(std::string_view action, const std::string& error) {
  return std::unexpected("Failed to " + std::string(action) + ": " + error);
}

// Reads one column into a field; false (and the row is skipped) when it cannot.
template <class T, class Reader>
bool take(T& field, const Reader& read) {
  // The column is read through the callable only when take runs, so in an && chain the columns
  // after a failing one are never read.
  auto value = read();
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// Any unreadable column gives nullopt, and readable_rows then leaves the row out. id and createdAt
// are set on log only once every column has been read.
std::optional<ProcessingLog> read_log(const Statement& row) {
  ProcessingLog log;
  std::int64_t id = 0;
  std::string created_at;
  bool ok = take(id, [&] { return row.column_i64(0); }) &&
            take(log.totalFiles, [&] { return row.column_i32(1); }) &&
            take(log.processedFiles, [&] { return row.column_i32(2); }) &&
            take(log.successfulFiles, [&] { return row.column_i32(3); }) &&
            take(log.failedFiles, [&] { return row.column_i32(4); }) &&
            take(log.startTime, [&] { return row.column_timestamp(5); }) &&
            take(log.endTime, [&] { return row.column_timestamp(6); }) &&
            take(log.settingsSummary, [&] { return row.column_text(7); }) &&
            take(created_at, [&] { return row.column_timestamp(8); });
  if (!ok) return std::nullopt;
  log.id = id;
  log.createdAt = std::move(created_at);
  return log;
}

// Same pattern as read_log over the item columns. Widths, heights, output format and error message
// may be absent.
std::optional<ProcessingLogItem> read_log_item(const Statement& row) {
  ProcessingLogItem item;
  std::int64_t id = 0;
  std::string created_at;
  bool ok = take(id, [&] { return row.column_i64(0); }) &&
            take(item.logId, [&] { return row.column_i64(1); }) &&
            take(item.filename, [&] { return row.column_text(2); }) &&
            take(item.filepath, [&] { return row.column_text(3); }) &&
            take(item.fileSize, [&] { return row.column_i64(4); }) &&
            take(item.originalWidth, [&] { return row.column_optional_u32(5); }) &&
            take(item.originalHeight, [&] { return row.column_optional_u32(6); }) &&
            take(item.resizeApplied, [&] { return row.column_bool(7); }) &&
            take(item.watermarkApplied, [&] { return row.column_bool(8); }) &&
            take(item.outputFormat, [&] { return row.column_optional_text(9); }) &&
            take(item.success, [&] { return row.column_bool(10); }) &&
            take(item.errorMessage, [&] { return row.column_optional_text(11); }) &&
            take(created_at, [&] { return row.column_timestamp(12); });
  if (!ok) return std::nullopt;
  item.id = id;
  item.createdAt = std::move(created_at);
  return item;
}

// Rows that cannot be read are left out; a failing step (busy, I/O) fails the
// list rather than passing off the rows read so far as all of them.
template <class ReadRow>
DbResult<OJson> readable_rows(Statement& rows, ReadRow read_row) {
  OJson list = OJson::array();
  while (true) {
    auto more = rows.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return list;
    // Rows that read_row rejects are dropped without notice, so a count from the count commands
    // can exceed the rows listed.
    if (auto record = read_row(rows)) list.push_back(write_record(*record));
  }
}

// Runs the query with no parameter or one, and returns column 0 of its first row.
DbResult<std::int64_t> single_integer(Database& db, std::string_view sql,
                                      std::optional<std::int64_t> parameter = std::nullopt) {
  auto row = parameter ? db.query(sql, *parameter) : db.query(sql);
  if (!row) return std::unexpected(row.error());
  if (auto found = row->first_row(); !found) return std::unexpected(found.error());
  return row->column_i64(0);
}

// The values are bound in order: log_id, then LIMIT, then OFFSET.
template <class... Ts>
Outcome list_items(std::string_view sql, const Ts&... values) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view action = "get processing log items";
  auto rows = db->query(sql, values...);
  if (!rows) return failed(action, rows.error());
  auto items = readable_rows(*rows, read_log_item);
  if (!items) return failed(action, items.error());
  return std::move(*items);
}

// What a run's log item tells of its file besides the outcome.
struct FileFacts {
  std::string filename;
  std::int64_t size = 0;
  // Width and height hold no value when the row has 0 or the column cannot be read.
  std::optional<std::int64_t> width;  // none for 0, as the page leaves it out
  std::optional<std::int64_t> height;
};

std::optional<std::int64_t> dimension(const Statement& row, int index) {
  auto value = row.column_i64(index);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}

// An unreadable filename or size gives nullopt, so file_facts falls back to what the path tells.
std::optional<FileFacts> library_facts(const Statement& row) {
  auto filename = row.column_text(0);
  auto size = row.column_i64(1);
  if (!filename || !size) return std::nullopt;
  return FileFacts{std::move(*filename), *size, dimension(row, 2), dimension(row, 3)};
}

// A row removed during the run leaves what the path and the file tell.
FileFacts path_facts(const std::string& filepath) {
  std::error_code ec;
  // A file that cannot be sized, for example because it is gone, is recorded with size 0. The name
  // is the path's last part: "/a/b/c.png" gives "c.png".
  const auto bytes = std::filesystem::file_size(filepath, ec);
  return {std::filesystem::path(filepath).filename().string(),
          ec ? 0 : static_cast<std::int64_t>(bytes), std::nullopt, std::nullopt};
}

// The file as the run read it: its library row.
DbResult<FileFacts> file_facts(Database& db, const std::string& filepath) {
  auto row =
      db.query("SELECT filename, size, width, height FROM file_items WHERE filepath = ?", filepath);
  if (!row) return std::unexpected(row.error());
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  // A row that exists but cannot be read is treated like a missing one.
  if (*found)
    if (auto facts = library_facts(*row)) return *facts;
  return path_facts(filepath);
}

DbResult<bool> log_exists(Database& db, std::int64_t log_id) {
  auto row = db.query("SELECT 1 FROM processing_logs WHERE id = ?", log_id);
  if (!row) return std::unexpected(row.error());
  // true when the log has a row, false when there is none.
  return row->step();
}

DbStatus add_run_item(Database& db, std::int64_t log_id, const RunFileOutcome& outcome) {
  // The library row is read inside the caller's transaction, after its status update, which leaves
  // filename, size, width and height as they were.
  auto facts = file_facts(db, outcome.filepath);
  if (!facts) return std::unexpected(facts.error());
  auto item = db.execute(
      "INSERT INTO processing_log_items (log_id, filename, filepath, file_size, original_width, "
      "original_height, resize_applied, watermark_applied, output_format, success, "
      "error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      log_id, facts->filename, outcome.filepath, facts->size, facts->width, facts->height,
      outcome.resize_applied, outcome.watermark_applied, outcome.output_format, outcome.success,
      outcome.success ? std::optional<std::string>() : outcome.error_message);
  if (!item) return item;
  // Each recorded file adds one to total and processed, and one to successful or to failed, never
  // both. end_time moves to now, in the page's form.
  return db.execute(
      "UPDATE processing_logs SET total_files = total_files + 1, processed_files = "
      "processed_files + 1, successful_files = successful_files + ?, failed_files = "
      "failed_files + ?, end_time = ? WHERE id = ?",
      outcome.success ? 1 : 0, outcome.success ? 0 : 1, now_page_time_text(), log_id);
}

}  // namespace

// One immediate transaction first sets the library row's status, then adds the log item and
// counters only when the log still exists. If the log is gone, only the status update is
// committed.
DbStatus record_run_file(std::int64_t log_id, const RunFileOutcome& outcome) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto transaction = Transaction::begin(*db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  // Success stores "completed" with empty error text. Failure stores "error" with the message, or
  // empty text when there is none.
  auto status = db->execute(
      "UPDATE file_items SET processing_status = ?, processing_error = ?, updated_at = ? WHERE "
      "filepath = ?",
      outcome.success ? "completed" : "error",
      outcome.success ? std::string() : outcome.error_message.value_or(""), now_text(),
      outcome.filepath);
  if (!status) return status;
  auto exists = log_exists(*db, log_id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists)
    if (auto added = add_run_item(*db, log_id, outcome); !added) return added;
  return transaction->commit();
}

// An INSERT ... RETURNING id: the id of the first row, then the statement is
// stepped to its end so that a failing commit is reported too.
template <class... Ts>
DbResult<std::int64_t> insert_returning_id(Database& db, std::string_view sql,
                                           const Ts&... values) {
  auto row = db.query(sql, values...);
  if (!row) return std::unexpected(row.error());
  // Reading the first row yields the id. The run that follows steps the statement to its end so
  // that a failure after the row is reported rather than lost.
  if (auto found = row->first_row(); !found) return std::unexpected(found.error());
  auto id = row->column_i64(0);
  if (!id) return id;
  if (auto done = row->run(); !done) return std::unexpected(done.error());
  return id;
}

// The counts and times are stored as the caller sends them, and the new row's id is returned.
Outcome save_processing_log(CommandContext&, ProcessingLog log) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto id = insert_returning_id(
      *db,
      "INSERT INTO processing_logs (total_files, processed_files, successful_files, "
      "failed_files, start_time, end_time, settings_summary) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id",
      log.totalFiles, log.processedFiles, log.successfulFiles, log.failedFiles, log.startTime,
      log.endTime, log.settingsSummary);
  if (!id) return failed("save processing log", id.error());
  return OJson(*id);
}

// log_id is stored as given; nothing here checks that the log exists.
Outcome save_processing_log_item(CommandContext&, ProcessingLogItem item) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto id = insert_returning_id(
      *db,
      "INSERT INTO processing_log_items (log_id, filename, filepath, file_size, original_width, "
      "original_height, resize_applied, watermark_applied, output_format, success, "
      "error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      item.logId, item.filename, item.filepath, item.fileSize, item.originalWidth,
      item.originalHeight, item.resizeApplied, item.watermarkApplied, item.outputFormat,
      item.success, item.errorMessage);
  if (!id) return failed("save processing log item", id.error());
  return OJson(*id);
}

// Newest logs first, with id deciding between equal created_at values. limit and offset are bound
// as passed.
Outcome get_processing_logs(CommandContext&, std::int64_t offset, std::int64_t limit) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view action = "get processing logs";
  auto rows =
      db->query(std::string(kSelectLogs) + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                limit, offset);
  if (!rows) return failed(action, rows.error());
  auto logs = readable_rows(*rows, read_log);
  if (!logs) return failed(action, logs.error());
  return std::move(*logs);
}

Outcome get_processing_logs_count(CommandContext&) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto count = single_integer(*db, "SELECT COUNT(*) FROM processing_logs");
  if (!count) return failed("get processing logs count", count.error());
  return OJson(*count);
}

Outcome get_processing_log_items(CommandContext&, std::int64_t log_id) {
  // Every item of the log, oldest first.
  return list_items(std::string(kSelectItems) + std::string(kItemOrder), log_id);
}

Outcome get_processing_log_items_paginated(CommandContext&, std::int64_t log_id,
                                           std::int64_t offset, std::int64_t limit) {
  // Ordering by created_at and then id keeps page boundaries fixed between calls within one
  // second.
  return list_items(std::string(kSelectItems) + std::string(kItemOrder) + " LIMIT ? OFFSET ?",
                    log_id, limit, offset);
}

Outcome get_processing_log_items_count(CommandContext&, std::int64_t log_id) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto count =
      single_integer(*db, "SELECT COUNT(*) FROM processing_log_items WHERE log_id = ?", log_id);
  if (!count) return failed("get processing log items count", count.error());
  return OJson(*count);
}

Outcome delete_processing_log(CommandContext&, std::int64_t log_id) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // Deletes the log's row by id. An id with no row still succeeds.
  auto deleted = db->execute("DELETE FROM processing_logs WHERE id = ?", log_id);
  if (!deleted) return failed("delete processing log", deleted.error());
  return OJson(nullptr);
}

}  // namespace velto::store
