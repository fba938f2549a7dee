/*
 * Tests the processing-log commands on a real database in the fixture's temporary folder. Each
 * test calls commands by name through ok or fails and then checks the stored rows over a raw
 * connection with value, rows and exec. log_json and item_json build valid arguments, which tests
 * alter to provoke errors. RunLogs adds open_run_log, and the last two tests call
 * store::record_run_file directly under a clock fixed with set_time. Each test starts on an empty
 * store, so ids count from 1.
 */
#include <fstream>
#include <regex>
#include <set>

#include "store/store.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

using ProcessingLogs = StoreTest;

// All counts equal total with no failures, and there is no id or createdAt, which the first test
// shows the store ignores when sent.
Json log_json(int total = 2) {
  return {{"totalFiles", total},
          {"processedFiles", total},
          {"successfulFiles", total},
          {"failedFiles", 0},
          {"startTime", "2024-01-01T00:00:00.000Z"},
          {"endTime", "2024-01-01T00:01:00.000Z"},
          {"settingsSummary", "JPG 85%"}};
}

// Leaves out the optional width, height, format and error fields, so they read back as null. logId
// must name a saved log, or the save fails its foreign key.
Json item_json(std::int64_t log_id, const std::string& name) {
  return {{"logId", log_id},  {"filename", name},      {"filepath", "/in/" + name},
          {"fileSize", 1000}, {"resizeApplied", true}, {"watermarkApplied", false},
          {"success", true}};
}

// The sent id 7 and createdAt "sent" are discarded: the log gets id 1 and a created time from the
// engine.
TEST_F(ProcessingLogs, SavedLogsAndItemsReadBackWithTheEnginesCreatedAt) {
  Json log = log_json();
  log["id"] = 7;
  log["createdAt"] = "sent";
  auto id = ok("save_processing_log", {{"log", log}});
  EXPECT_EQ(id, 1);

  Json full = item_json(1, "a.jpg");
  full["originalWidth"] = 4000;
  full["originalHeight"] = 3000;
  full["outputFormat"] = "png";
  full["errorMessage"] = "none";
  // b.jpg is saved first, so it gets id 1 and leads the item list, which is ordered by id.
  EXPECT_EQ(ok("save_processing_log_item", {{"item", item_json(1, "b.jpg")}}), 1);
  EXPECT_EQ(ok("save_processing_log_item", {{"item", full}}), 2);
  // Booleans are stored as integers, so true, false, true concatenate to "101".
  EXPECT_EQ(value("SELECT resize_applied || watermark_applied || success FROM "
                  "processing_log_items WHERE id = 1"),
            "101");

  auto logs = ok("get_processing_logs", {{"offset", 0}, {"limit", 100}});
  ASSERT_EQ(logs.size(), 1u);
  // Only the shape is checked, because the value comes from the real clock at insert time.
  const std::string created = logs[0]["createdAt"];
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << created;
  EXPECT_EQ(dump_json(logs[0]),
            R"({"id":1,"totalFiles":2,"processedFiles":2,"successfulFiles":2,)"
            R"("failedFiles":0,"startTime":"2024-01-01T00:00:00.000Z",)"
            R"("endTime":"2024-01-01T00:01:00.000Z","settingsSummary":"JPG 85%",)"
            R"("createdAt":")" +
                created + R"("})");

  auto items = ok("get_processing_log_items", {{"logId", 1}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(dump_json(items[0]),
            R"({"id":1,"logId":1,"filename":"b.jpg","filepath":"/in/b.jpg","fileSize":1000,)"
            R"("originalWidth":null,"originalHeight":null,"resizeApplied":true,)"
            R"("watermarkApplied":false,"outputFormat":null,"success":true,"errorMessage":null,)"
            R"("createdAt":")" +
                std::string(items[0]["createdAt"]) + R"("})");
  EXPECT_EQ(items[1]["originalWidth"], 4000);
  EXPECT_EQ(items[1]["outputFormat"], "png");
  EXPECT_EQ(ok("get_processing_logs_count"), 1);
  EXPECT_EQ(ok("get_processing_log_items_count", {{"logId", 1}}), 2);
}

