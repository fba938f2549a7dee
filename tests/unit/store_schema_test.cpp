/*
 * Checks the store's SQLite layer on a real database file kept by the StoreTest fixture. It covers
 * timestamp text, the schema and Default profile seeded by the first command, reseeding a Default
 * that has gone missing, concurrent first commands, and how connection, set-up, damage, compile,
 * column-reading and lock errors are worded. Tests drive the store through commands with ok, fails
 * and call, then inspect or alter the file directly with value, rows and exec. set_time fixes the
 * clock beforehand, so stored stamps can be compared as exact text.
 */
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

using Schema = StoreTest;

// A fraction appears only for non-zero nanoseconds, padded to the shortest of 3, 6 or 9 digits
// that holds it exactly. 250,000,000 ns gives .250, 1,000 gives .000001, and 100 needs all nine,
// .000000100.
TEST(StoreTimestamp, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  struct Case {
    int nanos;
    const char* text;
  } cases[] = {
      {0, "2024-05-06T07:08:09+00:00"},
      {250'000'000, "2024-05-06T07:08:09.250+00:00"},
      {1'000, "2024-05-06T07:08:09.000001+00:00"},
      {123'456'000, "2024-05-06T07:08:09.123456+00:00"},
      {100, "2024-05-06T07:08:09.000000100+00:00"},
      {999'999'999, "2024-05-06T07:08:09.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::timestamp_text(at(9, c.nanos)), c.text);
  // A zero time_point is the epoch and prints with no fraction.
  EXPECT_EQ(store::timestamp_text(std::chrono::system_clock::time_point{}),
            "1970-01-01T00:00:00+00:00");
}

TEST_F(Schema, FreshDatabaseHasTablesIndexesForeignKeysAndTheDefaultProfile) {
  // The clock is set before the first command, so the seeded rows' created_at and updated_at equal
  // the stamp checked below.
  set_time(at(9, 250'000'000));
  auto overview = ok("get_settings_overview");
  ASSERT_TRUE(std::filesystem::exists(db_path()));

  // The LIKE filter keeps SQLite's internal tables, such as sqlite_sequence that AUTOINCREMENT
  // creates, out of the list.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name"),
            (std::vector<Row>{{"file_items"},
                              {"processing_log_items"},
                              {"processing_logs"},
                              {"setting_details"},
                              {"settings"}}));
  // Only idx_-prefixed indexes are listed; SQLite names the indexes it makes for UNIQUE columns
  // sqlite_autoindex_, so those are left out.
  EXPECT_EQ(
      rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
           "ORDER BY name"),
      (std::vector<Row>{
          {"idx_file_items_created_at"}, {"idx_file_items_filepath"}, {"idx_file_items_status"}}));
  // sqlite_master keeps the CREATE text as it was written, indentation included, so this pins the
  // exact statement the set-up ran.
  EXPECT_EQ(value("SELECT sql FROM sqlite_master WHERE name='processing_logs'"),
            "CREATE TABLE processing_logs (\n"
            "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "                total_files INTEGER NOT NULL,\n"
            "                processed_files INTEGER NOT NULL,\n"
            "                successful_files INTEGER NOT NULL,\n"
            "                failed_files INTEGER NOT NULL,\n"
            "                start_time DATETIME NOT NULL,\n"
            "                end_time DATETIME NOT NULL,\n"
            "                settings_summary TEXT NOT NULL,\n"
            "                created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
            "            )");

  const std::string stamp = "2024-05-06T07:08:09.250+00:00";
  // The overview answers with camelCase keys, while the stored columns are snake_case; both stamps
  // equal the frozen clock.
  EXPECT_EQ(dump_json(overview),
            R"([{"id":1,"name":"Default","description":"Default image processing settings",)"
            R"("createdAt":")" +
                stamp + R"(","updatedAt":")" + stamp + R"("}])");
  // Default is seeded with 24 detail rows, and the two after-process keys are not among them.
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details WHERE setting_id = 1"), "24");
  EXPECT_EQ(rows("SELECT DISTINCT created_at, updated_at FROM setting_details"),
            (std::vector<Row>{{stamp, stamp}}));
  EXPECT_EQ(value("SELECT value FROM setting_details WHERE key = 'dpi'"), "72");
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details WHERE key IN "
                  "('open_output_folder_after_process', 'clear_list_after_process')"),
            "0");

  // Every connection the store opens enforces foreign keys.
  auto db = store::open_db();
  ASSERT_TRUE(db);
  auto fk = db->query("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && fk->first_row());
  EXPECT_EQ(*fk->column_i64(0), 1);
  // No profile has setting_id 999, so the foreign key refuses the row, and SQLite's own text is
  // passed through as the error.
  EXPECT_EQ(store::insert_setting_detail(*db, "999", "dpi", "1", "t", "t").error(),
            "FOREIGN KEY constraint failed");
}

