/*
 * Tests settings profiles, each stored as one settings row plus one setting_details key/value row
 * per field. The tests run through the save_setting, get_setting_detail, get_settings_overview and
 * delete_setting commands, and the older get/save_processing_settings commands that expect a
 * key/value settings table. settings_fields supplies a full field set whose values differ from the
 * Default seed, and profile adds a name and description. Covered are decoding stored text per key
 * with fallback to seed defaults, shortest-text number encoding, insert then update, float
 * narrowing, rollback of failed saves, cascading delete with reseeding, and argument-reading
 * errors.
 */
#include "store/setting_values.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

using Profiles = StoreTest;

Json settings_fields() {
  return Json::parse(R"({
    "resize_enabled": false, "resize_preset": "small", "resize_width": 800, "resize_height": 600,
    "resize_mode": "fill", "resize_filter": "Triangle", "dpi": 72, "watermark_enabled": true,
    "watermark_type": "image", "watermark_text": "", "watermark_font_family": "DejaVu Sans",
    "watermark_font_size": 0.1, "watermark_color": "#000000", "watermark_position": "center",
    "watermark_opacity": 55.5, "watermark_rotation": -45, "watermark_image_path": "/w.png",
    "output_format": "png", "output_quality": 90, "output_folder": "/out",
    "remove_exif": true, "rename_enabled": true, "rename_pattern": "{counter}",
    "overwrite_existing": true, "open_output_folder_after_process": false,
    "clear_list_after_process": true})");
}

Json profile(const std::string& name) {
  Json p = settings_fields();
  p["name"] = name;
  p["description"] = "about " + name;
  return p;
}

TEST_F(Profiles, DefaultReadsBackItsSeedAndTheTwoUnstoredDefaults) {
  auto detail = ok("get_setting_detail", {{"settingId", 1}});
  // No clock was set here, so the stamp is taken from the answer itself and then checked for
  // equality with updated_at.
  const std::string stamp = detail["created_at"];
  // Fields of floating type come back with a fraction (dpi 72.0), while output_quality stays an
  // integer. The two after-process fields are filled from defaults, since the seed stores neither.
  EXPECT_EQ(dump_json(detail),
            R"({"id":1,"name":"Default","description":"Default image processing settings",)"
            R"("resize_enabled":true,"resize_preset":"custom","resize_width":1920,)"
            R"("resize_height":1080,"resize_mode":"fit","resize_filter":"Lanczos","dpi":72.0,)"
            R"("watermark_enabled":false,"watermark_type":"text","watermark_text":"COPYRIGHT",)"
            R"("watermark_font_family":"Arial","watermark_font_size":24.0,)"
            R"("watermark_color":"#FFFFFF","watermark_position":"bottom-right",)"
            R"("watermark_opacity":70.0,"watermark_rotation":0.0,"watermark_image_path":"",)"
            R"("output_format":"jpg","output_quality":85,"output_folder":"./output",)"
            R"("remove_exif":false,"rename_enabled":false,"rename_pattern":"{original_name}",)"
            R"("overwrite_existing":false,"open_output_folder_after_process":true,)"
            R"("clear_list_after_process":false,"created_at":")" +
                stamp + R"(","updated_at":")" + stamp + R"("})");
  // An unknown id surfaces the query's no-rows error under the command's prefix.
  EXPECT_EQ(fails("get_setting_detail", {{"settingId", 99}}),
            "Failed to get setting detail: Query returned no rows");
}

