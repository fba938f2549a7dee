// The file library and the `thumbs` folder.
#include <algorithm>
#include <string>
#include <system_error>

#include "lib/paths.h"
#include "store/clock.h"
#include "store/store.h"

namespace velto::store {

namespace fs = std::filesystem;

namespace {

// read_item reads these columns by position, id at 0 through updated_at at 12, so a change to this
// list must move those indexes with it.
constexpr std::string_view kSelectItems =
    "SELECT id, filename, filepath, width, height, size, format, file_created_at, "
    "thumbnail_name, processing_status, processing_error, created_at, updated_at FROM file_items";

// Every command's error reads "Failed to <action>: <error>".
std::unexpected<std::string> failed(std::string_view action, const std::string& error) {
  return std::unexpected("Failed to " + std::string(action) + ": " + error);
}

DbStatus read_text(const Statement& row, int index, std::string& target) {
  auto text = row.column_text(index);
  if (!text) return std::unexpected(text.error());
  target = std::move(*text);
  return {};
}

DbStatus read_timestamp(const Statement& row, int index, std::string& target) {
  auto text = row.column_timestamp(index);
  if (!text) return std::unexpected(text.error());
  target = std::move(*text);
  return {};
}

// The four numbers are read and checked first. The texts then follow in column order, and the
// first failure is the one returned.
DbResult<FileItemView> read_item(const Statement& row) {
  FileItemView item;
  auto id = row.column_i64(0);
  auto width = row.column_i64(3);
  auto height = row.column_i64(4);
  auto size = row.column_i64(5);
  for (const auto* number : {&id, &width, &height, &size})
    if (!*number) return std::unexpected(number->error());
  item.id = *id;
  // Width and height keep their low 32 bits, size all 64: what was written
  // reads back unchanged.
  item.width = static_cast<std::uint32_t>(*width);
  item.height = static_cast<std::uint32_t>(*height);
  item.size = static_cast<std::uint64_t>(*size);
  // Each read runs only if the one before it succeeded, so status holds the first error and the
  // later columns are left unread.
  DbStatus status;
  (void)((status = read_text(row, 1, item.filename)) &&
         (status = read_text(row, 2, item.filepath)) && (status = read_text(row, 6, item.format)) &&
         (status = read_timestamp(row, 7, item.file_created_at)) &&
         (status = read_text(row, 8, item.thumbnail_name)) &&
         (status = read_text(row, 9, item.processing_status)));
  if (!status) return std::unexpected(status.error());
  // processing_error is the one nullable text column here, so it is read as an optional.
  auto error = row.column_optional_text(10);
  if (!error) return std::unexpected(error.error());
  item.processing_error = std::move(*error);
  (void)((status = read_timestamp(row, 11, item.created_at)) &&
         (status = read_timestamp(row, 12, item.updated_at)));
  if (!status) return std::unexpected(status.error());
  return item;
}

// Every row or none: one row that cannot be read fails the whole list.
DbResult<OJson> read_items(Statement& rows) {
  // An empty table gives an empty array. An error at any row drops the rows already read.
  OJson list = OJson::array();
  while (true) {
    auto more = rows.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return list;
    auto item = read_item(rows);
    if (!item) return std::unexpected(item.error());
    list.push_back(write_record(*item));
  }
}

// One prepared upsert for the whole call, bound straight from the items'
// texts in the call's arguments; each row written carries the time it was
// written at.
DbStatus write_items(Database& db, const std::vector<FileItemInput>& items) {
  // All items are written in one transaction. A failed bind or run returns before the commit is
  // reached.
  auto transaction = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto upsert = db.prepare(
      "INSERT INTO file_items ( filename, filepath, width, height, size, format, "
      "file_created_at, thumbnail_name, processing_status, processing_error, created_at, "
      "updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(filepath) DO UPDATE "
      "SET filename = excluded.filename, width = excluded.width, height = excluded.height, size "
      "= excluded.size, format = excluded.format, file_created_at = excluded.file_created_at, "
      "thumbnail_name = excluded.thumbnail_name, processing_status = excluded.processing_status, "
      "processing_error = excluded.processing_error, updated_at = excluded.updated_at");
  if (!upsert) return std::unexpected(upsert.error());
  // One TimestampTexts per call, so each row gets its own time while the date part is rebuilt at
  // most once a second.
  TimestampTexts times;
  for (const FileItemInput& item : items) {
    // The same time is bound to created_at and updated_at. On a filepath conflict the update list
    // leaves created_at out, so an existing row keeps its first created_at.
    const std::string& now = times.now();
    const auto error =
        item.processing_error ? std::optional(Unowned{*item.processing_error}) : std::nullopt;
    auto bound =
        upsert->bind_all(Unowned{item.filename}, Unowned{item.filepath}, item.width, item.height,
                         static_cast<std::int64_t>(item.size), Unowned{item.format},
                         Unowned{item.file_created_at}, Unowned{item.thumbnail_name},
                         Unowned{item.processing_status}, error, Unowned{now}, Unowned{now});
    if (!bound) return bound;
    if (auto ran = upsert->run(); !ran) return ran;
    (void)upsert->reset();
  }
  return transaction->commit();
}

// (page - 1) * perPage, refusing what cannot be bound as a signed 64-bit
// integer instead of wrapping around to a small offset.
DbResult<std::int64_t> page_offset(std::uint64_t page, std::uint64_t per_page) {
  // For example, page 3 with 20 per page gives offset 40. With per_page 0 the offset is 0 for any
  // page, even page 0. Otherwise page 0 is refused, and so is any product above INT64_MAX, such as
  // page 2^62 + 1 with 2 per page.
  const std::string out_of_range(kOutOfRangeConversion);
  if (per_page == 0) return 0;
  if (page == 0) return std::unexpected(out_of_range);
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, per_page, &offset) ||
      offset > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(out_of_range);
  return static_cast<std::int64_t>(offset);
}

DbResult<OJson> read_page(Database& db, std::uint64_t page, std::uint64_t per_page) {
  // The total counts every row in the table, not just this page.
  auto count = db.query("SELECT COUNT(*) FROM file_items");
  if (!count) return std::unexpected(count.error());
  if (auto row = count->first_row(); !row) return std::unexpected(row.error());
  auto total = count->column_i64(0);
  if (!total) return std::unexpected(total.error());

  // Newest first by id. LIMIT takes per_page, so per_page 0 gives an empty page with the total
  // still reported.
  auto rows = db.prepare(std::string(kSelectItems) + " ORDER BY id DESC LIMIT ? OFFSET ?");
  if (!rows) return std::unexpected(rows.error());
  if (auto bound = rows->bind_u64(1, per_page); !bound) return std::unexpected(bound.error());
  auto offset = page_offset(page, per_page);
  if (!offset) return std::unexpected(offset.error());
  if (auto bound = rows->bind(2, *offset); !bound) return std::unexpected(bound.error());
  auto items = read_items(*rows);
  if (!items) return items;
  // The answer is a two-element array: the page's items, then the total.
  return OJson::array({std::move(*items), static_cast<std::uint64_t>(*total)});
}

// Deletes in slices that stay within the engine's limits on parameters and
// statement length, all in one transaction.
DbStatus delete_paths(Database& db, const std::vector<std::string>& paths) {
  // Each placeholder after the first adds two characters (",?"), and 64 leaves room for the fixed
  // part of the statement. For example, a variable limit of 32766 and a length limit of 1'000'000
  // give slices of min(32766, 499968) = 32766 paths. The slice is never below 1.
  const std::size_t slice = static_cast<std::size_t>(
      std::max(1, std::min(db.variable_limit(), (db.sql_length_limit() - 64) / 2)));
  auto transaction = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  std::size_t start = 0;
  // The loop body runs at least once. Each slice's statement is built and prepared anew because
  // the last slice may be shorter.
  do {
    const std::size_t count = std::min(slice, paths.size() - start);
    std::string sql = "DELETE FROM file_items WHERE filepath IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (std::size_t i = 0; i < count; ++i)
      if (auto bound = statement->bind(static_cast<int>(i + 1), paths[start + i]); !bound)
        return bound;
    if (auto ran = statement->run(); !ran) return ran;
    start += count;
  } while (start < paths.size());
  return transaction->commit();
}

// Removes the plain files in `thumbs`; whatever cannot be listed or removed
// is passed over.
void remove_thumbnail_files() {
  // get_thumbs_dir creates the folder when it is missing, so a clear can leave a new, empty
  // `thumbs` behind.
  auto dir = get_thumbs_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator entries(*dir, ec);
  if (ec) return;
  // An error while advancing ends the walk. Only regular files are removed; subfolders and their
  // contents stay.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) fs::remove(it->path(), entry_ec);
  }
}

}  // namespace