// Once seeded, further commands add nothing. Each case below then removes or renames Default, and
// the next command seeds a new Default with its own 24 rows.
TEST_F(Schema, LaterCommandsChangeNothingAndADefaultThatIsGoneIsSeededAnew) {
  ok("get_settings_overview");
  ok("get_processing_logs_count");
  EXPECT_EQ(value("SELECT COUNT(*) FROM settings"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details"), "24");

  // A rename to lowercase 'default' still leaves no 'Default', so the presence check is
  // case-sensitive: renamed rows stay, and the new Default is added after them in id order.
  struct Case {
    const char* change;
    const char* expected_names;
  } cases[] = {
      {"DELETE FROM settings WHERE name = 'Default'", "Default"},
      {"UPDATE settings SET name = 'default' WHERE name = 'Default'", "default,Default"},
      {"UPDATE settings SET name = 'Mine' WHERE name = 'Default'", "default,Mine,Default"},
  };
  // AUTOINCREMENT never reuses an id, so each new Default must get a larger id than the one
  // before, even after a delete.
  int previous_id = 1;
  for (const auto& c : cases) {
    exec(c.change);
    ok("get_processing_logs_count");
    EXPECT_EQ(value("SELECT group_concat(name) FROM (SELECT name FROM settings ORDER BY id)"),
              c.expected_names);
    int id = std::stoi(value("SELECT id FROM settings WHERE name = 'Default'"));
    EXPECT_GT(id, previous_id);
    previous_id = id;
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM setting_details WHERE setting_id = " + std::to_string(id)),
        "24");
  }
  // Four profiles remain; the cascade took the deleted one's rows with it.
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details"), std::to_string(4 * 24));
}

// Eight threads send the first command together. Seeding must happen once, so every answer lists
// exactly one profile and only one set of 24 rows exists.
TEST_F(Schema, EightFirstCommandsAtOnceAllSucceedWithOneDefault) {
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(std::async(std::launch::async, [] { return call("get_settings_overview"); }));
  for (auto& answer : answers) {
    Outcome outcome = answer.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->size(), 1u);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM settings"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details"), "24");
}

TEST_F(Schema, ConnectionAndSetUpFailuresAreWordedAsTheCommandsShare) {
  // A settings table of the key/value layout stops the seed and stays as it is.
  exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME)");
  // The seeding insert names a column that this key/value table lacks; the engine's text follows
  // the shared "Failed to initialize database: " prefix. The row count of 0 shows nothing was
  // written.
  EXPECT_EQ(fails("get_settings_overview"),
            "Failed to initialize database: table settings has no column named name");
  EXPECT_EQ(fails("get_processing_settings"),
            "Failed to initialize database: table settings has no column named name");
  EXPECT_EQ(value("SELECT COUNT(*) FROM settings"), "0");

  // A folder the file cannot be created in.
  const auto missing = dir() / "missing";
  // The base folder does not exist, so opening fails before any set-up, and the message carries
  // SQLite's text and the full velto.db path.
  set_base_dir_for_tests(missing);
  EXPECT_EQ(fails("get_settings_overview"),
            "Failed to connect to database: unable to open database file: " +
                (missing / "velto.db").string());
}

