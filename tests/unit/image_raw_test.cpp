// DNG files, developed by LibRaw: their information, thumbnails (from the
// embedded preview or the raw data), processing and previews, and broken or
// oversized files.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dng_fixture.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;

class Raw : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_magick();
    fs::create_directory(at("out"));
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  Json settings(std::initializer_list<std::pair<const char*, Json>> changes = {}) const {
    Json s =
        fixtures::settings(at("out"), {{"output_format", "jpg"}, {"overwrite_existing", true}});
    for (const auto& [key, value] : changes) s[key] = value;
    return s;
  }
  testing::TempDir dir_;
};

struct Point {
  std::size_t x, y;
};

// The fixture's grey card (18 % grey, sRGB 118) and red patch, after the
// camera's white balance; a JPEG's rounding stays well inside the tolerance.
void expect_grey_and_red(MagickWand* wand, Point grey, Point red, const std::string& label) {
  const auto g = fixtures::pixel_at(wand, grey.x, grey.y);
  EXPECT_NEAR(g.r, 0.461, 0.04) << label;
  EXPECT_NEAR(g.g, 0.461, 0.04) << label;
  EXPECT_NEAR(g.b, 0.461, 0.04) << label;
  const auto r = fixtures::pixel_at(wand, red.x, red.y);
  EXPECT_NEAR(r.r, 0.798, 0.04) << label;
  EXPECT_NEAR(r.g, 0.19, 0.04) << label;
  EXPECT_NEAR(r.b, 0.19, 0.04) << label;
}

// A 240 x 160 raw, grey on the left and red on the right as stored, in the
// orientations that keep it, turn it half round and turn it sideways.
TEST_F(Raw, InformationProcessingAndPreviewAreUprightWithTheCamerasColours) {
  struct Case {
    bool cfa;
    std::uint16_t orientation;
    bool strip;
    std::size_t w, h;
    Point grey, red;
  };
  const std::vector<Case> cases = {
      {true, 1, true, 240, 160, {60, 80}, {180, 80}},
      {true, 3, false, 240, 160, {180, 80}, {60, 80}},
      {true, 8, false, 160, 240, {80, 180}, {80, 60}},  // anticlockwise: left goes down
      {false, 1, false, 240, 160, {60, 80}, {180, 80}},
      {false, 6, true, 160, 240, {80, 60}, {80, 180}},  // clockwise: left goes up
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.cfa ? "mosaic" : "linear") + " orientation " + std::to_string(c.orientation);
    const std::string name = std::string(c.cfa ? "cfa" : "linear") + std::to_string(c.orientation);
    const fs::path dng =
        fixtures::make_dng(at(name + ".DNG"), {.cfa = c.cfa, .orientation = c.orientation});

    Outcome info = testing::call("get_image_file_info", {{"filePath", dng.string()}});
    ASSERT_TRUE(info) << label << ": " << info.error();
    EXPECT_EQ((*info)["width"], c.w) << label;
    EXPECT_EQ((*info)["height"], c.h) << label;
    EXPECT_EQ((*info)["format"], "dng") << label;
    EXPECT_EQ((*info)["size"], fs::file_size(dng)) << label;

    Outcome done = testing::call(
        "process_image",
        {{"inputPath", dng.string()}, {"settings", settings({{"remove_exif", c.strip}})}});
    ASSERT_TRUE(done) << label;
    ASSERT_EQ((*done)["errorMessage"], nullptr) << label;
    Wand written = fixtures::load(at("out") / (name + ".jpg"));
    EXPECT_EQ(image_format_lower(written.get()), "jpeg") << label;
    EXPECT_EQ(MagickGetImageWidth(written.get()), c.w) << label;
    EXPECT_EQ(MagickGetImageHeight(written.get()), c.h) << label;
    expect_grey_and_red(written.get(), c.grey, c.red, label);

    Outcome preview = testing::call("generate_preview_image",
                                    {{"filePath", dng.string()}, {"settings", settings()}});
    ASSERT_TRUE(preview) << label << ": " << preview.error();
    Wand shown = fixtures::from_base64(preview->get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(shown.get()), c.w) << label;
    expect_grey_and_red(shown.get(), c.grey, c.red, label);
  }
  // The folder scan that reads every file keeps them, with their sizes (in
  // the order of their names, which is the table's).
  Outcome scanned = testing::call("get_image_files_in_folder", {{"folderPath", dir_.path()}});
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*scanned)[i]["format"], "dng");
    EXPECT_EQ((*scanned)[i]["width"], cases[i].w) << (*scanned)[i]["filename"];
  }
}