std::expected<fs::path, std::string> get_thumbs_dir() {
  auto base = base_dir();
  if (!base) return std::unexpected(std::string("Failed to get exe directory"));
  fs::path dir = *base / "thumbs";
  std::error_code ec;
  // symlink_status does not follow links, so any existing entry is returned as it stands, a
  // dangling link or a plain file included, without checking that it is a folder.
  if (fs::exists(fs::symlink_status(dir, ec))) return dir;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected("Failed to create thumbs directory at " + dir.string() + ": " +
                           ec.message());
  return dir;
}

Outcome save_file_items(CommandContext&, std::vector<FileItemInput> items) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (auto saved = write_items(*db, items); !saved) return failed("save file items", saved.error());
  return OJson(nullptr);
}

Outcome get_file_items_paginated(CommandContext&, std::uint64_t page, std::uint64_t per_page) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto answer = read_page(*db, page, per_page);
  if (!answer) return failed("get file items", answer.error());
  return std::move(*answer);
}

Outcome get_all_file_items(CommandContext&) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view action = "get all file items";
  auto rows = db->prepare(std::string(kSelectItems) + " ORDER BY id DESC");
  if (!rows) return failed(action, rows.error());
  auto items = read_items(*rows);
  if (!items) return failed(action, items.error());
  return std::move(*items);
}