std::string file_bytes(const std::filesystem::path& file) {
  // Reads the file as raw bytes, so each damaged variant can be compared byte for byte after the
  // commands ran.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file that is no database, or whose pages do not hold together, fails
// every command with a text that names the file and what to do, and is left
// exactly as it was.
TEST_F(Schema, ADamagedDatabaseIsNamedAndLeftAsItIs) {
  ok("get_settings_overview");
  // 300 rows with 400-byte summaries grow the file past 16 pages of 4096 bytes, enough room for
  // the page-level damage below.
  for (int i = 0; i < 300; ++i)
    exec(
        "INSERT INTO processing_logs (total_files, processed_files, successful_files, "
        "failed_files, start_time, end_time, settings_summary) VALUES (1, 1, 1, 0, 'a', 'b', '" +
        std::string(400, 's') + "')");
  const std::string healthy = file_bytes(db_path());
  ASSERT_GT(healthy.size(), 16 * 4096u);
  std::string random(healthy.size(), '\0');
  // A fixed seed keeps the random variant identical from run to run.
  std::mt19937 generator(7);
  for (char& c : random) c = static_cast<char>(generator());
  std::string header_overwritten = healthy;
  // SQLite's header string fills the first 16 bytes, so overwriting them alone makes the file
  // unrecognisable.
  header_overwritten.replace(0, 16, 16, 'x');
  std::string pages_overwritten = healthy;
  // Pages two through nine are filled with 0x5a while the header stays intact, so the file opens
  // but its b-tree pages are broken.
  pages_overwritten.replace(4096, 8 * 4096, 8 * 4096, '\x5a');
  const std::pair<const char*, std::string> damaged[] = {
      {"random bytes", random},
      {"header overwritten", header_overwritten},
      {"pages overwritten", pages_overwritten},
      {"cut after its first page", healthy.substr(0, 4096)},
      {"cut in the middle of a page", healthy.substr(0, 4096 * 3 + 100)},
  };
  // Whatever prefix the failing step adds, every variant must end with this suffix naming the
  // file.
  const std::string damage = ": the database file " + db_path().string() +
                             " is damaged; move it aside to start with an empty one (the "
                             "program leaves it as it is)";
  for (const auto& [variant, bytes] : damaged) {
    SCOPED_TRACE(variant);
    std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << bytes;
    const std::string error = fails("get_processing_logs_count");
    EXPECT_TRUE(error.starts_with("Failed to ")) << error;
    EXPECT_TRUE(error.ends_with(damage)) << error;
    EXPECT_NE(fails("get_settings_overview").find(damage), std::string::npos);
    // After two failing commands the bytes are unchanged, so no repair or new schema was written
    // over the damaged file.
    EXPECT_EQ(file_bytes(db_path()), bytes);
  }
}

TEST_F(Schema, CompileErrorsNameTheStatementAndOffset) {
  auto db = store::open_db();
  ASSERT_TRUE(db);
  // The message adds the statement and the byte offset of the fault; "nope" starts at offset 7.
  // The missing-table case carries no such suffix.
  EXPECT_EQ(db->prepare("SELECT nope FROM sqlite_master").error(),
            "no such column: nope in SELECT nope FROM sqlite_master at offset 7");
  EXPECT_EQ(db->prepare("SELECT * FROM missing").error(), "no such table: missing");
}

TEST_F(Schema, ColumnReadersCheckTheStorageClassAndRange) {
  auto db = store::open_db();
  ASSERT_TRUE(db);
  // Each column has a different storage class or value, so every reader's type and range check can
  // be hit.
  auto row = db->query(
      "SELECT 'x' AS t, 3000000000 AS big, NULL AS n, 1.5 AS r, x'00' AS b, -1 AS neg, "
      "12345 AS stamp");
  ASSERT_TRUE(row && row->first_row());
  EXPECT_EQ(row->column_i64(0).error(), "Invalid column type Text at index: 0, name: t");
  // 3000000000 exceeds the int32 range, so column_i32 refuses it, while column_optional_u32
  // accepts it below. The unsigned reader refuses -1 and maps NULL to nullopt.
  EXPECT_EQ(row->column_i32(1).error(), "Integer 3000000000 out of range at index 1");
  EXPECT_EQ(row->column_text(2).error(), "Invalid column type Null at index: 2, name: n");
  EXPECT_EQ(row->column_i64(3).error(), "Invalid column type Real at index: 3, name: r");
  EXPECT_EQ(row->column_text(4).error(), "Invalid column type Blob at index: 4, name: b");
  EXPECT_EQ(row->column_optional_u32(5).error(), "Integer -1 out of range at index 5");
  EXPECT_EQ(*row->column_optional_u32(2), std::nullopt);
  EXPECT_EQ(*row->column_optional_u32(1), 3000000000u);
  // column_timestamp takes integer and real columns as their text, but not NULL.
  EXPECT_EQ(*row->column_timestamp(6), "12345");
  EXPECT_EQ(*row->column_timestamp(3), "1.5");
  EXPECT_EQ(row->column_timestamp(2).error(), "Invalid column type Null at index: 2, name: n");

  auto bound = db->prepare("SELECT ?");
  ASSERT_TRUE(bound);
  // 2^63 is one past the int64 maximum, SQLite's widest integer, so binding it as unsigned is
  // refused.
  EXPECT_EQ(bound->bind_u64(1, 1ull << 63).error(),
            "out of range integral type conversion attempted");
}

TEST_F(Schema, ACommandWaitsForALockUpToTheBusyTimeout) {
  ok("get_processing_logs_count");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Released while the command waits: the command goes through.
  auto waiting = std::async(std::launch::async, [] { return call("get_processing_logs_count"); });
  // The 300 ms pause lets the command start and block on the exclusive lock. The command still
  // succeeds after COMMIT, so it was waiting longer than this.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  Outcome released = waiting.get();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(*released, 0);

  // Held beyond the timeout: the command fails with the engine's text.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The holder keeps its lock for the whole call, so this write waits out the busy timeout and
  // fails with SQLite's "database is locked".
  std::string error = fails("save_processing_log", Json::parse(R"({"log": {"totalFiles": 1,
      "processedFiles": 1, "successfulFiles": 1, "failedFiles": 0, "startTime": "a",
      "endTime": "b", "settingsSummary": "c"}})"));
  EXPECT_TRUE(error.ends_with("database is locked")) << error;
  // Releasing the lock and closing the handle leaves the file usable for the fixture's teardown.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

}  // namespace
}  // namespace velto::testing
