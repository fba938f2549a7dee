/*
 * Exercises the store's file library commands through the dispatcher, each test on a fresh
 * database. Covered are saving with store-set timestamps and replacement by path, argument
 * checking before the database exists, paging and its bounds, status updates, deletion, clearing,
 * and thumbnail names. The item helpers build the thirteen-field records the commands take.
 * set_time, or a test clock, fixes the timestamps the store writes, so expected texts can be
 * spelled out.
 */
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "store/store.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

using FileLibrary = StoreTest;

// Fixed dimensions and size. created_at and updated_at are sent as text that the store is expected
// to replace with its own time.
Json item(const std::string& path, const std::string& thumbnail = "") {
  return {{"filename", std::filesystem::path(path).filename().string()},
          {"filepath", path},
          {"width", 640},
          {"height", 480},
          {"size", 12345},
          {"format", "jpg"},
          {"file_created_at", "2024-01-02T03:04:05.000Z"},
          {"thumbnail_name", thumbnail},
          {"processing_status", "pending"},
          {"created_at", "sent"},
          {"updated_at", "sent"}};
}

// Paths /photos/1.jpg up to /photos/<count>.jpg, so in an empty table the ids follow the numbers.
Json items_of(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) list.push_back(item("/photos/" + std::to_string(i) + ".jpg"));
  return list;
}

// Ids in list order, used to check the newest-first order.
std::vector<std::int64_t> ids(const OJson& list) {
  std::vector<std::int64_t> out;
  for (const auto& entry : list) out.push_back(entry["id"]);
  return out;
}

// The largest u64 size and u32 width must read back unchanged. The page answer is [items, total],
// newest row first.
TEST_F(FileLibrary, SavedItemsReadBackNewestFirstWithTheStoresTimestamps) {
  set_time(at(1));
  Json first = item("/a.jpg");
  first["size"] = 18446744073709551615ull;  // all 64 bits survive the signed column
  first["width"] = 4294967295u;
  Json second = item("/b.jpg");
  second["processing_error"] = "";
  EXPECT_EQ(ok("save_file_items", {{"items", {first, second}}}), nullptr);

  auto page = ok("get_file_items_paginated", {{"page", 1}, {"perPage", 20}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1], 2);
  EXPECT_EQ(
      dump_json(page[0][1]),
      R"({"id":1,"filename":"a.jpg","filepath":"/a.jpg","width":4294967295,"height":480,)"
      R"("size":18446744073709551615,"format":"jpg",)"
      R"("file_created_at":"2024-01-02T03:04:05.000Z","thumbnail_name":"",)"
      R"("processing_status":"pending","processing_error":null,)"
      R"("created_at":"2024-05-06T07:08:01+00:00","updated_at":"2024-05-06T07:08:01+00:00"})");
  EXPECT_EQ(page[0][0]["filepath"], "/b.jpg");
  EXPECT_EQ(page[0][0]["processing_error"], "");  // an empty text is not null
  // get_all_file_items gives the same newest-first list. Lookup by path is case-sensitive, so
  // /A.jpg finds null.
  EXPECT_EQ(ok("get_all_file_items"), page[0]);
  EXPECT_EQ(ok("get_file_item_by_path", {{"filepath", "/a.jpg"}}), page[0][1]);
  EXPECT_EQ(ok("get_file_item_by_path", {{"filepath", "/A.jpg"}}), nullptr);
}

TEST_F(FileLibrary, EachItemOfOneCallTakesItsOwnTime) {
  // 10 ms a tick: the 200 items span two whole seconds, some exactly on one.
  int ticks = 0;
  // Each clock read moves 10 ms past the base second, so consecutive items get distinct times.
  store::set_clock_for_tests([&ticks] { return at(1, 10'000'000 * ++ticks); });
  ASSERT_EQ(ok("save_file_items", {{"items", items_of(200)}}), nullptr);
  const auto saved = rows("SELECT created_at, updated_at FROM file_items ORDER BY id");
  ASSERT_EQ(saved.size(), 200u);
  // The last 200 reads belong to the items. With 203 reads in all, for instance, item 0 took tick
  // 4.
  const int first = ticks - 199;  // the database's set-up may read the clock first
  int whole_seconds = 0;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(saved[i][0], store::timestamp_text(at(1, 10'000'000 * (first + i)))) << i;
    EXPECT_EQ(saved[i][1], saved[i][0]);
    // Times on a whole second carry no fraction. Every hundredth 10 ms tick lands on one, and 200
    // consecutive ticks hold exactly two.
    whole_seconds += saved[i][0]->find('.') == std::string::npos;
  }
  EXPECT_EQ(whole_seconds, 2);
}

