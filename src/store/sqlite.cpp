/*
 * Wraps SQLite's C API in owning types whose failures come back as expected values carrying text
 * for the user. Database::open makes the connection, records whether the file system allows
 * writes, and turns on extended result codes and a busy timeout. Database::prepare hands out
 * Statements that borrow its handle to bind, step and read columns, and each column reader checks
 * the storage class before reading. Every engine error passes through engine_message, which adds
 * advice when the file is damaged or read-only. Transaction sends BEGIN through Database::execute
 * and, in its destructor, rolls back unless commit succeeded.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <limits>

namespace velto::store {

namespace {

// Any code that is not one of the four listed, SQLITE_BLOB included, is named "Blob" in
// type_error's message.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

std::string out_of_range(std::int64_t value, int index) {
  return "Integer " + std::to_string(value) + " out of range at index " + std::to_string(index);
}

// What the user can do about a failure that every command meets alike until
// the file changes, naming the file; empty for any other failure. A file that
// is no database, or one whose pages contradict each other, is never changed
// for it. A store that cannot be written is still read.
std::string file_advice(int extended_code, const std::string& file) {
  // The low byte of an extended code is its primary code, so this one switch also covers every
  // extended form, such as SQLITE_READONLY_DIRECTORY under SQLITE_READONLY.
  switch (extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "the database file " + file +
             " is damaged; move it aside to start with an empty one (the program leaves it as it "
             "is)";
    case SQLITE_READONLY:
      // A file removed or replaced while open is another matter.
      if (extended_code == SQLITE_READONLY_DBMOVED) return "";
      // The journal beside the file could not be made.
      if (extended_code == SQLITE_READONLY_DIRECTORY)
        return "the folder of the database file " + file +
               " is read-only, so nothing can be changed; make the folder writable to change "
               "settings, the library or the logs";
      return "the database file " + file +
             " is read-only, so nothing can be changed; make it writable to change settings, the "
             "library or the logs";
    default:
      return "";
  }
}

// The engine's message for the failure just reported on `db`, with the
// advice above where there is some.
std::string engine_message(sqlite3* db) {
  // The message is copied at once because a later API call on the same connection may overwrite
  // sqlite3_errmsg's buffer.
  std::string message = sqlite3_errmsg(db);
  const char* file = sqlite3_db_filename(db, "main");
  // An in-memory or temporary database has no file name, so there is no file to give advice about.
  if (file == nullptr || *file == '\0') return message;
  const std::string advice = file_advice(sqlite3_extended_errcode(db), file);
  return advice.empty() ? message : message + ": " + advice;
}

// Whether the store behind a connection can take writes, as the file system
// answers for this process: the engine opens a file it may not write
// read-only, and a write needs its journal beside the file.
bool can_write(sqlite3* db, const std::filesystem::path& file) {
  // Only 1 means read-only; the other results, 0 for writable and -1 for no such schema, fall
  // through to the folder check.
  if (sqlite3_db_readonly(db, "main") == 1) return false;
  // A bare name such as "velto.db" has no parent, so the current directory is checked.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // AT_EACCESS checks the effective ids. Creating the journal needs both write and search
  // permission on the folder.
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held now is released before the other one is taken over; finalizing a null
    // statement does nothing.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error() const { return engine_message(db_); }

DbStatus Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbStatus Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes before returning, so the caller's view may
  // end right after this call.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

DbStatus Statement::bind(int index, Unowned value) {
  // SQLITE_STATIC means no copy: the text must stay alive and unchanged until the statement is
  // reset or the parameter is rebound.
  if (sqlite3_bind_text64(stmt_, index, value.text.data(), value.text.size(), SQLITE_STATIC,
                          SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

DbStatus Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbStatus Statement::bind_u64(int index, std::uint64_t value) {
  // 2^63 is 9223372036854775808, which is one more than INT64_MAX, so it is refused; 2^63-1 still
  // binds.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(std::string(kOutOfRangeConversion));
  return bind(index, static_cast<std::int64_t>(value));
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

DbStatus Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

DbStatus Statement::reset() {
  // sqlite3_reset repeats the last step's error, which was already reported.
  sqlite3_reset(stmt_);
  // Clearing the bindings makes any parameter that is not bound again NULL instead of keeping its
  // old value, and drops the pointers to Unowned text.
  sqlite3_clear_bindings(stmt_);
  return {};
}

DbStatus Statement::first_row() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  // On success the statement is left on its first row, so the column readers can read it.
  if (!*row) return std::unexpected(std::string(kNoRows));
  return {};
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return "Invalid column type " + std::string(storage_class_name(column_type(index))) +
         " at index: " + std::to_string(index) + ", name: " + (name ? name : "");
}

DbResult<std::int64_t> Statement::column_i64(int index) const {
  // Nothing is converted: a REAL 1.0 or a TEXT "5" gets the type error, not a number.
  if (column_type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return sqlite3_column_int64(stmt_, index);
}

DbResult<std::int32_t> Statement::column_i32(int index) const {
  auto value = column_i64(index);
  if (!value) return std::unexpected(value.error());
  // For example, 3000000000 is more than 2147483647, so the answer is "Integer 3000000000 out of
  // range at index 0" when the index is 0.
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(out_of_range(*value, index));
  return static_cast<std::int32_t>(*value);
}

DbResult<std::optional<std::uint32_t>> Statement::column_optional_u32(int index) const {
  // NULL is checked first because column_i64 would refuse it as a type error.
  if (column_type(index) == SQLITE_NULL) return std::optional<std::uint32_t>{};
  auto value = column_i64(index);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(out_of_range(*value, index));
  return static_cast<std::uint32_t>(*value);
}

DbResult<bool> Statement::column_bool(int index) const {
  auto value = column_i64(index);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

DbResult<std::string> Statement::column_text(int index) const {
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // The length is taken after the text is fetched, so it counts the UTF-8 bytes and keeps any
  // embedded NULs. An empty value may come back as a null pointer.
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

DbResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_type(index) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(index);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

DbResult<std::string> Statement::column_timestamp(int index) const {
  int type = column_type(index);
  // NULL and BLOB values go to column_text, which refuses them with the type error.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return column_text(index);
  // Asking for text converts the value in place; its storage class is no
  // longer looked at afterwards.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

// ---- Database ----

DbResult<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // With NOMUTEX, one connection must not be used from two threads at the same time.
  int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The engine may still allocate a handle when opening fails, and that handle has to be closed;
    // closing a null handle does nothing.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return std::unexpected(message + ": " + file.string());
  }
  Database db(raw);
  // The flag is worked out once, here, and is not checked again later.
  db.read_only_ = !can_write(raw, file);
  // Extended codes let file_advice tell a read-only folder apart from a read-only file.
  sqlite3_extended_result_codes(raw, 1);
  // If this fails, returning destroys db, and that closes the handle.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(db.error_message());
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), read_only_(other.read_only_) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    read_only_ = other.read_only_;
  }
  return *this;
}

// A failure to close is of no use to anybody at this point.
Database::~Database() { sqlite3_close_v2(db_); }

std::string Database::error_message() const { return engine_message(db_); }

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // No tail pointer is asked for, so only the first statement in `sql` is compiled and anything
  // after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    std::string message = error_message();
    int offset = sqlite3_error_offset(db_);
    // An offset is added only for a plain SQLITE_ERROR, such as a syntax error; the engine reports
    // -1 when it has no position.
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0)
      message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
    return std::unexpected(message);
  }
  return Statement(db_, raw);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::variable_limit() const {
  // Passing -1 reads the limit without changing it.
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

int Database::sql_length_limit() const { return sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, -1); }

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Database& db, Kind kind) {
  auto status = db.execute(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!status) return std::unexpected(status.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // A destructor cannot report a failed rollback. db_ is null after a successful commit or a move,
  // and then nothing is sent.
  if (db_) (void)db_->execute("ROLLBACK");
}

DbStatus Transaction::commit() {
  auto status = db_->execute("COMMIT");
  // A failed COMMIT keeps db_ set, so the destructor still rolls back.
  if (status) db_ = nullptr;
  return status;
}

}  // namespace velto::store