TEST_F(ProcessingLogs, ArgumentsAndForeignKeysAreChecked) {
  Json too_many = log_json();
  // One past the largest i32 is rejected while the arguments are parsed.
  too_many["totalFiles"] = 2147483648ll;
  EXPECT_EQ(fails("save_processing_log", {{"log", too_many}}),
            "invalid args `log` for command `save_processing_log`: invalid value: integer "
            "`2147483648`, expected i32");
  Json negative_width = item_json(1, "x");
  negative_width["originalWidth"] = -1;
  EXPECT_EQ(fails("save_processing_log_item", {{"item", negative_width}}),
            "invalid args `item` for command `save_processing_log_item`: invalid value: integer "
            "`-1`, expected u32");
  // An array is read by position and must hold all 13 fields of the item.
  EXPECT_EQ(fails("save_processing_log_item", {{"item", Json::array({nullptr, 1})}}),
            "invalid args `item` for command `save_processing_log_item`: invalid length 2, "
            "expected struct ProcessingLogItem with 13 elements");
  Json no_success = item_json(1, "x");
  no_success.erase("success");
  EXPECT_EQ(fails("save_processing_log_item", {{"item", no_success}}),
            "invalid args `item` for command `save_processing_log_item`: missing field `success`");
  // Argument errors come before any connection is opened, so no database file has been made yet.
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  // The largest i32 is accepted, and this first save creates the file.
  EXPECT_EQ(ok("save_processing_log", {{"log", log_json(2147483647)}}), 1);
  // No log has id 99.
  EXPECT_EQ(fails("save_processing_log_item", {{"item", item_json(99, "x")}}),
            "Failed to save processing log item: FOREIGN KEY constraint failed");
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_log_items"), "0");
}

TEST_F(ProcessingLogs, TiedTimestampsStillPageWithoutRepeats) {
  for (int i = 0; i < 5; ++i) ok("save_processing_log", {{"log", log_json()}});
  // All five logs tie on created_at except log 2, which is one second later. Ordering is newest
  // first with ties broken by id descending, so pages of two at offsets 0, 2 and 4 give 2,5 / 4,3
  // / 1 without repeats or gaps.
  exec("UPDATE processing_logs SET created_at = '2024-01-01 00:00:00'");
  exec("UPDATE processing_logs SET created_at = '2024-01-01 00:00:01' WHERE id = 2");
  std::vector<std::int64_t> seen;
  for (int offset = 0; offset < 5; offset += 2)
    for (const auto& log : ok("get_processing_logs", {{"offset", offset}, {"limit", 2}}))
      seen.push_back(log["id"]);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 5, 4, 3, 1}));
  // A negative offset and a limit of -1 still answer with all five logs rather than an error.
  EXPECT_EQ(ok("get_processing_logs", {{"offset", -5}, {"limit", -1}}).size(), 5u);

  for (int i = 0; i < 15; ++i)
    ok("save_processing_log_item", {{"item", item_json(1, std::to_string(i))}});
  exec("UPDATE processing_log_items SET created_at = '2024-01-01 00:00:00'");
  std::vector<std::int64_t> items;
  // With 15 tied items, offsets 0, 10 and 20 return 10, 5 and 0 items, in ascending id order.
  for (int offset : {0, 10, 20})
    for (const auto& item : ok("get_processing_log_items_paginated",
                               {{"logId", 1}, {"offset", offset}, {"limit", 10}}))
      items.push_back(item["id"]);
  ASSERT_EQ(items.size(), 15u);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], std::int64_t(i + 1));
  EXPECT_EQ(ok("get_processing_log_items_count", {{"logId", 1}}), 15);
  // Log 2 exists but has no items, so the answer is an empty list.
  EXPECT_EQ(ok("get_processing_log_items", {{"logId", 2}}).size(), 0u);
}

