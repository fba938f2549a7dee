/*
 * Checks how ProcessingSettings is read from JSON, either as an object or as an array in field
 * order, and the exact error text each kind of bad input gives. It also checks how records are
 * written back. base() gives a complete settings object, and each case edits it through with() and
 * without(). Both take the object by value, so base() itself is never changed. Read errors are
 * compared word for word, and written records are checked for key order. The last test shows the
 * dispatcher wrapping a reader error with the argument and command names.
 */
#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "image_processing/records.h"
#include "test_support.h"

namespace velto::image {
namespace {

// Every field filled, with output to "/out"; output_quality comes out as 85, which a later test
// relies on.
Json base() { return fixtures::settings("/out"); }

Json without(Json s, std::initializer_list<const char*> keys) {
  for (auto k : keys) s.erase(k);
  return s;
}

Json with(Json s, const char* key, Json value) {
  s[key] = std::move(value);
  return s;
}

TEST(ProcessingSettingsReader, ObjectCases) {
  struct Case {
    const char* what;
    Json value;
    std::string error;  // empty: read
  };
  // Whole-number fields reject any floating value, even 800.0 or 1.5e3, while the f64 dpi takes
  // integers. A missing field is named in field order, but any wrongly typed value is reported
  // ahead of it. The "width exponent" object lacks every other key yet still fails on its type,
  // which shows the type check comes first.
  const std::vector<Case> cases = {
      {"extra page keys", with(with(base(), "language", "en"), "lastInputFolder", nullptr), ""},
      {"one missing", without(base(), {"output_quality"}), "missing field `output_quality`"},
      {"first missing in field order", without(base(), {"output_quality", "resize_enabled"}),
       "missing field `resize_enabled`"},
      {"width integer", with(base(), "resize_width", 800), ""},
      {"width with fraction", with(base(), "resize_width", 800.0),
       "invalid type: floating point `800.0`, expected u32"},
      {"width exponent", Json::parse(R"({"resize_width": 1.5e3})"),
       "invalid type: floating point `1500.0`, expected u32"},
      {"width negative", with(base(), "resize_width", -1),
       "invalid value: integer `-1`, expected u32"},
      {"dpi integer", with(base(), "dpi", 300), ""},
      {"dpi fraction", with(base(), "dpi", 299.7), ""},
      {"rotation negative", with(base(), "watermark_rotation", -45), ""},
      {"quality 255", with(base(), "output_quality", 255), ""},
      {"quality 256", with(base(), "output_quality", 256),
       "invalid value: integer `256`, expected u8"},
      {"null", with(base(), "resize_enabled", nullptr), "invalid type: null, expected a boolean"},
      // Members are taken in byte order of their keys: "dpi" < "output_quality".
      {"first bad key decides", with(with(base(), "output_quality", "x"), "dpi", "y"),
       "invalid type: string \"y\", expected f64"},
      {"bad value before missing", without(with(base(), "watermark_text", 5), {"dpi"}),
       "invalid type: integer `5`, expected a string"},
      {"string", Json("x"), "invalid type: string \"x\", expected struct ProcessingSettings"},
      {"null value", Json(nullptr), "invalid type: null, expected struct ProcessingSettings"},
  };
  for (const auto& c : cases) {
    // The reader's error is printed only when a case that should read fails, so a passing case
    // shows no text.
    auto read = read_record<ProcessingSettings>(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), c.error) << c.what;
    }
  }
}

TEST(ProcessingSettingsReader, ValuesLandInTheirFields) {
  // Three edits at once confirm that each key reaches its own field, with dpi keeping its fraction
  // and opacity read as a float.
  auto read = read_record<ProcessingSettings>(
      with(with(with(base(), "dpi", 299.7), "watermark_opacity", 0.25), "resize_width", 800));
  ASSERT_TRUE(read);
  EXPECT_DOUBLE_EQ(read->dpi, 299.7);
  EXPECT_FLOAT_EQ(read->watermark_opacity, 0.25f);
  EXPECT_EQ(read->resize_width, 800u);
  EXPECT_EQ(read->output_folder, "/out");
  EXPECT_EQ(read->output_quality, 85);
}

TEST(ProcessingSettingsReader, ArrayForm) {
  Json object = base();
  Json array = Json::array();
  // Values taken in kProcessingSettingsKeys order must read the same as the object; comparing the
  // written JSON compares every field at once.
  for (auto key : testing::kProcessingSettingsKeys)
    array.push_back(object[key]);
  auto from_array = read_record<ProcessingSettings>(array);
  auto from_object = read_record<ProcessingSettings>(object);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(dump_json(write_record(*from_array)), dump_json(write_record(*from_object)));

  // Too few elements names the expected count of 26, while too many gives a different message with
  // no count.
  auto short_array = read_record<ProcessingSettings>(Json::array({true, "x", 1}));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(),
            "invalid length 3, expected struct ProcessingSettings with 26 elements");
  Json long_array = array;
  long_array.push_back(1);
  auto too_long = read_record<ProcessingSettings>(long_array);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 27, expected fewer elements in array");
  Json bad_element = array;
  // Element 2 holds a u32 field, so 1.5 fails its integer check.
  bad_element[2] = 1.5;
  auto bad = read_record<ProcessingSettings>(bad_element);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: floating point `1.5`, expected u32");
}

// Keys come out in field order, not sorted, and an empty optional errorMessage is written as null.
TEST(ProcessingRecords, WrittenInFieldOrder) {
  EXPECT_EQ(
      dump_json(write_record(ProcessingResult{false, "/in/a.png", "", "boom"})),
      R"({"success":false,"originalPath":"/in/a.png","outputPath":"","errorMessage":"boom"})");
  EXPECT_EQ(dump_json(write_record(ProcessingResult{true, "a", "b", std::nullopt})),
            R"({"success":true,"originalPath":"a","outputPath":"b","errorMessage":null})");
  EXPECT_EQ(dump_json(write_record(BatchProgress{1, 3, "a.png"})),
            R"({"current":1,"total":3,"current_file":"a.png"})");
  auto settings = read_record<ProcessingSettings>(with(base(), "watermark_opacity", 0.1));
  ASSERT_TRUE(settings);
  const std::string written = dump_json(write_record(*settings));
  // Offset 1 means resize_enabled is the first key, right after the opening brace.
  EXPECT_EQ(written.find("\"resize_enabled\""), 1u);
  // The float 0.25 or 0.1 is written in its shortest form, 0.1, without digits added by widening
  // it to double.
  EXPECT_NE(written.find("\"watermark_opacity\":0.1,"), std::string::npos) << written;
}

TEST(ProcessingSettingsReader, ThroughTheDispatcher) {
  Outcome outcome = testing::call(
      "process_image", {{"inputPath", "/x.png"}, {"settings", without(base(), {"dpi"})}});
  ASSERT_FALSE(outcome);
  // The dispatcher puts the argument and command names in front of the reader's own message.
  EXPECT_EQ(outcome.error(),
            "invalid args `settings` for command `process_image`: missing field `dpi`");
  Outcome fraction = testing::call(
      "process_image", {{"inputPath", "/x.png"}, {"settings", base()}, {"batchIndex", 1.5}});
  ASSERT_FALSE(fraction);
  // Only the prefix is checked for a fractional batchIndex; the reader's wording after it is left
  // open.
  EXPECT_EQ(fraction.error().rfind("invalid args `batchIndex` for command `process_image`: ", 0),
            0u);
}

}  // namespace
}  // namespace velto::image
