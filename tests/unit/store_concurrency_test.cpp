// Many data-store commands in flight at once, as the page's fill-in and a
// processing run make them: each has its own connection and they meet only in
// the file's locks, within the busy timeout.
#include <future>

#include "store_fixture.h"

namespace velto::testing {
namespace {

using StoreUnderLoad = StoreTest;

// The path and size depend on n, so each save adds a distinct row.
Json library_item(int n) {
  const std::string name = "IMG_" + std::to_string(n) + ".jpg";
  return {{"filename", name},
          {"filepath", "/load/" + name},
          {"width", 640},
          {"height", 480},
          {"size", 1000 + n},
          {"format", "jpg"},
          {"file_created_at", "2024-01-02T03:04:05.000Z"},
          {"thumbnail_name", ""},
          {"processing_status", "pending"},
          {"created_at", ""},
          {"updated_at", ""}};
}

// A new profile with the settings of `base`.
Json profile(Json setting, int n) {
  // With id dropped, each save_setting is expected to add a new profile. The shared description
  // lets the test count them afterwards.
  setting.erase("id");
  setting["name"] = "profile " + std::to_string(n);
  setting["description"] = "made under load";
  return setting;
}

TEST_F(StoreUnderLoad, TwoHundredMixedCallsAtOnceAllSucceedAndEveryWriteIsStored) {
  // A library entry for the status updates and thumbnail names to act on.
  ok("save_file_items", {{"items", {library_item(0)}}});
  // Copied through text into a plain Json so that profile can edit it.
  const Json base = Json::parse(dump_json(ok("get_setting_detail", {{"settingId", 1}})));

  // 200 calls over 8 kinds give 25 of each. Call i has kind i % 8 and n = i / 8 + 1, so i = 9 is
  // save_setting for profile 2.
  constexpr int kCalls = 200, kKinds = 8, kEach = kCalls / kKinds;
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const int n = i / kKinds + 1;
    switch (i % kKinds) {
      case 0:
        calls.push_back({"save_file_items", {{"items", {library_item(n)}}}});
        break;
      case 1:
        calls.push_back({"save_setting", {{"setting", profile(base, n)}}});
        break;
      case 2:
        calls.push_back({"save_processing_log",
                         {{"log",
                           {{"totalFiles", n},
                            {"processedFiles", n},
                            {"successfulFiles", n},
                            {"failedFiles", 0},
                            {"startTime", "a"},
                            {"endTime", "b"},
                            {"settingsSummary", "run " + std::to_string(n)}}}}});
        break;
      case 3:
        calls.push_back({"update_file_processing_status",
                         {{"filepath", "/load/IMG_0.jpg"}, {"status", "completed"}}});
        break;
      case 4:
        calls.push_back({"get_file_items_paginated", {{"page", 1}, {"perPage", 20}}});
        break;
      case 5:
        calls.push_back({"get_setting_detail", {{"settingId", 1}}});
        break;
      case 6:
        calls.push_back({"get_processing_logs", {{"offset", 0}, {"limit", 50}}});
        break;
      default:
        calls.push_back({"get_or_generate_thumbnail_name", {{"filepath", "/load/IMG_0.jpg"}}});
    }
  }

  // Every call is dispatched before any answer is awaited, so all 200 can be in flight together;
  // each callback fulfils its own promise.
  std::vector<std::promise<Outcome>> answers(kCalls);
  for (int i = 0; i < kCalls; ++i)
    dispatch(Call{calls[i].first, calls[i].second,
                  [&answer = answers[i]](Outcome o) { answer.set_value(std::move(o)); }, nullptr,
                  http_server::make_app_state_slot()});
  for (int i = 0; i < kCalls; ++i) {
    Outcome outcome = answers[i].get_future().get();
    EXPECT_TRUE(outcome) << calls[i].first << ": " << outcome.error();
  }

  // The store should hold 25 saved items plus IMG_0, 25 profiles each with 26 detail rows, and 25
  // logs.
  EXPECT_EQ(value("SELECT COUNT(*) FROM file_items WHERE filepath LIKE '/load/IMG_%'"),
            std::to_string(kEach + 1));
  EXPECT_EQ(value("SELECT COUNT(*) FROM settings WHERE description = 'made under load'"),
            std::to_string(kEach));
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details WHERE setting_id IN (SELECT id FROM "
                  "settings WHERE description = 'made under load')"),
            std::to_string(kEach * 26));
  EXPECT_EQ(value("SELECT COUNT(*) FROM processing_logs"), std::to_string(kEach));
  // Every status update targeted IMG_0, so it must end completed.
  EXPECT_EQ(value("SELECT processing_status FROM file_items WHERE filepath = '/load/IMG_0.jpg'"),
            "completed");
}

}  // namespace
}  // namespace velto::testing