TEST_F(Profiles, StoredTextsDecodeByKeyWithDefaultsForWhatDoesNotParse) {
  ok("get_settings_overview");
  // Each case sets one key of Default; text that does not parse as the key's type falls back to
  // the seeded value. resize_width "800.0" is no integer, and "4294967296" and "-1" lie outside
  // u32, so all give 1920, while "+640" parses. output_quality "256" is refused but "007" gives 7.
  // A leading space is accepted, a trailing one on dpi is not, and "inf" falls back. For booleans,
  // only lowercase "true" and "false" parse: "TRUE" gives remove_exif's default false and "yes"
  // gives resize_enabled's default true. An empty text stays empty, and a missing row takes the
  // default.
  struct Case {
    const char* key;
    const char* stored;  // nullptr: the row is removed
    OJson expected;
  } cases[] = {
      {"resize_width", "abc", 1920},
      {"resize_width", "800.0", 1920},
      {"resize_width", "+640", 640},
      {"resize_width", "4294967296", 1920},
      {"resize_width", "-1", 1920},
      {"output_quality", " 85", 85},
      {"output_quality", "256", 85},
      {"output_quality", "007", 7},
      {"dpi", "300.5", 300.5},
      {"dpi", "1e2", 100.0},
      {"dpi", ".5", 0.5},
      {"dpi", "inf", 72.0},
      {"dpi", "72 ", 72.0},
      {"watermark_opacity", "-12.25", -12.25},
      {"watermark_text", "", ""},
      {"watermark_text", nullptr, "COPYRIGHT"},
      {"remove_exif", "TRUE", false},
      {"remove_exif", "true", true},
      {"resize_enabled", "yes", true},
      {"resize_enabled", "1", true},
      {"resize_enabled", "false", false},
      {"output_folder", nullptr, "./output"},
  };
  for (const auto& c : cases) {
    // Deleting first means each case starts with no row for its key; a null stored text leaves the
    // row missing.
    exec("DELETE FROM setting_details WHERE setting_id = 1 AND key = '" + std::string(c.key) + "'");
    if (c.stored)
      exec("INSERT INTO setting_details (setting_id, key, value) VALUES (1, '" +
           std::string(c.key) + "', '" + c.stored + "')");
    auto detail = ok("get_setting_detail", {{"settingId", 1}});
    EXPECT_EQ(detail[c.key], c.expected)
        << c.key << " stored as " << (c.stored ? c.stored : "nothing");
  }
}

// Numbers are written with no exponent and no trailing ".0", so 1e21 is spelled out in full. The
// float overload uses the float's own shortest digits, so 0.1f gives "0.1" rather than its longer
// double expansion.
TEST(SettingValues, NumbersAreStoredAsTheirShortestPlainText) {
  struct Case {
    double value;
    const char* text;
  } doubles[] = {{72.0, "72"},
                 {299.7, "299.7"},
                 {-3.0, "-3"},
                 {1e21, "1000000000000000000000"},
                 {0.000001, "0.000001"}};
  for (const auto& c : doubles) EXPECT_EQ(store::encode_number(c.value), c.text);
  struct FloatCase {
    float value;
    const char* text;
  } floats[] = {
      {0.1f, "0.1"}, {55.5f, "55.5"}, {24.0f, "24"}, {-45.0f, "-45"}, {1e-7f, "0.0000001"}};
  for (const auto& c : floats) EXPECT_EQ(store::encode_number(c.value), c.text);
}

TEST_F(Profiles, SaveInsertsThenUpdatesKeepingIdAndCreatedAt) {
  set_time(at(10));
  // Without an id the save inserts and returns the new id. It stores 26 detail rows, two more than
  // the seed, because the after-process keys are saved too.
  auto id = ok("save_setting", {{"setting", profile("Web")}});
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details WHERE setting_id = " + dump_json(id)),
            "26");
  // Sorted by key, these are dpi, output_quality, watermark_font_size and watermark_opacity,
  // stored as 72, 90, 0.1 and 55.5.
  EXPECT_EQ(rows("SELECT value FROM setting_details WHERE setting_id = " + dump_json(id) +
                 " AND key IN ('dpi', 'watermark_opacity', 'output_quality', "
                 "'watermark_font_size') ORDER BY key"),
            (std::vector<Row>{{"72"}, {"90"}, {"0.1"}, {"55.5"}}));

  // The saved profile reads back field for field.
  auto detail = ok("get_setting_detail", {{"settingId", id.get<std::int64_t>()}});
  for (const Json fields = settings_fields(); auto& [key, v] : fields.items())
    EXPECT_EQ(detail[key], OJson(v)) << key;
  EXPECT_EQ(detail["name"], "Web");

  // With an id the save updates in place and returns the same id. The sent created_at is ignored,
  // so the profile keeps its first stamp of second 10, while updated_at moves to 20.5.
  set_time(at(20, 500'000'000));
  Json again = profile("Web 2");
  again["id"] = id.get<std::int64_t>();
  again["created_at"] = "ignored";
  again["dpi"] = 150.25;
  EXPECT_EQ(ok("save_setting", {{"setting", again}}), id);
  auto overview = ok("get_settings_overview");
  EXPECT_EQ(overview[0]["id"], id);  // newest first
  EXPECT_EQ(overview[0]["name"], "Web 2");
  EXPECT_EQ(overview[0]["createdAt"], "2024-05-06T07:08:10+00:00");
  EXPECT_EQ(overview[0]["updatedAt"], "2024-05-06T07:08:20.500+00:00");
  EXPECT_EQ(ok("get_setting_detail", {{"settingId", id.get<std::int64_t>()}})["dpi"], 150.25);
  // Still 26 rows, and even the smallest created_at equals the update's stamp, so the detail rows
  // are written anew at each save.
  EXPECT_EQ(
      rows("SELECT COUNT(*), MIN(created_at), MAX(updated_at) FROM setting_details WHERE "
           "setting_id = " +
           dump_json(id)),
      (std::vector<Row>{{"26", "2024-05-06T07:08:20.500+00:00", "2024-05-06T07:08:20.500+00:00"}}));
}

