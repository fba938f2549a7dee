// A store on a real database file in a fresh temporary folder, with a raw
// connection of its own for looking at and poking the data.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/paths.h"
#include "store/clock.h"
#include "test_support.h"

namespace velto::testing {

using Row = std::vector<std::optional<std::string>>;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_tests(dir_.path()); }
  void TearDown() override {
    store::set_clock_for_tests({});
    set_base_dir_for_tests(std::nullopt);
  }

  std::filesystem::path db_path() const { return dir_.path() / "velto.db"; }

  // Runs a command and expects an answer.
  OJson ok(const std::string& name, const Json& args = Json::object()) {
    Outcome outcome = call(name, args);
    EXPECT_TRUE(outcome.has_value()) << name << ": " << outcome.error();
    return outcome ? *outcome : OJson();
  }
  // Runs a command and expects an error text.
  std::string fails(const std::string& name, const Json& args = Json::object()) {
    Outcome outcome = call(name, args);
    EXPECT_FALSE(outcome.has_value()) << name << " answered " << dump_json(*outcome);
    return outcome ? "" : outcome.error();
  }

  // Every row of a query on a raw connection, values as text (NULL as none).
  std::vector<Row> rows(const std::string& sql) {
    sqlite3* db = raw();
    std::vector<Row> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                           : std::nullopt);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() || !r[0][0] ? "<none>" : *r[0][0];
  }
  void exec(const std::string& sql) {
    sqlite3* db = raw();
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // A fixed clock that tests move by hand.
  void set_time(std::chrono::system_clock::time_point when) {
    store::set_clock_for_tests([when] { return when; });
  }

 private:
  sqlite3* raw() {
    sqlite3* db = nullptr;
    sqlite3_open(db_path().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  TempDir dir_;

 protected:
  const std::filesystem::path& dir() const { return dir_.path(); }
};

inline std::chrono::system_clock::time_point at(int seconds, int nanos = 0) {
  using namespace std::chrono;
  return sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + std::chrono::seconds{seconds} +
         nanoseconds{nanos};
}

}  // namespace velto::testing