// The second save of /a.jpg keeps id 1 and created_at and takes the new updated_at. Every other
// field is replaced, the empty thumbnail name included, and the sent id 77 is ignored. The row
// keeps its place in the newest-first order.
TEST_F(FileLibrary, SavingAKnownPathKeepsIdAndCreatedAtAndReplacesTheRest) {
  set_time(at(1));
  ok("save_file_items", {{"items", {item("/a.jpg", "old-name"), item("/b.jpg")}}});
  set_time(at(2));
  Json again = item("/a.jpg", "");
  again["processing_status"] = "completed";
  again["processing_error"] = "was bad";
  again["id"] = 77;
  ok("save_file_items", {{"items", {again}}});

  auto a = ok("get_file_item_by_path", {{"filepath", "/a.jpg"}});
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(a["created_at"], "2024-05-06T07:08:01+00:00");
  EXPECT_EQ(a["updated_at"], "2024-05-06T07:08:02+00:00");
  EXPECT_EQ(a["thumbnail_name"], "");
  EXPECT_EQ(a["processing_status"], "completed");
  EXPECT_EQ(a["processing_error"], "was bad");
  EXPECT_EQ(ids(ok("get_all_file_items")), (std::vector<std::int64_t>{2, 1}));  // not moved
}

// Each bad payload fails with the record decoder's message after the common prefix, and the
// database file still does not exist afterwards.
TEST_F(FileLibrary, ItemsAreReadByTheRecordRulesBeforeTheDatabaseIsOpened) {
  const std::string prefix = "invalid args `items` for command `save_file_items`: ";
  Json no_name = items_of(3);
  no_name[2].erase("filename");
  Json negative = items_of(1);
  negative[0]["width"] = -1;
  struct Case {
    Json items;
    std::string error;
  } cases[] = {
      {no_name, "missing field `filename`"},
      {negative, "invalid value: integer `-1`, expected u32"},
      {Json::array({Json::array({nullptr, "a.jpg"})}),
       "invalid length 2, expected struct FileItemView with 13 elements"},
      {Json::array({42}), "invalid type: integer `42`, expected struct FileItemView"},
      {Json::object(), "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails("save_file_items", {{"items", c.items}}), prefix + c.error);
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  // The array form of the thirteen values in key order.
  Json array = {nullptr, "c.png", "/c.png", 1, 2, 3, "png", "", "t", "error", nullptr, "", ""};
  // Order is id, filename, filepath, width, height, size, format, file_created_at, thumbnail_name,
  // processing_status, processing_error, created_at, updated_at; null is accepted for id and
  // processing_error.
  ok("save_file_items", {{"items", {array}}});
  auto c = ok("get_file_item_by_path", {{"filepath", "/c.png"}});
  EXPECT_EQ(c["format"], "png");
  EXPECT_EQ(c["processing_status"], "error");
}

// A trigger aborts the insert of the third of four items. The error carries the trigger's text,
// the table keeps its earlier contents, and an empty list still succeeds.
TEST_F(FileLibrary, AFailingItemRollsBackTheWholeCall) {
  ok("save_file_items", {{"items", items_of(1)}});
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON file_items WHEN NEW.filepath = '/photos/3.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before = rows("SELECT * FROM file_items");
  EXPECT_EQ(fails("save_file_items", {{"items", items_of(4)}}),
            "Failed to save file items: refused");
  EXPECT_EQ(rows("SELECT * FROM file_items"), before);
  EXPECT_EQ(ok("save_file_items", {{"items", Json::array()}}), nullptr);
}

// Page p of size s starts at id 45 - (p-1)*s, so page 3 of 20 starts at 5 and holds 5 rows, and
// page 4 is empty. A zero size gives an empty page even on page 0 or the largest page. A size of
// 2^63-1 on page 1 returns all 45.
TEST_F(FileLibrary, PagesOf45Rows) {
  ok("save_file_items", {{"items", items_of(45)}});
  struct Case {
    std::uint64_t page, per_page;
    std::int64_t first_id;
    std::size_t count;
  } cases[] = {
      {1, 20, 45, 20},
      {2, 20, 25, 20},
      {3, 20, 5, 5},
      {4, 20, 0, 0},
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {18446744073709551615ull, 0, 0, 0},
      {1, 18446744073709551615ull >> 1, 45, 45},
  };
  for (const auto& c : cases) {
    auto page = ok("get_file_items_paginated", {{"page", c.page}, {"perPage", c.per_page}});
    EXPECT_EQ(page[1], 45);
    ASSERT_EQ(page[0].size(), c.count) << c.page << " x " << c.per_page;
    if (c.count) {
      EXPECT_EQ(page[0][0]["id"], c.first_id);
      EXPECT_EQ(page[0][c.count - 1]["id"], c.first_id - std::int64_t(c.count) + 1);
    }
  }
  // Offsets that cannot be bound, including ones that used to wrap to page 1.
  const std::string error =
      "Failed to get file items: out of range integral type conversion attempted";
  // Page 0 with a nonzero size, a size of 2^63, and offsets of 2^63 or more all fail with the
  // conversion error. For instance, (2^60 + 1) x 16 gives offset 2^64.
  for (auto [page, per_page] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 20},
                                                            {1, 1ull << 63},
                                                            {(1ull << 63) + 1, 1},
                                                            {18446744073709551615ull, 20},
                                                            {(1ull << 60) + 1, 16}})
    EXPECT_EQ(fails("get_file_items_paginated", {{"page", page}, {"perPage", per_page}}), error)
        << page << " x " << per_page;
  // A negative page is refused at argument checking, with the u64 decoder's message.
  EXPECT_EQ(fails("get_file_items_paginated", {{"page", -1}, {"perPage", 20}}),
            "invalid args `page` for command `get_file_items_paginated`: invalid value: integer "
            "`-1`, expected u64");
}