// watermark_font_size is stored as a float. A double of 1e308 narrows to the largest float and is
// stored as its full integer digits, while 1e-300 underflows to 0.
TEST_F(Profiles, NumbersBeyondAFloatsRangeAreNarrowedToTheNearestFloat) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    double sent;
    float narrowed;
    const char* stored;
  } cases[] = {
      {1e308, kMax, "340282346638528859811704183484516925440"},
      {-1e308, -kMax, "-340282346638528859811704183484516925440"},
      {1e-300, 0.0f, "0"},
  };
  for (const auto& c : cases) {
    Json setting = profile("Far");
    setting["watermark_font_size"] = c.sent;
    const auto id = ok("save_setting", {{"setting", setting}}).get<std::int64_t>();
    EXPECT_EQ(value("SELECT value FROM setting_details WHERE key = 'watermark_font_size' AND "
                    "setting_id = " +
                    std::to_string(id)),
              c.stored);
    EXPECT_EQ(ok("get_setting_detail", {{"settingId", id}})["watermark_font_size"],
              OJson(shortest_double(c.narrowed)))
        << c.sent;
    // Each case reuses the name "Far", so the profile is deleted before the next save would hit
    // the name's UNIQUE constraint.
    ok("delete_setting", {{"settingId", id}});
  }
}

// The three saves fail on a duplicate name, an id with no profile (refused by the detail rows'
// foreign key), and a rename to a taken name. Identical table contents before and after show that
// each failed save rolls back whole.
TEST_F(Profiles, FailedSavesLeaveTheDatabaseAsItWas) {
  ok("save_setting", {{"setting", profile("Web")}});
  const auto before = rows("SELECT * FROM settings ORDER BY id");
  const auto details_before = rows("SELECT * FROM setting_details ORDER BY id");

  EXPECT_EQ(fails("save_setting", {{"setting", profile("Web")}}),
            "Failed to save setting: UNIQUE constraint failed: settings.name");
  Json unknown = profile("Ghost");
  unknown["id"] = 999;
  EXPECT_EQ(fails("save_setting", {{"setting", unknown}}),
            "Failed to save setting: FOREIGN KEY constraint failed");
  Json rename_to_taken = profile("Default");
  rename_to_taken["id"] = 2;
  EXPECT_EQ(fails("save_setting", {{"setting", rename_to_taken}}),
            "Failed to save setting: UNIQUE constraint failed: settings.name");

  EXPECT_EQ(rows("SELECT * FROM settings ORDER BY id"), before);
  EXPECT_EQ(rows("SELECT * FROM setting_details ORDER BY id"), details_before);
}

TEST_F(Profiles, DeleteCascadesAndDefaultComesBackWithANewId) {
  auto id = ok("save_setting", {{"setting", profile("Web")}});
  // Deleting answers null, including for id 12345, which matches no profile.
  EXPECT_EQ(ok("delete_setting", {{"settingId", id.get<std::int64_t>()}}), nullptr);
  EXPECT_EQ(value("SELECT COUNT(*) FROM setting_details WHERE setting_id = " + dump_json(id)), "0");
  EXPECT_EQ(ok("delete_setting", {{"settingId", 12345}}), nullptr);

  // Deleting Default lets the next command seed a new Default, whose id is larger than any used
  // before.
  EXPECT_EQ(ok("delete_setting", {{"settingId", 1}}), nullptr);
  auto overview = ok("get_settings_overview");
  ASSERT_EQ(overview.size(), 1u);
  EXPECT_EQ(overview[0]["name"], "Default");
  EXPECT_GT(overview[0]["id"].get<int>(), id.get<int>());
}

