// The resize and watermark steps: their arithmetic as pure functions, and on
// real pixels only what the arithmetic cannot show.
#include <gtest/gtest.h>

#include "image_fixtures.h"
#include "image_processing/steps.h"
#include "test_support.h"

namespace velto::image {
namespace {

using fixtures::pixel_at;

ProcessingSettings resize(std::string mode, std::uint32_t w, std::uint32_t h,
                          std::string filter = "Lanczos") {
  ProcessingSettings s;
  s.resize_enabled = true;
  s.resize_mode = std::move(mode);
  s.resize_width = w;
  s.resize_height = h;
  s.resize_filter = std::move(filter);
  return s;
}

Size wand_size(MagickWand* wand) {
  return {static_cast<std::uint32_t>(MagickGetImageWidth(wand)),
          static_cast<std::uint32_t>(MagickGetImageHeight(wand))};
}

TEST(Resize, Sizes) {
  struct Case {
    const char* mode;
    Size source, box, expected;
  };
  const std::vector<Case> cases = {
      {"fit", {4000, 3000}, {1920, 1080}, {1440, 1080}},
      {"fit", {1000, 1000}, {500, 500}, {500, 500}},
      {"fit", {1001, 1000}, {500, 500}, {500, 499}},
      {"fit", {800, 600}, {1600, 1600}, {1600, 1200}},
      {"fit", {3000, 4000}, {1920, 1080}, {810, 1080}},
      {"fit", {2000, 1}, {1920, 1080}, {1920, 1}},  // a strip keeps a row
      {"fit", {1, 5000}, {1920, 1080}, {1, 1080}},
      {"Fill", {4000, 3000}, {1000, 1000}, {1000, 750}},  // not "fill": fit
      {"", {4000, 3000}, {1000, 1000}, {1000, 750}},
      {"fill", {4000, 3000}, {1000, 1000}, {1000, 1000}},
      {"stretch", {4000, 3000}, {1000, 1000}, {1000, 1000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resized_size(c.source, resize(c.mode, c.box.width, c.box.height)), c.expected)
        << c.mode << " " << c.source.width << "x" << c.source.height;
  // What fill scales to before it crops: the box's larger scale, keeping the
  // shape, rounded, and never short of the box.
  const std::vector<Case> covers = {
      {"fill", {4000, 2000}, {1000, 1000}, {2000, 1000}},
      {"fill", {4000, 3000}, {1000, 1000}, {1333, 1000}},
      {"fill", {2000, 4000}, {1000, 500}, {1000, 2000}},
      {"fill", {30000, 4000}, {1920, 1080}, {8100, 1080}},
      {"fill", {999, 1000}, {500, 500}, {500, 501}},
      {"stretch", {4000, 3000}, {1000, 1000}, {1000, 1000}},
      {"fit", {4000, 3000}, {1920, 1080}, {1440, 1080}},
  };
  for (const auto& c : covers)
    EXPECT_EQ(scaled_size(c.source, resize(c.mode, c.box.width, c.box.height)), c.expected)
        << c.mode << " " << c.source.width << "x" << c.source.height;
}

// What fill keeps before it scales: the middle in the box's shape, so that
// a strip scales no more than the box holds.
TEST(Resize, FillCropsToTheBoxShapeFirst) {
  struct Case {
    Size source, box;
    Region expected;
  };
  const Case cases[] = {
      {{4000, 3000}, {1000, 1000}, {{3000, 3000}, 500, 0}},
      {{3000, 4000}, {1000, 500}, {{3000, 1500}, 0, 1250}},
      {{1920, 1080}, {1280, 720}, {{1920, 1080}, 0, 0}},  // the same shape: all of it
      {{999, 1000}, {500, 500}, {{999, 999}, 0, 0}},
      {{2000, 1}, {100, 100}, {{1, 1}, 999, 0}},
      {{2, 1000}, {1000, 10}, {{2, 1}, 0, 499}},  // rounds to 0 rows: keeps 1
      {{1, 1}, {4000000000, 1}, {{1, 1}, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cover_crop(c.source, c.box), c.expected)
        << c.source.width << "x" << c.source.height << " into " << c.box.width << "x"
        << c.box.height;
}

TEST(Resize, FilterTable) {
  EXPECT_EQ(filter_for("Hanning"), HanningFilter);
  EXPECT_EQ(filter_for("Hamming"), HammingFilter);
  EXPECT_EQ(filter_for("Welch"), WelshFilter);
  EXPECT_EQ(filter_for("Point"), PointFilter);
  EXPECT_EQ(filter_for("LanczosRadius"), LanczosRadiusFilter);
  EXPECT_EQ(filter_for("Undefined"), UndefinedFilter);
  for (auto name : {"lanczos", "Bicubic", "CubicSpline", ""})
    EXPECT_EQ(filter_for(name), LanczosFilter) << name;
}

// Fill covers the box keeping the shape, then keeps its middle: a disc stays
// round, cut where it overruns the box, and the image has no page offset
// left that an encoder would write.
TEST(Resize, FillKeepsADiscRound) {
  struct Case {
    Size image;
    double diameter;
    Size box;
    std::pair<std::size_t, std::size_t> extent;  // the disc's width and height shown
  };
  const Case cases[] = {
      {{400, 200}, 160, {100, 100}, {80, 80}},  // wide into a square: the sides go
      {{200, 400}, 160, {100, 50}, {80, 50}},   // tall into a wide box: top and bottom go
  };
  for (const auto& c : cases) {
    Wand wand = fixtures::disc(c.image.width, c.image.height, c.diameter);
    ASSERT_TRUE(apply_resize(wand.get(), resize("fill", c.box.width, c.box.height)));
    EXPECT_EQ(wand_size(wand.get()), c.box);
    const auto [w, h] = fixtures::dark_extent(wand.get());
    EXPECT_NEAR(w, c.extent.first, 2) << c.image.width << "x" << c.image.height;
    EXPECT_NEAR(h, c.extent.second, 2) << c.image.width << "x" << c.image.height;
    std::size_t page_w, page_h;
    ssize_t x, y;
    MagickGetImagePage(wand.get(), &page_w, &page_h, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_TRUE(page_w == 0 || page_w == c.box.width) << page_w;
  }
}

TEST(Resize, OnPixels) {
  // Fit reduces every frame and leaves the wand on the first.
  Wand frames = new_wand();
  for (auto color : {"red", "lime", "blue"}) {
    Wand f = fixtures::solid(80, 40, color);
    MagickAddImage(frames.get(), f.get());
  }
  ASSERT_TRUE(apply_resize(frames.get(), resize("fit", 40, 40, "Point")));
  EXPECT_EQ(MagickGetIteratorIndex(frames.get()), 0);
  for (ssize_t i = 0; i < 3; ++i) {
    MagickSetIteratorIndex(frames.get(), i);
    EXPECT_EQ(wand_size(frames.get()), (Size{40, 20}));
  }
  // The full size of a reduced decode decides the fit, not the decoded size.
  Wand reduced = fixtures::solid(1001, 1000, "red");
  ASSERT_TRUE(apply_resize(reduced.get(), resize("fit", 250, 250), Size{4004, 4000}));
  EXPECT_EQ(wand_size(reduced.get()), (Size{250, 249}));

  // A strip of one row fits with a row left and fills the box from its middle.
  const std::tuple<const char*, Size, Size> strips[] = {{"fit", {1920, 1080}, {1920, 1}},
                                                        {"fill", {100, 100}, {100, 100}}};
  for (const auto& [mode, box, expected] : strips) {
    Wand strip = fixtures::halves(2000, 1, "red", "blue");
    ASSERT_TRUE(apply_resize(strip.get(), resize(mode, box.width, box.height))) << mode;
    EXPECT_EQ(wand_size(strip.get()), expected) << mode;
  }

  // Stretch reports ImageMagick's failure with its own prefix.
  Wand tiny = fixtures::solid(10, 10, "red");
  auto failed = apply_resize(tiny.get(), resize("stretch", 1u << 31, 1u << 31));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to resize image: ", 0), 0u) << failed.error();
}

TEST(Watermark, OffsetsAndCanvas) {
  struct Case {
    Size image, mark;
    const char* position;
    Offset expected;
  };
  const std::vector<Case> cases = {
      {{1000, 800}, {249, 36}, "bottom-right", {741, 754}},
      {{1000, 800}, {249, 36}, "center", {375, 382}},
      {{1000, 800}, {249, 36}, "top-right", {741, 10}},
      {{1000, 800}, {249, 36}, "bottom-left", {10, 754}},
      {{1000, 800}, {249, 36}, "top-left", {10, 10}},
      {{1000, 800}, {249, 36}, "middle", {10, 10}},
      {{400, 300}, {896, 36}, "center", {-248, 132}},
      {{400, 300}, {897, 36}, "center", {-249, 132}},  // rounded down
      {{100, 100}, {200, 200}, "bottom-right", {-110, -110}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watermark_offset(c.image, c.mark, c.position), c.expected) << c.position;

  EXPECT_EQ(trim_unicode("  Caf\u00e9 au lait  "), "Caf\u00e9 au lait");
  EXPECT_EQ(trim_unicode("\u3000\u00a0x\t\n"), "x");
  EXPECT_EQ(text_canvas_size("Caf\u00e9 au lait", 24), (Size{249, 36}));
  EXPECT_EQ(text_canvas_size("x", -5), (Size{0, 0}));
}

ProcessingSettings text_mark(std::string text, float opacity, std::string position = "top-left") {
  ProcessingSettings s;
  s.watermark_enabled = true;
  s.watermark_type = "text";
  s.watermark_text = std::move(text);
  s.watermark_font_size = 40;
  s.watermark_color = "#FFFFFF";
  s.watermark_position = std::move(position);
  s.watermark_opacity = opacity;
  return s;
}

// The bounding box of the pixels that differ from `background`.
struct Box {
  std::size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;
  bool empty() const { return x0 == SIZE_MAX; }
};
Box changed(MagickWand* wand, double background_red) {
  Box box;
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  for (std::size_t y = 0; y < h; y += 1)
    for (std::size_t x = 0; x < w; x += 1)
      if (std::abs(pixel_at(wand, x, y).r - background_red) > 0.05) {
        box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
      }
  return box;
}

TEST(Watermark, TextLandsInsideItsCanvasAtTheCorner) {
  Wand image = fixtures::solid(400, 200, "black");
  ASSERT_TRUE(apply_watermark(image.get(), text_mark("WWW", 1, "bottom-right")));
  const Size canvas = text_canvas_size("WWW", 40);  // 96 x 60 at (294, 130)
  Box box = changed(image.get(), 0);
  ASSERT_FALSE(box.empty());
  EXPECT_GE(box.x0, 400u - 10 - canvas.width);
  EXPECT_GE(box.y0, 200u - 10 - canvas.height);
  EXPECT_LE(box.x1, 400u - 10);
  EXPECT_LE(box.y1, 200u - 10);
}

TEST(Watermark, HalfOpacityFadesWhiteTextOverBlack) {
  // Full opacity: the text's core is white. Half: its core is mid grey, not
  // darker white over an opaque mark.
  double peak_full = 0, peak_half = 0;
  for (float opacity : {1.0f, 0.5f}) {
    Wand image = fixtures::solid(300, 100, "black");
    ASSERT_TRUE(apply_watermark(image.get(), text_mark("WWW", opacity)));
    double peak = 0;
    for (std::size_t y = 0; y < 100; ++y)
      for (std::size_t x = 0; x < 300; ++x) peak = std::max(peak, pixel_at(image.get(), x, y).r);
    (opacity == 1.0f ? peak_full : peak_half) = peak;
  }
  EXPECT_GT(peak_full, 0.95);
  EXPECT_NEAR(peak_half, 0.5, 0.05);
}

TEST(Watermark, ImageMarkScaledFadedAndPlaced) {
  testing::TempDir dir;
  const auto logo = fixtures::make_image(dir.path() / "logo.jpg", 500, 250, "JPEG", "white");
  Wand image = fixtures::solid(1000, 500, "black");
  ProcessingSettings s;
  s.watermark_enabled = true;
  s.watermark_type = "image";
  s.watermark_image_path = logo.string();
  s.watermark_position = "top-left";
  s.watermark_opacity = 0.5;
  ASSERT_TRUE(apply_watermark(image.get(), s));
  // 1000 x 0.2 = 200 wide, 100 high, at (10, 10); an opaque logo fades too.
  EXPECT_NEAR(pixel_at(image.get(), 110, 60).r, 0.5, 0.03);
  EXPECT_NEAR(pixel_at(image.get(), 5, 5).r, 0, 0.01);
  EXPECT_NEAR(pixel_at(image.get(), 215, 60).r, 0, 0.01);
  EXPECT_NEAR(pixel_at(image.get(), 110, 115).r, 0, 0.01);

  // A logo stored turned with its orientation tag is placed upright: 100 x
  // 50 as seen, its green corner at the top left.
  const auto turned = fixtures::make_turned_jpeg(dir.path() / "turned.jpg", 400, 200, 6);
  Wand photo = fixtures::solid(500, 300, "black");
  s.watermark_image_path = turned.string();
  s.watermark_opacity = 1;
  ASSERT_TRUE(apply_watermark(photo.get(), s));
  EXPECT_GT(pixel_at(photo.get(), 15, 15).g, 0.9);
  EXPECT_LT(pixel_at(photo.get(), 15, 15).r, 0.1);
  EXPECT_NEAR(pixel_at(photo.get(), 100, 50).r, 0.5, 0.03);  // the grey of the logo
  EXPECT_NEAR(pixel_at(photo.get(), 100, 70).r, 0, 0.01);    // below it
}

TEST(Watermark, NothingToDrawAndFailures) {
  for (auto s : {text_mark("   ", 1), [] {
                   auto s = text_mark("x", 1);
                   s.watermark_type = "Text";
                   return s;
                 }()}) {
    Wand image = fixtures::solid(50, 50, "black");
    ASSERT_TRUE(apply_watermark(image.get(), s));
    EXPECT_TRUE(changed(image.get(), 0).empty());
  }
  auto bad_color = text_mark("x", 1);
  bad_color.watermark_color = "not-a-colour";
  auto missing = text_mark("x", 1);
  missing.watermark_type = "image";
  missing.watermark_image_path = "/nonexistent/logo.png";
  auto nul_text = text_mark(std::string("a\0b", 3), 1);
  auto nul_color = text_mark("x", 1);
  nul_color.watermark_color = std::string("#FFF\0", 5);
  struct Case {
    ProcessingSettings s;
    std::string prefix;
  };
  for (const auto& c :
       std::vector<Case>{{bad_color, "Failed to set text color: "},
                         {missing, "Watermark image file does not exist"},
                         {nul_text, "Failed to annotate text: could not convert to cstring"},
                         {nul_color, "Failed to set text color: could not convert to cstring"}}) {
    Wand image = fixtures::solid(50, 50, "black");
    auto done = apply_watermark(image.get(), c.s);
    ASSERT_FALSE(done) << c.prefix;
    EXPECT_EQ(done.error().rfind(c.prefix, 0), 0u) << done.error();
    EXPECT_GT(done.error().size(), c.prefix.size() - 1);
  }
}

// Limits of our own for the test, lower than the system's, so the figures
// in the texts do not depend on its policy file.
class LoweredLimits {
 public:
  LoweredLimits() {
    for (auto& [type, limit, saved] : limits_) {
      saved = MagickGetResourceLimit(type);
      MagickSetResourceLimit(type, limit);
    }
  }
  ~LoweredLimits() {
    for (auto& [type, limit, saved] : limits_) MagickSetResourceLimit(type, saved);
  }

 private:
  struct Limit {
    ResourceType type;
    MagickSizeType limit;
    MagickSizeType saved;
  };
  // Memory and disk enough for 4 MB of pixels and no more.
  Limit limits_[6] = {{WidthResource, 10000, 0}, {HeightResource, 10000, 0},
                      {AreaResource, 500000, 0}, {MemoryResource, 4000000, 0},
                      {MapResource, 4000000, 0}, {DiskResource, 4000000, 0}};
};

TEST(Watermark, AFontSizeTooLargeOrTooSmallToDrawIsNamed) {
  ensure_magick();
  LoweredLimits limits;
  struct Case {
    std::string text;
    float size;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"© me", 24150,
            "Failed to create text image: font size 24150 needs a text image of 96600 x 36225 "
            "pixels, over the image width limit of 10000 pixels"},
           {"x", 8000,
            "Failed to create text image: font size 8000 needs a text image of 6400 x 12000 "
            "pixels, over the image height limit of 10000 pixels"},
           // Within the sizes but beyond the memory: ImageMagick's own cause follows.
           {"abcd", 2000.5f,
            "Failed to create text image: font size 2000.5 needs a text image of 6401 x 3000 "
            "pixels: "},
           {"x", 0,
            "Failed to create text image: font size 0 gives an empty text image of 0 x 0 pixels"},
           {"x", -3,
            "Failed to create text image: font size -3 gives an empty text image of 0 x 0 "
            "pixels"}}) {
    auto s = text_mark(c.text, 1);
    s.watermark_font_size = c.size;
    Wand image = fixtures::solid(50, 50, "black");
    auto done = apply_watermark(image.get(), s);
    ASSERT_FALSE(done) << c.size;
    if (c.error.ends_with(": "))
      EXPECT_EQ(done.error().rfind(c.error, 0), 0u) << done.error();
    else
      EXPECT_EQ(done.error(), c.error);
  }
}

TEST(Watermark, KnownFontIsUsedUnknownKeepsDefault) {
  Wand plain = fixtures::solid(300, 100, "black");
  Wand unknown = fixtures::solid(300, 100, "black");
  Wand chosen = fixtures::solid(300, 100, "black");
  auto s = text_mark("Wgj", 1);
  ASSERT_TRUE(apply_watermark(plain.get(), s));
  s.watermark_font_family = "No Such Font";
  ASSERT_TRUE(apply_watermark(unknown.get(), s));
  s.watermark_font_family = "DejaVu-Sans-Mono-Bold";
  ASSERT_TRUE(is_known_font(s.watermark_font_family));
  ASSERT_TRUE(apply_watermark(chosen.get(), s));
  EXPECT_EQ(fixtures::different_pixels(plain.get(), unknown.get()), 0);
  EXPECT_GT(fixtures::different_pixels(plain.get(), chosen.get()), 0);
}

TEST(Watermark, FamilyNameSelectsItsFont) {
  // A family name is not a font name; it must still change the drawing.
  Wand plain = fixtures::solid(300, 100, "black");
  Wand family = fixtures::solid(300, 100, "black");
  Wand font = fixtures::solid(300, 100, "black");
  auto s = text_mark("Wgj", 1);
  ASSERT_TRUE(apply_watermark(plain.get(), s));
  s.watermark_font_family = "DejaVu Sans Mono";
  ASSERT_TRUE(is_known_font(s.watermark_font_family));
  ASSERT_FALSE(is_font_name(s.watermark_font_family));
  ASSERT_TRUE(apply_watermark(family.get(), s));
  s.watermark_font_family = "DejaVu-Sans-Mono";
  ASSERT_TRUE(apply_watermark(font.get(), s));
  EXPECT_GT(fixtures::different_pixels(plain.get(), family.get()), 0);
  EXPECT_EQ(fixtures::different_pixels(font.get(), family.get()), 0);
}

}  // namespace
}  // namespace velto::image
