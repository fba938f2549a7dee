// A small owning layer over SQLite's C API: a connection, prepared
// statements, a transaction guard and column readers that check the storage
// class. Every failure is a value carrying the text the commands show.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace velto::store {

template <class T>
using DbResult = std::expected<T, std::string>;
using DbStatus = std::expected<void, std::string>;

// The binding of an unsigned value of 2^63 or more as a signed integer.
inline constexpr std::string_view kOutOfRangeConversion =
    "out of range integral type conversion attempted";
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Text that stays alive and unchanged until the statement is reset: the engine
// reads it where it lies instead of taking a copy.
struct Unowned {
  std::string_view text;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQLite.
  DbStatus bind(int index, std::int64_t value);
  DbStatus bind(int index, std::string_view value);
  DbStatus bind(int index, std::nullptr_t);
  DbStatus bind(int index, Unowned value);
  DbStatus bind_u64(int index, std::uint64_t value);  // fails from 2^63 on
  template <class T>
  DbStatus bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  DbStatus bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  DbStatus bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t> &&
           !std::is_same_v<T, std::uint64_t>) DbStatus bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }

  // Binds the values to parameters 1, 2, ... in order.
  template <class... Ts>
  DbStatus bind_all(const Ts&... values) {
    int index = 0;
    DbStatus status;
    (void)((status = bind(++index, values), status.has_value()) && ...);
    return status;
  }

  // True when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps until the statement is done, ignoring any rows.
  DbStatus run();
  // Makes the statement ready to run again with new values.
  DbStatus reset();
  // Steps once and fails with "Query returned no rows" when there is no row.
  DbStatus first_row();

  // Column readers; columns count from 0. Each refuses a value of another
  // storage class with "Invalid column type {kind} at index: {i}, name: {name}".
  DbResult<std::int64_t> column_i64(int index) const;
  DbResult<std::int32_t> column_i32(int index) const;  // plus "Integer {v} out of range ..."
  DbResult<std::optional<std::uint32_t>> column_optional_u32(int index) const;
  DbResult<bool> column_bool(int index) const;  // an integer; anything but 0 is true
  DbResult<std::string> column_text(int index) const;
  DbResult<std::optional<std::string>> column_optional_text(int index) const;
  // A DATETIME column: text, or a number that the column's numeric affinity
  // made of a numeric-looking text, read back as SQLite's text of it.
  DbResult<std::string> column_timestamp(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error() const;
  std::string type_error(int index) const;
  int column_type(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens `file` read-write, creating it, with URI names and no mutex; a
  // file that this process may not write, or one in a folder it may not
  // write, is opened for reading only.
  static DbResult<Database> open(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  DbResult<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs one statement.
  template <class... Ts>
  DbStatus execute(std::string_view sql, const Ts&... values) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(values...); !bound) return bound;
    return statement->run();
  }

  // Prepares and binds a query; the caller steps through its rows.
  template <class... Ts>
  DbResult<Statement> query(std::string_view sql, const Ts&... values) {
    auto statement = prepare(sql);
    if (!statement) return statement;
    if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
    return statement;
  }

  std::int64_t last_insert_rowid() const;
  int variable_limit() const;
  int sql_length_limit() const;
  sqlite3* handle() const { return db_; }
  // True when the file system refused writes at open: every write then fails
  // with a text that names the file and says it is read-only.
  bool read_only() const { return read_only_; }
  std::string error_message() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
};

// Begins a transaction and rolls it back on destruction unless committed.
//
// A transaction that writes begins Immediate: it takes the write lock at once,
// waiting for it within the busy timeout. A deferred one that has read takes
// the lock only at its first write, and then the engine cannot wait for it
// (two readers waiting for each other's lock would never get it): it fails
// at once with "database is locked".
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static DbResult<Transaction> begin(Database& db, Kind kind);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  DbStatus commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace velto::store
