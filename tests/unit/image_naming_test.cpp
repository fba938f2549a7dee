/*
 * Checks output_name, which builds an output's file name and ImageMagick format name from the
 * input path, the settings, a batch index and a time, and checks is_quality_format too. Each test
 * fixes the time with utc and builds its settings with naming, so every expected name follows from
 * those inputs alone: format aliases and fallbacks, pattern tokens, counters, and input names that
 * give no usable stem.
 */
#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "image_processing/naming.h"

namespace velto::image {
namespace {

using namespace std::chrono;

// Whole hours after midnight UTC on a civil date: utc(2026, 3, 5, 12) is noon on 5 March 2026. No
// time zone enters, so the result is the same on every machine.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

// Only the naming fields are set. Rename stays off unless asked for, and while it is off the
// pattern is ignored, as the last check of PatternTokens shows.
ProcessingSettings naming(std::string format, bool rename = false, std::string pattern = "") {
  ProcessingSettings s;
  s.output_format = std::move(format);
  s.rename_enabled = rename;
  s.rename_pattern = std::move(pattern);
  return s;
}

// Per the table, the format is matched without regard to case and through aliases such as tif,
// DIB, heif and jpc. An unknown, empty or padded value such as "png " falls back to JPEG and .jpg,
// and the input's own ".PNG" never survives.
TEST(OutputNaming, FormatsAndExtensions) {
  struct Case {
    std::string format, file_name, magick;
  };
  const std::vector<Case> cases = {
      {"webp", "photo.webp", "WEBP"},
      {"JPEG", "photo.jpg", "JPEG"},
      {"raw", "photo.jpg", "JPEG"},
      {"", "photo.jpg", "JPEG"},
      {"tif", "photo.tiff", "TIFF"},
      {"DIB", "photo.bmp", "BMP"},
      {"heif", "photo.heic", "HEIC"},
      {"jpc", "photo.jp2", "JP2"},
      {"Png", "photo.png", "PNG"},
      {"png ", "photo.jpg", "JPEG"},
      // Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"J2\u212A", "photo.j2k", "J2K"},
  };
  for (const auto& c : cases) {
    auto name = output_name("/in/photo.PNG", naming(c.format), 0, utc(2026, 3, 5, 12));
    EXPECT_EQ(name.file_name, c.file_name) << c.format;
    EXPECT_EQ(name.magick_name, c.magick) << c.format;
  }
  for (auto f : {"JPEG", "PNG", "WEBP", "AVIF", "HEIC", "JP2", "J2K", "J2C", "TIFF"})
    EXPECT_TRUE(is_quality_format(f)) << f;
  for (auto f : {"BMP", "EXR", "GIF", "MIFF", "MNG", "PBM", "PGM", "PNM", "PPM", "PSD", "SVG",
                 "TGA", "XBM", "XPM", "XWD"})
    EXPECT_FALSE(is_quality_format(f)) << f;
}

// A counter such as {###:1} is its start plus the index, zero-padded to the count of '#' but never
// cut: start 5 plus index 100 gives 105 in a two-digit slot. A start too large to read counts as
// 1, and tokens that don't parse stay as written.
TEST(OutputNaming, PatternTokens) {
  struct Case {
    std::string input, pattern;
    std::uint64_t index;
    std::string expected;  // without ".jpg"
  };
  const std::string twenty_nines(20, '9');
  const std::vector<Case> cases = {
      {"/in/photo.PNG", "{original_name}_{original_ext}", 0, "photo_PNG"},
      {"/in/photo", "{original_ext}x", 0, "x"},
      {"/in/photo.jpg", "img_{###:1}", 0, "img_001"},
      {"/in/photo.jpg", "img_{###:1}", 9, "img_010"},
      {"/in/photo.jpg", "img_{##:5}", 100, "img_105"},
      {"/in/photo.jpg", "{#:1}-{###:7}", 2, "3-3"},
      {"/in/photo.jpg", "{original_name}_{index}", 7, "photo_1"},
      {"/in/photo.jpg", "{index}_{##:1}", 0, "{index}_01"},
      {"/in/photo.jpg", "{##:" + twenty_nines + "}", 0, "01"},
      {"/in/photo.jpg", "{##:18446744073709551615}", 1, "00"},  // wraps modulo 2^64
      // Arabic-Indic digits count as digits of a token, but not as a number.
      {"/in/photo.jpg", "n{###:\u0665}", 4, "n005"},
      {"/in/photo.jpg", "n{###:\uFF15}", 0, "n001"},  // fullwidth five
      {"/in/photo.jpg", "{#:x}{:1}{#1}", 0, "{#:x}{:1}{#1}"},
      {"/in/photo.jpg", "{{#:2}}", 0, "{2}"},
      {"/in/photo.jpg", "{year}{month}{day}", 0, "20260305"},
      {"/in/photo.jpg", "{camera}-{iso}-{lens}-{aperture}-{shutter}-{focal_length}", 0,
       "Unknown-Unknown-Unknown-Unknown-Unknown-Unknown"},
      // Later tokens see what earlier ones brought in with the name.
      {"/in/{year}.jpg", "{original_name}", 0, "2026"},
      {"/in/photo.jpg", "", 3, "photo"},
      {"/in/noext", "", 0, "noext"},
      {"/in/a.tar.gz", "", 0, "a.tar"},
      {"/in/.bashrc", "", 0, ".bashrc"},
      {"/", "", 0, "image"},
      {"/in/..", "", 0, "image"},
      {"/in/\xff\xfe.png", "", 0, "image"},
      {"C:\\in\\a.png", "", 0, "C:\\in\\a"},  // "\" is an ordinary character here
  };
  // 23:30 UTC on 5 March: the local date may already be the 6th elsewhere.
  const auto now = utc(2026, 3, 5, 23) + minutes{30};
  // The expected 20260305 at 23:30 UTC means the date tokens must read the day in UTC, not in the
  // machine's zone.
  for (const auto& c : cases) {
    auto name = output_name(c.input, naming("jpg", true, c.pattern), c.index, now);
    EXPECT_EQ(name.file_name, c.expected + ".jpg") << c.input << " " << c.pattern;
  }
  EXPECT_EQ(output_name("/in/photo.jpg", naming("jpg", false, "x_{index}"), 0, now).file_name,
            "photo.jpg");
}

// 70000 '#' ask for a counter that wide. The name keeps 65535 digits plus ".jpg", so the width is
// capped rather than refused.
TEST(OutputNaming, WideCounterIsCapped) {
  const std::string pattern = "{" + std::string(70000, '#') + ":1}";
  auto name = output_name("/a.jpg", naming("jpg", true, pattern), 0, utc(2026, 1, 1, 0));
  EXPECT_EQ(name.file_name.size(), 65535u + 4);
}

}  // namespace
}  // namespace velto::image