Outcome get_file_item_by_path(CommandContext&, std::string filepath) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  constexpr std::string_view action = "get file item";
  auto rows = db->query(std::string(kSelectItems) + " WHERE filepath = ?", filepath);
  if (!rows) return failed(action, rows.error());
  auto found = rows->step();
  if (!found) return failed(action, found.error());
  // No row with that path gives JSON null rather than an error.
  if (!*found) return OJson(nullptr);
  auto item = read_item(*rows);
  if (!item) return failed(action, item.error());
  return write_record(*item);
}

Outcome update_file_processing_status(CommandContext&, std::string filepath, std::string status,
                                      std::optional<std::string> error) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // A missing error is stored as empty text. A path with no row updates nothing and still
  // succeeds.
  auto updated = db->execute(
      "UPDATE file_items SET processing_status = ?, processing_error = ?, updated_at = ? WHERE "
      "filepath = ?",
      status, error.value_or(""), now_text(), filepath);
  if (!updated) return failed("update file status", updated.error());
  return OJson(nullptr);
}

Outcome clear_file_items(CommandContext&) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // The rows go first; when their delete fails, the thumbnail files are left in place.
  if (auto cleared = db->execute("DELETE FROM file_items"); !cleared)
    return failed("clear file items", cleared.error());
  remove_thumbnail_files();
  return OJson(nullptr);
}

Outcome delete_file_items(CommandContext&, std::vector<std::string> filepaths) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  if (auto deleted = delete_paths(*db, filepaths); !deleted)
    return failed("delete file items", deleted.error());
  return OJson(nullptr);
}

}  // namespace velto::store