TEST_F(ProcessingLogs, RowsThatCannotBeReadAreLeftOutAndStillCounted) {
  for (int i = 0; i < 3; ++i) ok("save_processing_log", {{"log", log_json()}});
  for (int i = 0; i < 3; ++i) ok("save_processing_log_item", {{"item", item_json(1, "f")}});
  // 2147483648 does not fit the i32 totalFiles, so log 2 is dropped from the list. COUNT(*) does
  // not read the columns, so the count stays 3.
  exec("UPDATE processing_logs SET total_files = 2147483648 WHERE id = 2");
  exec(
      "UPDATE processing_logs SET start_time = 20240101 WHERE id = 3");  // a number is read as text
  // Item 1's width overflows u32, and item 2's 'yes' is not a boolean. Both items are dropped from
  // the list, leaving only item 3, while the count stays 3.
  exec("UPDATE processing_log_items SET original_width = 4294967296 WHERE id = 1");
  exec("UPDATE processing_log_items SET success = 'yes' WHERE id = 2");

  auto logs = ok("get_processing_logs", {{"offset", 0}, {"limit", 10}});
  std::set<std::int64_t> log_ids;
  for (const auto& log : logs) log_ids.insert(log["id"].get<std::int64_t>());
  EXPECT_EQ(log_ids, (std::set<std::int64_t>{1, 3}));
  EXPECT_EQ(ok("get_processing_logs_count"), 3);
  auto items = ok("get_processing_log_items", {{"logId", 1}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], 3);
  EXPECT_EQ(ok("get_processing_log_items_count", {{"logId", 1}}), 3);
}

// Unlike an unreadable row, which is skipped, an error while stepping the query fails the whole
// command. abs of the smallest int64 overflows on the second row, so the first row is not returned
// alone.
TEST_F(ProcessingLogs, AFailingStepFailsTheListInsteadOfCuttingItShort) {
  // A view in the table's place whose second row cannot be computed.
  exec(R"(CREATE VIEW processing_logs AS
          SELECT 1 AS id, 1 AS total_files, 1 AS processed_files, 1 AS successful_files,
                 0 AS failed_files, 's' AS start_time, 'e' AS end_time, 'x' AS settings_summary,
                 '2024-01-01 00:00:00' AS created_at
          UNION ALL SELECT 2, abs(-9223372036854775808), 1, 1, 0, 's', 'e', 'x', '2024')");
  EXPECT_EQ(fails("get_processing_logs", {{"offset", 0}, {"limit", 10}}),
            "Failed to get processing logs: integer overflow");
}

TEST_F(ProcessingLogs, DeletingALogTakesItsItems) {
  ok("save_processing_log", {{"log", log_json()}});
  ok("save_processing_log", {{"log", log_json()}});
  for (int log : {1, 1, 2}) ok("save_processing_log_item", {{"item", item_json(log, "f")}});
  // Deleting log 1 removes its two items, and log 2's item stays.
  EXPECT_EQ(ok("delete_processing_log", {{"logId", 1}}), nullptr);
  EXPECT_EQ(ok("get_processing_log_items_count", {{"logId", 1}}), 0);
  EXPECT_EQ(ok("get_processing_log_items_count", {{"logId", 2}}), 1);
  // Deleting a log that is already gone still answers null.
  EXPECT_EQ(ok("delete_processing_log", {{"logId", 1}}), nullptr);
  EXPECT_EQ(fails("save_processing_log_item", {{"item", item_json(1, "late")}}),
            "Failed to save processing log item: FOREIGN KEY constraint failed");
  // Logs 1 and 2 were saved before this one, and log 1's id is not handed out again.
  EXPECT_EQ(ok("save_processing_log", {{"log", log_json()}}), 3);  // ids are never reused
}

// A run's log as the page opens it: no file yet, ending as it starts.
class RunLogs : public StoreTest {
 protected:
  // Saves a log with zero counts whose end equals its start, and returns the new log's id.
  std::int64_t open_run_log() {
    Json log = log_json(0);
    log["endTime"] = log["startTime"];
    return ok("save_processing_log", {{"log", log}});
  }
};

// The fixed size of 12345 becomes the log item's fileSize when a run records this file.
Json library_item(const std::string& path, int width, int height) {
  return {{"filename", std::filesystem::path(path).filename().string()},
          {"filepath", path},
          {"width", width},
          {"height", height},
          {"size", 12345},
          {"format", "jpg"},
          {"file_created_at", "2024-01-02T03:04:05.000Z"},
          {"thumbnail_name", ""},
          {"processing_status", "processing"},
          {"created_at", ""},
          {"updated_at", ""}};
}

