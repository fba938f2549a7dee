// Large reductions: what a reduced decode reads, and the cheap shrink before
// the Lanczos, held against a Lanczos from the full size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "image_fixtures.h"
#include "image_processing/steps.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::load;

class Shrink : public fixtures::ProcessingTest {};

Size size_of(MagickWand* wand) {
  return {static_cast<std::uint32_t>(MagickGetImageWidth(wand)),
          static_cast<std::uint32_t>(MagickGetImageHeight(wand))};
}

// The peak signal-to-noise ratio of `b` against `a`, over red, green and
// blue, in dB.
double psnr(MagickWand* a, MagickWand* b) {
  const Size size = size_of(a);
  EXPECT_EQ(size_of(b), size);
  if (size_of(b) != size) return 0;
  const std::size_t n = std::size_t{size.width} * size.height * 3;
  std::vector<float> x(n), y(n);
  MagickExportImagePixels(a, 0, 0, size.width, size.height, "RGB", FloatPixel, x.data());
  MagickExportImagePixels(b, 0, 0, size.width, size.height, "RGB", FloatPixel, y.data());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (double{x[i]} - y[i]) * (double{x[i]} - y[i]);
  return sum == 0 ? INFINITY : 10 * std::log10(n / sum);
}

// Black shapes, lines of 1 to 3 pixels and a red block on white: edges that
// a Lanczos rings at.
Wand line_art(std::size_t width, std::size_t height) {
  Wand wand = fixtures::solid(width, height, "white");
  Drawing drawing(NewDrawingWand());
  auto black = make_color("black", ""), red = make_color("#d02010", "");
  DrawSetFillColor(drawing.get(), black->get());
  DrawSetStrokeColor(drawing.get(), black->get());
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  DrawRectangle(drawing.get(), w * 0.05, h * 0.05, w * 0.3, h * 0.35);
  DrawCircle(drawing.get(), w * 0.5, h * 0.5, w * 0.5, h * 0.75);
  for (int i = 0; i < 12; ++i) {
    DrawSetStrokeWidth(drawing.get(), 1 + i % 3);
    DrawLine(drawing.get(), w * (0.6 + 0.03 * i), 0, w * (0.55 + 0.035 * i), h);
  }
  DrawSetFillColor(drawing.get(), red->get());
  DrawRectangle(drawing.get(), w * 0.1, h * 0.6, w * 0.4, h * 0.9);
  MagickDrawImage(wand.get(), drawing.get());
  return wand;
}

// Every pixel's channels drawn at random over the whole range: the most a
// shrink can differ on.
Wand pixel_noise(std::size_t width, std::size_t height) {
  Wand wand = fixtures::solid(width, height, "#808080");
  MagickSetImageType(wand.get(), TrueColorType);
  MagickAddNoiseImage(wand.get(), RandomNoise);
  return wand;
}

struct Source {
  const char* name;
  const char* format;
  Wand (*make)(std::size_t, std::size_t);
  std::size_t depth;
};

// Sharp edges, pixel noise and a smooth 16-bit picture, each in a format that
// ImageMagick decodes whole.
const Source kSources[] = {
    {"art.png", "PNG", line_art, 8},
    {"noise.tif", "TIFF", pixel_noise, 16},
    {"photo.webp", "WEBP", fixtures::gradient, 8},
};
constexpr std::size_t kWidth = 2400, kHeight = 1600;

fs::path write_source(const fs::path& folder, const Source& source) {
  Wand wand = source.make(kWidth, kHeight);
  MagickSetImageDepth(wand.get(), source.depth);
  if (std::string_view(source.format) == "WEBP")
    MagickSetOption(wand.get(), "webp:lossless", "true");
  const fs::path path = folder / source.name;
  fixtures::save(wand.get(), path, source.format);
  return path;
}

