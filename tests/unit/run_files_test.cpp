// process_image as a processing run calls it, with the run's log id: each
// file is recorded in the store as it ends, whatever the page does next.
#include "image_fixtures.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;

// Each test opens a log row with zero counts, adds its files to the library as pending, runs
// process_image with that log's id, and reads the log and its items back.
class RunFiles : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    image::ensure_magick();
    // CANCEL_REQUESTED is a global flag; clearing it keeps a cancel left by an earlier test from
    // failing these runs.
    image::CANCEL_REQUESTED = false;
    // A fresh output folder per test; the refused-call test relies on it staying empty.
    fs::create_directory(out());
  }
  fs::path out() const { return dir() / "out"; }

  // Returns the new log's id. The counts start at zero and the end time equals the start time, so
  // the test can see the runs update them.
  std::int64_t open_log() {
    const Json log = {{"totalFiles", 0},
                      {"processedFiles", 0},
                      {"successfulFiles", 0},
                      {"failedFiles", 0},
                      {"startTime", "2024-01-01T00:00:00.000Z"},
                      {"endTime", "2024-01-01T00:00:00.000Z"},
                      {"settingsSummary", "Format: JPG"}};
    return ok("save_processing_log", {{"log", log}});
  }
  void add_to_library(const fs::path& path, int width, int height) {
    const Json item = {{"filename", path.filename().string()},
                       {"filepath", path.string()},
                       {"width", width},
                       {"height", height},
                       {"size", static_cast<std::int64_t>(fs::file_size(path))},
                       {"format", "png"},
                       {"file_created_at", "2024-01-02T03:04:05.000Z"},
                       {"thumbnail_name", ""},
                       {"processing_status", "pending"},
                       {"created_at", ""},
                       {"updated_at", ""}};
    ok("save_file_items", {{"items", {item}}});
  }
  // Reads only the newest log, at offset 0 with limit 1; each test opens one.
  OJson log_row() { return ok("get_processing_logs", {{"offset", 0}, {"limit", 1}}).at(0); }
};

TEST_F(RunFiles, EachFileCarryingTheLogsIdIsRecordedAsItEnds) {
  const auto good = fx::make_image(dir() / "good.png", 64, 48, "PNG");
  const auto broken = fx::write_bytes(dir() / "broken.png", "not a picture");
  add_to_library(good, 64, 48);
  // A text file with a .png name, added with zero dimensions, makes the second run fail.
  add_to_library(broken, 0, 0);
  const std::int64_t log = open_log();
  const Json settings = fx::settings(out(), {{"resize_enabled", true}});

  OJson done =
      ok("process_image", {{"inputPath", good.string()}, {"settings", settings}, {"logId", log}});
  OJson failed =
      ok("process_image", {{"inputPath", broken.string()}, {"settings", settings}, {"logId", log}});
  ASSERT_EQ(done["success"], true);
  ASSERT_EQ(failed["success"], false);
  // Without the id, nothing is recorded.
  ASSERT_EQ(ok("process_image", {{"inputPath", good.string()}, {"settings", settings}})["success"],
            true);

  // Only the two calls carrying the id count, so total and processed are 2 with one success and
  // one failure, and the end time has moved off the start time.
  OJson row = log_row();
  EXPECT_EQ(row["totalFiles"], 2);
  EXPECT_EQ(row["processedFiles"], 2);
  EXPECT_EQ(row["successfulFiles"], 1);
  EXPECT_EQ(row["failedFiles"], 1);
  EXPECT_NE(row["endTime"], row["startTime"]);

  // Items come back in the order the files ended, the good file first.
  auto items = ok("get_processing_log_items", {{"logId", log}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["filepath"], good.string());
  EXPECT_EQ(items[0]["fileSize"], static_cast<std::int64_t>(fs::file_size(good)));
  EXPECT_EQ(items[0]["originalWidth"], 64);
  EXPECT_EQ(items[0]["resizeApplied"], true);
  EXPECT_EQ(items[0]["watermarkApplied"], false);
  EXPECT_EQ(items[0]["outputFormat"], "jpg");
  EXPECT_EQ(items[0]["success"], true);
  EXPECT_EQ(items[0]["errorMessage"], nullptr);
  EXPECT_EQ(items[1]["success"], false);
  EXPECT_EQ(items[1]["errorMessage"], failed["errorMessage"]);
  // A failed file records no original dimensions, and its error text is the same one process_image
  // answered.
  EXPECT_EQ(items[1]["originalWidth"], nullptr);

  // The library rows are updated too: error for the broken file, completed for the good one.
  EXPECT_EQ(rows("SELECT filename, processing_status FROM file_items ORDER BY filename"),
            (std::vector<Row>{{"broken.png", "error"}, {"good.png", "completed"}}));
}

// A text output_quality is refused at argument checking. An item is still recorded with the
// generic error, the settings' resize flag and format, and the failure is counted on the log and
// in the file's library row.
TEST_F(RunFiles, ARefusedCallIsRecordedAsThePageMarksIt) {
  const auto good = fx::make_image(dir() / "good.png", 64, 48, "PNG");
  add_to_library(good, 64, 48);
  const std::int64_t log = open_log();
  const Json bad = fx::settings(
      out(), {{"resize_enabled", true}, {"output_format", "png"}, {"output_quality", "high"}});

  const std::string refused =
      fails("process_image", {{"inputPath", good.string()}, {"settings", bad}, {"logId", log}});
  EXPECT_TRUE(refused.starts_with("invalid args `settings` for command `process_image`: "))
      << refused;
  auto items = ok("get_processing_log_items", {{"logId", log}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["success"], false);
  EXPECT_EQ(items[0]["errorMessage"], "Unknown error");
  EXPECT_EQ(items[0]["resizeApplied"], true);
  EXPECT_EQ(items[0]["outputFormat"], "png");
  EXPECT_EQ(log_row()["failedFiles"], 1);
  EXPECT_EQ(value("SELECT processing_error FROM file_items"), "Unknown error");

  // An id that is not one refuses the call and records nothing.
  const std::string bad_id =
      fails("process_image",
            {{"inputPath", good.string()}, {"settings", fx::settings(out())}, {"logId", "1"}});
  EXPECT_TRUE(bad_id.starts_with("invalid args `logId` for command `process_image`: ")) << bad_id;
  // The count stays at 1 because the string id was refused before anything was written, and no
  // output file was made.
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_log_items"), "1");
  EXPECT_TRUE(fs::is_empty(out()));
}

}  // namespace
}  // namespace velto::testing