TEST_F(RunLogs, ARunsFileIsRecordedWithItsLibraryRowStatusItemAndCounts) {
  ok("save_file_items",
     {{"items", {library_item("/in/a.jpg", 640, 480), library_item("/in/b.jpg", 0, 480)}}});
  const std::int64_t log = open_run_log();

  // The last recorded file sets the log's endTime, so at(10) yields 07:08:10.000Z. The 250 ms of
  // this earlier call is overwritten by the next call.
  set_time(at(9, 250'000'000));
  // A successful file stores no errorMessage, so "unused" appears nowhere: the item's error is
  // null and the library row's error is empty.
  ASSERT_TRUE(store::record_run_file(log, {"/in/a.jpg", true, false, "png", true, "unused"}));
  set_time(at(10));
  ASSERT_TRUE(store::record_run_file(
      log, {"/in/b.jpg", false, true, std::nullopt, false, "Processing cancelled"}));

  // Each recorded file adds one to totalFiles and processedFiles, and one to successfulFiles or
  // failedFiles. With these two files that gives 2, 2, 1 and 1, while startTime is kept.
  auto logs = ok("get_processing_logs", {{"offset", 0}, {"limit", 10}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["totalFiles"], 2);
  EXPECT_EQ(logs[0]["processedFiles"], 2);
  EXPECT_EQ(logs[0]["successfulFiles"], 1);
  EXPECT_EQ(logs[0]["failedFiles"], 1);
  EXPECT_EQ(logs[0]["startTime"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(logs[0]["endTime"], "2024-05-06T07:08:10.000Z");

  auto items = ok("get_processing_log_items", {{"logId", log}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(dump_json(items[0]),
            R"({"id":1,"logId":1,"filename":"a.jpg","filepath":"/in/a.jpg","fileSize":12345,)"
            R"("originalWidth":640,"originalHeight":480,"resizeApplied":true,)"
            R"("watermarkApplied":false,"outputFormat":"png","success":true,"errorMessage":null,)"
            R"("createdAt":")" +
                std::string(items[0]["createdAt"]) + R"("})");
  EXPECT_EQ(items[1]["originalWidth"], nullptr);  // a width of 0 is none, as the page sends it
  EXPECT_EQ(items[1]["originalHeight"], 480);
  EXPECT_EQ(items[1]["watermarkApplied"], true);
  EXPECT_EQ(items[1]["outputFormat"], nullptr);
  EXPECT_EQ(items[1]["success"], false);
  EXPECT_EQ(items[1]["errorMessage"], "Processing cancelled");

  // The library row's status becomes completed or error, with the error text stored only on
  // failure.
  EXPECT_EQ(rows("SELECT filepath, processing_status, processing_error FROM file_items ORDER BY "
                 "filepath"),
            (std::vector<Row>{{"/in/a.jpg", "completed", ""},
                              {"/in/b.jpg", "error", "Processing cancelled"}}));
}

// With no library row, the file name is taken from the path and the size from the file on disk,
// here 7 bytes, and no dimensions are stored.
TEST_F(RunLogs, ARunsFileWithoutItsLibraryRowOrItsLog) {
  const auto photo = dir() / "gone.jpg";
  std::ofstream(photo) << "7 bytes";
  const std::int64_t log = open_run_log();
  ASSERT_TRUE(
      store::record_run_file(log, {photo.string(), false, false, "jpg", true, std::nullopt}));
  auto items = ok("get_processing_log_items", {{"logId", log}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["filename"], "gone.jpg");
  EXPECT_EQ(items[0]["fileSize"], 7);
  EXPECT_EQ(items[0]["originalWidth"], nullptr);

  // A log deleted during its run keeps nothing more; the library still hears.
  ok("save_file_items", {{"items", {library_item("/in/a.jpg", 640, 480)}}});
  ok("delete_processing_log", {{"logId", log}});
  // Recording against a deleted log still returns true. It adds no item and does not recreate the
  // log, but it still marks the library row as an error.
  ASSERT_TRUE(store::record_run_file(log, {"/in/a.jpg", false, false, "jpg", false, "bad"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_log_items"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_logs"), "0");
  EXPECT_EQ(value("SELECT processing_status || ':' || processing_error FROM file_items"),
            "error:bad");
}

}  // namespace
}  // namespace velto::testing