TEST(ShrinkSize, OnlySidesReducedAtLeastSixTimes) {
  struct Case {
    Size now, target, expected;
  };
  const Case cases[] = {
      {{6000, 4000}, {1620, 1080}, {6000, 4000}},  // 3.7 times: the Lanczos alone
      {{6000, 4000}, {1000, 666}, {3000, 1998}},   // exactly 6 times across
      {{6000, 4000}, {256, 171}, {768, 513}},     {{5999, 4000}, {1000, 1000}, {5999, 4000}},
      {{6000, 4000}, {1000, 100}, {3000, 300}},  // stretch: each side for itself
      {{6000, 100}, {500, 1000}, {1500, 100}},   // an enlarged side stays
      {{100000, 1}, {64, 1}, {192, 1}},          // a strip keeps its row
      {{100, 100}, {0, 0}, {100, 100}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shrunk_size(c.now, c.target), c.expected)
        << c.now.width << "x" << c.now.height << " to " << c.target.width << "x" << c.target.height;
}

// Thumbnail sizes, as resize_thumb makes them: the shrink and then the
// Lanczos against the Lanczos from the full size.
TEST_F(Shrink, ThumbnailsStayWithin40dBOfALanczosFromTheFullSize) {
  for (const auto& source : kSources) {
    const fs::path path = write_source(dir(), source);
    for (const Size box : {Size{256, 171}, Size{64, 43}}) {
      auto shrunk = read_image(path.string());
      ASSERT_TRUE(shrunk) << shrunk.error();
      Wand whole = load(path);
      ASSERT_TRUE(shrink_for_resize(shrunk->get(), box));
      EXPECT_EQ(size_of(shrunk->get()), shrunk_size({kWidth, kHeight}, box)) << source.name;
      MagickResizeImage(shrunk->get(), box.width, box.height, LanczosFilter, 1.0);
      MagickResizeImage(whole.get(), box.width, box.height, LanczosFilter, 1.0);
      EXPECT_GE(psnr(whole.get(), shrunk->get()), 40) << source.name << " to " << box.width;
    }
  }
}

// Every mode of the resize step, through process_image into PNG: the sizes
// and crops of a Lanczos from the full size, and its pixels within 40 dB.
TEST_F(Shrink, ResizesStayWithin40dBOfALanczosFromTheFullSize) {
  struct Mode {
    const char* name;
    Size box;
  };
  const Mode modes[] = {{"fit", {300, 300}}, {"fill", {200, 200}}, {"stretch", {400, 100}}};
  for (const auto& source : kSources) {
    const fs::path path = write_source(dir(), source);
    for (const auto& mode : modes) {
      const Json s = fixtures::settings(out(), {{"resize_enabled", true},
                                                {"resize_mode", mode.name},
                                                {"resize_width", mode.box.width},
                                                {"resize_height", mode.box.height},
                                                {"output_format", "png"},
                                                {"overwrite_existing", true}});
      Wand made = load(process(path, s));
      Wand whole = load(path);
      Size target = mode.box;
      if (std::string_view(mode.name) == "fit") target = fit_size({kWidth, kHeight}, mode.box);
      if (std::string_view(mode.name) == "fill") {
        const Region keep = cover_crop({kWidth, kHeight}, mode.box);
        MagickCropImage(whole.get(), keep.size.width, keep.size.height, keep.x, keep.y);
        MagickSetImagePage(whole.get(), 0, 0, 0, 0);
      }
      MagickResizeImage(whole.get(), target.width, target.height, LanczosFilter, 1.0);
      EXPECT_GE(psnr(whole.get(), made.get()), 40) << source.name << " " << mode.name;
    }
  }
}

// The shrink asks the progress monitor that the read set, as a resize does:
// a cancel stops it in its first rows and leaves the image as it was.
TEST_F(Shrink, TheProgressMonitorStopsIt) {
  struct Watch {
    bool stop = false;
    int asked = 0;
  } watch;
  const auto monitor = [](const char*, MagickOffsetType, MagickSizeType, void* data) {
    auto* w = static_cast<Watch*>(data);
    w->asked += w->stop;
    return w->stop ? MagickFalse : MagickTrue;
  };
  ReadOptions options;
  options.progress = monitor;
  options.progress_data = &watch;
  const fs::path path = write_source(dir(), kSources[0]);
  auto wand = read_image(path.string(), options);
  ASSERT_TRUE(wand) << wand.error();
  watch.stop = true;
  EXPECT_FALSE(shrink_for_resize(wand->get(), {64, 43}));
  EXPECT_EQ(watch.asked, 1);
  EXPECT_EQ(size_of(wand->get()), (Size{kWidth, kHeight}));
}

struct Answer {
  bool ok;
  std::string text;
};

// velto-invoke with `environment` (NAME=value ...) set.
Answer invoke(const std::string& environment, const std::string& name, const Json& args) {
  const std::string command = "exec env " + environment + " '" + std::string(VELTO_INVOKE_PATH) +
                              "' " + name + " '" + args.dump() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {pclose(pipe) == 0, out};
}

// A reduced decode reads no more than the command needs in the photo's own
// shape: under a width limit below what a square need would decode, a
// 6000 x 4000 JPEG and a 3000 x 2000 JPEG 2000 still give their thumbnails,
// and the resizes of a JPEG meet a limit of exactly the width they decode.
TEST_F(Shrink, ReducedDecodesFollowThePhotosShape) {
  const fs::path jpeg = fixtures::make_wide_jpeg(in("photo.jpg"), 6000, 4000);
  const fs::path jp2 = fixtures::make_wide_jp2(in("photo.jp2"), 3000, 2000);
  struct Case {
    fs::path file;
    std::uint64_t thumb;  // or 0 for a resize
    const char* mode;
    Size box;
    std::uint32_t width_limit;
  };
  const Case cases[] = {
      {jpeg, 256, "", {}, 1000},  // 1/8 (750) covers twice 256 x 171; 512 x 512 took 1/4
      {jpeg, 64, "", {}, 750},
      {jp2, 64, "", {}, 300},  // four levels down (188) cover twice 64 x 43; 128 x 128 took 3
      {jpeg, 0, "fit", {1920, 1080}, 2250},  // 3/8
      {jpeg, 0, "fit", {400, 400}, 750},
      {jpeg, 0, "fill", {1000, 1000}, 1500},
      {jpeg, 0, "stretch", {1000, 300}, 1500},
  };
  for (const auto& c : cases) {
    const std::string limit = "MAGICK_WIDTH_LIMIT=" + std::to_string(c.width_limit);
    const std::string label = c.file.filename().string() + " " + std::to_string(c.thumb) + c.mode;
    if (c.thumb > 0) {
      const Answer a = invoke(limit, "generate_thumbnail_base64",
                              {{"filePath", c.file.string()}, {"maxSize", c.thumb}});
      EXPECT_TRUE(a.ok) << label << ": " << a.text;
      continue;
    }
    const Json s = fixtures::settings(out(), {{"resize_enabled", true},
                                              {"resize_mode", c.mode},
                                              {"resize_width", c.box.width},
                                              {"resize_height", c.box.height},
                                              {"overwrite_existing", true}});
    const Answer a =
        invoke(limit, "process_image", {{"inputPath", c.file.string()}, {"settings", s}});
    EXPECT_NE(a.text.find("\"success\":true"), std::string::npos) << label << ": " << a.text;
  }
}

}  // namespace
}  // namespace velto::image