// The preview (blue here, unlike the raw data) stands in where it is as
// large as the thumbnail; else the raw data is developed, at half size when
// that is large enough. Either way the thumbnail is upright.
TEST_F(Raw, ThumbnailsComeFromThePreviewWhenItIsLargeEnough) {
  const fs::path dng = fixtures::make_dng(
      at("camera.dng"), {.cfa = true, .orientation = 6, .preview_width = 96, .preview_height = 64});
  const fs::path plain = fixtures::make_dng(at("plain.dng"), {.cfa = true, .orientation = 6});
  struct Case {
    fs::path file;
    std::size_t max, w, h;
    bool from_preview;
  };
  for (const auto& c : std::vector<Case>{{dng, 64, 43, 64, true},
                                         {dng, 96, 64, 96, true},
                                         {dng, 100, 67, 100, false},
                                         {dng, 200, 133, 200, false},
                                         {plain, 64, 43, 64, false}}) {
    const std::string label = c.file.filename().string() + " at " + std::to_string(c.max);
    Outcome thumb = testing::call("generate_thumbnail_base64",
                                  {{"filePath", c.file.string()}, {"maxSize", c.max}});
    ASSERT_TRUE(thumb) << label << ": " << thumb.error();
    Wand wand = fixtures::from_base64(thumb->get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(wand.get()), c.w) << label;
    EXPECT_EQ(MagickGetImageHeight(wand.get()), c.h) << label;
    const auto top = fixtures::pixel_at(wand.get(), c.w / 2, c.h / 4);
    const auto bottom = fixtures::pixel_at(wand.get(), c.w / 2, 3 * c.h / 4);
    if (c.from_preview) {
      EXPECT_GT(top.b, 0.9) << label;
      EXPECT_LT(top.r, 0.1) << label;
      EXPECT_GT(bottom.b, 0.9) << label;
    } else {
      EXPECT_NEAR(top.r, top.b, 0.05) << label;  // the grey card, upright on top
      EXPECT_GT(bottom.r - bottom.b, 0.4) << label;
    }
  }
}

// A copy of the little-endian TIFF `bytes` whose first directory gives
// `tag` (a single SHORT or LONG) the value `value`.
std::string with_tag(std::string bytes, std::uint16_t tag, std::uint32_t value) {
  const auto get = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const std::size_t ifd = get(4, 4);
  for (std::size_t i = 0, n = get(ifd, 2); i < n; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (get(entry, 2) != tag) continue;
    const int width = get(entry + 2, 2) == 3 ? 2 : 4;
    for (int b = 0; b < width; ++b) bytes[entry + 8 + b] = static_cast<char>(value >> (8 * b));
    return bytes;
  }
  ADD_FAILURE() << "no tag " << tag;
  return bytes;
}

// Broken files fail in every command that decodes, with LibRaw's words;
// a header over the limits fails with the limit before anything is decoded.
TEST_F(Raw, BrokenAndOversizedFilesFailWithTheirCause) {
  const std::string linear = fixtures::read_bytes(fixtures::make_dng(at("linear.dng")));
  const std::string mosaic =
      fixtures::read_bytes(fixtures::make_dng(at("mosaic.dng"), {.cfa = true}));
  constexpr std::uint16_t kWidth = 256, kHeight = 257, kStripOffsets = 273;
  fixtures::write_bytes(at("noise.dng"), fixtures::noise(5000));
  fixtures::write_bytes(at("empty.dng"), "");
  // Pixel data that would run past the end of the file, as in a cut file.
  for (const auto& [name, bytes] :
       {std::pair{"cut.dng", linear}, std::pair{"cut-mosaic.dng", mosaic}})
    fixtures::write_bytes(
        at(name), with_tag(bytes, kStripOffsets, static_cast<std::uint32_t>(bytes.size() / 2)));
  // A header that claims 30000 x 30000 over a few KB of data.
  fixtures::write_bytes(at("huge.dng"), with_tag(with_tag(mosaic, kWidth, 30000), kHeight, 30000));
  struct Case {
    const char* name;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"noise.dng", "Unsupported file format or not RAW file"},
      {"empty.dng", "Input/output error"},
      {"cut.dng", "Input/output error"},
      {"cut-mosaic.dng", "Input/output error"},
      // Information and thumbnails develop a mosaic at half size, 15000 x
      // 15000, which is within the side limit but not the area limit.
      {"huge.dng", "exceeds limit ("},
  };
  for (const auto& c : cases) {
    const std::string p = at(c.name).string();
    const std::string name = c.name, end = " `" + p + "'";
    Outcome info = testing::call("get_image_file_info", {{"filePath", p}});
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().rfind("Failed to read image '" + name + "': ", 0), 0u) << info.error();
    EXPECT_NE(info.error().find(c.cause), std::string::npos) << info.error();
    EXPECT_NE(info.error().find(end + ". This may indicate ImageMagick is not properly configured"),
              std::string::npos)
        << info.error();
    Outcome thumb = testing::call("generate_thumbnail_base64", {{"filePath", p}, {"maxSize", 64}});
    ASSERT_FALSE(thumb) << name;
    EXPECT_EQ(thumb.error().rfind("Failed to open image for thumbnail: ", 0), 0u) << thumb.error();
    EXPECT_NE(thumb.error().find(c.cause), std::string::npos) << thumb.error();
    EXPECT_TRUE(thumb.error().ends_with(end)) << thumb.error();
    Outcome done = testing::call("process_image", {{"inputPath", p}, {"settings", settings()}});
    ASSERT_TRUE(done);
    const std::string e = (*done)["errorMessage"].get<std::string>();
    EXPECT_EQ(e.rfind("Failed to open image: ", 0), 0u) << e;
    EXPECT_NE(e.find(c.cause), std::string::npos) << e;
    EXPECT_TRUE(e.ends_with(end + " (Path: " + p + ")")) << e;
    if (name == "huge.dng") {
      EXPECT_NE(e.find("(30000 x 30000 pixels"), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(fs::is_empty(at("out")));
}

}  // namespace
}  // namespace velto::image