// A digit-only file_created_at is stored as an integer by the column's affinity, yet reads back as
// the same text. Once width holds text, each of the three reads fails with the same row error
// under its own prefix.
TEST_F(FileLibrary, RowsThatCannotBeReadFailTheListButNumericTimestampsAreRead) {
  Json numeric = item("/n.jpg");
  numeric["file_created_at"] = "12345";
  ok("save_file_items", {{"items", {numeric}}});
  EXPECT_EQ(value("SELECT typeof(file_created_at) FROM file_items"), "integer");
  EXPECT_EQ(ok("get_all_file_items")[0]["file_created_at"], "12345");

  exec("UPDATE file_items SET width = 'wide'");
  const std::string error = "Invalid column type Text at index: 3, name: width";
  EXPECT_EQ(fails("get_all_file_items"), "Failed to get all file items: " + error);
  EXPECT_EQ(fails("get_file_items_paginated", {{"page", 1}, {"perPage", 5}}),
            "Failed to get file items: " + error);
  EXPECT_EQ(fails("get_file_item_by_path", {{"filepath", "/n.jpg"}}),
            "Failed to get file item: " + error);
}

// Each update also sets updated_at. A missing or null error is stored as empty text. A path with
// no row succeeds without adding one.
TEST_F(FileLibrary, StatusUpdatesStoreTheErrorOrAnEmptyText) {
  ok("save_file_items", {{"items", {item("/a.jpg")}}});
  set_time(at(5));
  struct Case {
    Json args;
    OJson stored_error;
  } cases[] = {
      {{{"filepath", "/a.jpg"}, {"status", "processing"}}, ""},
      {{{"filepath", "/a.jpg"}, {"status", "error"}, {"error", "broken"}}, "broken"},
      {{{"filepath", "/a.jpg"}, {"status", "anything"}, {"error", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("update_file_processing_status", c.args), nullptr);
    auto a = ok("get_file_item_by_path", {{"filepath", "/a.jpg"}});
    EXPECT_EQ(a["processing_status"], OJson(c.args["status"]));
    EXPECT_EQ(a["processing_error"], c.stored_error);
    EXPECT_EQ(a["updated_at"], "2024-05-06T07:08:05+00:00");
  }
  EXPECT_EQ(ok("update_file_processing_status", {{"filepath", "/none"}, {"status", "x"}}), nullptr);
  EXPECT_EQ(value("SELECT COUNT(*) FROM file_items"), "1");
}

// An empty list and unknown paths are accepted without error. In the long list, the one real path
// comes last, after 250,100 unknown ones, and must still be deleted.
TEST_F(FileLibrary, DeleteTakesAnyNumberOfPaths) {
  ok("save_file_items", {{"items", items_of(5)}});
  EXPECT_EQ(ok("delete_file_items", {{"filepaths", Json::array()}}), nullptr);
  EXPECT_EQ(
      ok("delete_file_items", {{"filepaths", {"/photos/2.jpg", "/missing", "/photos/4.jpg"}}}),
      nullptr);
  EXPECT_EQ(ids(ok("get_all_file_items")), (std::vector<std::int64_t>{5, 3, 1}));

  // More paths than one statement may carry parameters.
  Json many = Json::array();
  for (int i = 0; i < 250'100; ++i) many.push_back("/none/" + std::to_string(i));
  many.push_back("/photos/5.jpg");
  EXPECT_EQ(ok("delete_file_items", {{"filepaths", many}}), nullptr);
  EXPECT_EQ(ids(ok("get_all_file_items")), (std::vector<std::int64_t>{3, 1}));
}

// All library rows go but the logs stay. The thumbs folder is created if absent. Plain files in it
// are deleted, while subfolders and their contents stay.
TEST_F(FileLibrary, ClearEmptiesTheTableAndTheThumbnailFilesOnly) {
  ok("save_file_items", {{"items", items_of(3)}});
  // The log is given in its nine-value array form.
  ok("save_processing_log", Json::parse(R"({"log": [null, 1, 1, 1, 0, "s", "e", "sum", null]})"));
  EXPECT_EQ(ok("clear_file_items"), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "thumbs"));  // created when missing
  EXPECT_EQ(value("SELECT COUNT(*) FROM file_items"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_logs"), "1");

  std::ofstream(dir() / "thumbs" / "a.jpg") << "x";
  std::filesystem::create_directory(dir() / "thumbs" / "keep");
  std::ofstream(dir() / "thumbs" / "keep" / "inner.jpg") << "x";
  ok("clear_file_items");
  EXPECT_FALSE(std::filesystem::exists(dir() / "thumbs" / "a.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "thumbs" / "keep" / "inner.jpg"));
}

using ThumbnailNames = StoreTest;

// A lowercase version-4 UUID: version digit 4 and variant digit 8, 9, a or b.
bool is_uuid_v4(const std::string& name) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(name, form);
}

// In these cases a non-empty name with no separator, leading dot or NUL is returned as is and
// updated_at is untouched. Any other name is replaced by a new UUID, which is stored, moves
// updated_at to the second time, and comes back unchanged on the next call. The clock is set back
// at the end of each case so the next save starts at the first time.
TEST_F(ThumbnailNames, StoredNamesAreKeptAndEmptyOrUnsafeOnesReplaced) {
  set_time(at(1));
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {"my-thumb", true}, {"not a uuid at all", true},
      {"", false},        {"../escape", false},
      {"a/b", false},     {"a\\b", false},
      {".", false},       {"..", false},
      {".hidden", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    ok("save_file_items", {{"items", {item("/p.jpg", c.stored)}}});
    set_time(at(2));
    std::string name = ok("get_or_generate_thumbnail_name", {{"filepath", "/p.jpg"}});
    auto stored = ok("get_file_item_by_path", {{"filepath", "/p.jpg"}});
    if (c.kept) {
      EXPECT_EQ(name, c.stored);
      EXPECT_EQ(stored["updated_at"], "2024-05-06T07:08:01+00:00");
    } else {
      EXPECT_TRUE(is_uuid_v4(name)) << name;
      EXPECT_EQ(stored["thumbnail_name"], name);
      EXPECT_EQ(stored["updated_at"], "2024-05-06T07:08:02+00:00");
      EXPECT_EQ(ok("get_or_generate_thumbnail_name", {{"filepath", "/p.jpg"}}), name);
    }
    set_time(at(1));
  }
}

// Lookup is case-sensitive, so /P.jpg has no row: each call invents a different name and nothing
// is saved.
TEST_F(ThumbnailNames, APathWithoutARowGetsAFreshNameStoredNowhere) {
  ok("save_file_items", {{"items", {item("/p.jpg", "named")}}});
  std::string first = ok("get_or_generate_thumbnail_name", {{"filepath", "/P.jpg"}});
  std::string second = ok("get_or_generate_thumbnail_name", {{"filepath", "/P.jpg"}});
  EXPECT_TRUE(is_uuid_v4(first));
  EXPECT_NE(first, second);
  EXPECT_EQ(value("SELECT COUNT(*) FROM file_items"), "1");
}

// Eight simultaneous first requests on a row with an empty name must all answer one name, the one
// that ends up stored.
TEST_F(ThumbnailNames, OverlappingFirstRequestsAgreeOnOneName) {
  ok("save_file_items", {{"items", {item("/p.jpg")}}});
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(std::async(std::launch::async, [] {
      return call("get_or_generate_thumbnail_name", {{"filepath", "/p.jpg"}});
    }));
  std::set<std::string> names;
  for (auto& answer : answers) {
    Outcome outcome = answer.get();
    ASSERT_TRUE(outcome) << outcome.error();
    names.insert(outcome->get<std::string>());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(value("SELECT thumbnail_name FROM file_items"), *names.begin());
}

// The program arms the reset at start; a database that an ended program left
// is first connected to here after the copy.
TEST_F(FileLibrary, RowsLeftProcessingGoBackToPendingOnceAtTheFirstConnectionToTheFile) {
  // Arms the reset for the first connection to a database file. The three rows are left
  // processing, completed and in error.
  store::reset_interrupted_runs_at_first_connection();
  EXPECT_EQ(ok("save_file_items", {{"items", {item("/a.jpg"), item("/b.jpg"), item("/c.jpg")}}}),
            nullptr);
  const auto mark = [&](const char* path, const char* status, Json error) {
    return ok("update_file_processing_status",
              {{"filepath", path}, {"status", status}, {"error", error}});
  };
  mark("/a.jpg", "processing", nullptr);
  mark("/b.jpg", "completed", nullptr);
  mark("/c.jpg", "error", "Processing cancelled");
  const auto statuses = [&] {
    return rows("SELECT filepath, processing_status, processing_error FROM file_items ORDER BY id");
  };
  // This program's own mark stays on its later connections.
  EXPECT_EQ(statuses()[0], (Row{"/a.jpg", "processing", ""}));

  // Copying the file under a new base folder makes the next command the first connection to it.
  // Only the row left processing goes back to pending, with a new updated_at; the others keep
  // their status and error.
  TempDir next;
  std::filesystem::copy_file(db_path(), next.path() / "velto.db");
  set_base_dir_for_tests(next.path());
  set_time(at(9));
  auto all = ok("get_all_file_items");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["processing_status"], "pending");
  EXPECT_EQ(all[2]["updated_at"], "2024-05-06T07:08:09+00:00");
  EXPECT_EQ(all[1]["processing_status"], "completed");
  EXPECT_EQ(all[0]["processing_status"], "error");
  EXPECT_EQ(all[0]["processing_error"], "Processing cancelled");

  // A run of this program marks the row again; the next command keeps it.
  mark("/a.jpg", "processing", nullptr);
  EXPECT_EQ(ok("get_file_item_by_path", {{"filepath", "/a.jpg"}})["processing_status"],
            "processing");
}

}  // namespace
}  // namespace velto::testing