TEST_F(Profiles, SettingArgumentIsReadByTheRecordRules) {
  const std::string prefix = "invalid args `setting` for command `save_setting`: ";
  Json no_quality = profile("x");
  no_quality.erase("output_quality");
  Json wide = profile("x");
  wide["resize_width"] = 800.0;
  Json bad_id = profile("x");
  bad_id["id"] = "1";
  // The array form is positional: id, name and description, then the 26 settings, then two
  // timestamps, making 31 elements.
  struct Case {
    Json setting;
    std::string error;
  } cases[] = {
      {no_quality, "missing field `output_quality`"},
      {wide, "invalid type: floating point `800.0`, expected u32"},
      {bad_id, "invalid type: string \"1\", expected i64"},
      {Json::array({nullptr, "n", "d"}),
       "invalid length 3, expected struct SettingDetail with 31 elements"},
      {"text", "invalid type: string \"text\", expected struct SettingDetail"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails("save_setting", {{"setting", c.setting}}), prefix + c.error);
  EXPECT_FALSE(std::filesystem::exists(db_path()));  // refused before the database is opened

  // No id, no timestamps, extra keys: accepted. The array form too.
  Json minimal = profile("Min");
  minimal["language"] = "en";
  EXPECT_TRUE(ok("save_setting", {{"setting", minimal}}).is_number_integer());
  Json array = Json::array({nullptr, "Arr", ""});
  for (const char* key : testing::kProcessingSettingsKeys)
    array.push_back(settings_fields()[key]);
  // The two trailing nulls fill the timestamp slots, completing the 31 elements the array form
  // needs.
  array.push_back(nullptr);
  array.push_back(nullptr);
  auto id = ok("save_setting", {{"setting", array}});
  EXPECT_EQ(ok("get_setting_detail", {{"settingId", id.get<std::int64_t>()}})["rename_pattern"],
            "{counter}");
}

using OlderSettings = StoreTest;

// On the profile schema the older save fails because settings has no key column, and the rows are
// left unchanged. The older get finds no key/value rows and answers null.
TEST_F(OlderSettings, OnTheProfileSchemaSaveFailsAndGetAnswersNull) {
  ok("get_settings_overview");
  const auto before = rows("SELECT * FROM settings");
  EXPECT_EQ(fails("save_processing_settings", {{"settings", settings_fields()}}),
            "Failed to save settings: table settings has no column named key");
  EXPECT_EQ(rows("SELECT * FROM settings"), before);
  EXPECT_EQ(ok("get_processing_settings"), nullptr);
  EXPECT_EQ(fails("save_processing_settings", {{"settings", Json::array()}}),
            "invalid args `settings` for command `save_processing_settings`: invalid length 0, "
            "expected struct ProcessingSettings with 26 elements");
}

TEST_F(OlderSettings, AKeyValueTableThatLetsTheSetUpPassIsReadAndWritten) {
  // The profile columns let the schema set-up seed Default here; the search
  // for the key column's text ignores ASCII case.
  exec(R"(CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE,
          description TEXT, created_at DATETIME, updated_at DATETIME,
          key TEXT UNIQUE /* was: key text primary key */, value TEXT))");
  // The Default profile's row has a NULL key, which the reader skips.
  EXPECT_EQ(ok("get_processing_settings"), nullptr);

  // 'x' for dpi does not parse and falls back to 72.0, and the unknown key is ignored. Missing
  // keys take their defaults, so the answer always has all 26 keys in record order, starting with
  // resize_enabled.
  exec(
      "INSERT INTO settings (key, value) VALUES ('output_quality', '70'), ('dpi', 'x'), "
      "('unknown', 'y')");
  auto partial = ok("get_processing_settings");
  EXPECT_EQ(partial.size(), 26u);
  EXPECT_EQ(partial["output_quality"], 70);
  EXPECT_EQ(partial["dpi"], 72.0);
  EXPECT_EQ(partial["open_output_folder_after_process"], true);
  EXPECT_EQ(partial.begin().key(), "resize_enabled");

  set_time(at(30));
  // The save writes each key's value with the frozen clock as updated_at; the float 0.1 is stored
  // as the text "0.1".
  EXPECT_EQ(ok("save_processing_settings", {{"settings", settings_fields()}}), nullptr);
  auto saved = ok("get_processing_settings");
  for (const Json fields = settings_fields(); auto& [key, v] : fields.items())
    EXPECT_EQ(saved[key], OJson(v)) << key;
  EXPECT_EQ(value("SELECT updated_at FROM settings WHERE key = 'dpi'"),
            "2024-05-06T07:08:30+00:00");
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'watermark_font_size'"), "0.1");
}

}  // namespace
}  // namespace velto::testing
