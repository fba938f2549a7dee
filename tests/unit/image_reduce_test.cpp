// The reduction the readers make before ImageMagick holds a picture, held
// against what ImageMagick's own resize makes of the same pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image_fixtures.h"
#include "image_processing/foreign/reduce.h"
#include "image_processing/steps.h"

namespace velto::image {
namespace {

using foreign::Layout;
using foreign::Reducer;

// Sharp edges, pixel noise, soft transparency: what a Lanczos rings at, what
// an average differs most on, and where colour must follow alpha.
Wand art(std::size_t width, std::size_t height, bool alpha) {
  Wand wand = fixtures::solid(width, height, alpha ? "transparent" : "white");
  Drawing drawing(NewDrawingWand());
  auto black = make_color("black", ""), red = make_color("#d0201080", "");
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  DrawSetFillColor(drawing.get(), black->get());
  DrawRectangle(drawing.get(), w * 0.05, h * 0.05, w * 0.3, h * 0.35);
  DrawCircle(drawing.get(), w * 0.5, h * 0.5, w * 0.5, h * 0.75);
  DrawSetStrokeColor(drawing.get(), black->get());
  for (int i = 0; i < 12; ++i) {
    DrawSetStrokeWidth(drawing.get(), 1 + i % 3);
    DrawLine(drawing.get(), w * (0.6 + 0.03 * i), 0, w * (0.55 + 0.035 * i), h * 0.8);
  }
  DrawSetFillColor(drawing.get(), red->get());
  DrawRectangle(drawing.get(), w * 0.1, h * 0.6, w * 0.4, h * 0.9);
  MagickDrawImage(wand.get(), drawing.get());
  if (alpha) MagickBlurImage(wand.get(), 0, 2);  // edges between clear and opaque
  return wand;
}

Wand noise(std::size_t width, std::size_t height, bool) {
  Wand wand = fixtures::solid(width, height, "#808080");
  MagickSetImageType(wand.get(), TrueColorType);
  MagickAddNoiseImage(wand.get(), RandomNoise);
  return wand;
}

Wand gradient(std::size_t width, std::size_t height, bool) {
  Wand wand = fixtures::gradient(width, height);
  MagickAddNoiseImage(wand.get(), GaussianNoise);
  return wand;
}

// What ImageMagick makes of the wand for the target: the cheap shrink where
// a side is reduced 6 times or more, then its Lanczos.
Wand magick_reduced(MagickWand* source, Extent target) {
  Wand wand(CloneMagickWand(source));
  const Size to{static_cast<std::uint32_t>(target.width),
                static_cast<std::uint32_t>(target.height)};
  EXPECT_TRUE(shrink_for_resize(wand.get(), to));
  MagickResizeImage(wand.get(), target.width, target.height, LanczosFilter, 1.0);
  return wand;
}

// Ours from the wand's pixels as 8 or 16-bit samples, back in a wand.
Wand our_reduced(MagickWand* source, Extent target, Layout layout) {
  const Extent from{MagickGetImageWidth(source), MagickGetImageHeight(source)};
  const char* map = layout.channels == 4 ? "RGBA" : "RGB";
  const StorageType storage = layout.deep ? ShortPixel : CharPixel;
  std::vector<std::uint8_t> pixels(from.width * from.height * layout.pixel_bytes());
  MagickExportImagePixels(source, 0, 0, from.width, from.height, map, storage, pixels.data());
  const std::size_t stride = from.width * layout.pixel_bytes();
  const auto made =
      Reducer(from, target).run(layout, [&](std::size_t y) { return pixels.data() + y * stride; });
  EXPECT_EQ(made.size(), target.width * target.height * layout.pixel_bytes());
  Wand wand = new_wand();
  MagickConstituteImage(wand.get(), target.width, target.height, map, storage, made.data());
  return wand;
}

// Peak signal-to-noise ratio over every channel of `map`, in dB; colour is
// compared as it shows, over a black ground where the pixel is clear.
double psnr(MagickWand* a, MagickWand* b, const char* map) {
  const std::size_t w = MagickGetImageWidth(a), h = MagickGetImageHeight(a);
  EXPECT_EQ(MagickGetImageWidth(b), w);
  EXPECT_EQ(MagickGetImageHeight(b), h);
  const std::size_t channels = std::strlen(map), n = w * h * channels;
  std::vector<float> x(n), y(n);
  MagickExportImagePixels(a, 0, 0, w, h, map, FloatPixel, x.data());
  MagickExportImagePixels(b, 0, 0, w, h, map, FloatPixel, y.data());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t alpha = i - i % channels + channels - 1;
    const bool colour = channels == 4 && i % channels != 3;
    const double p = colour ? double{x[i]} * x[alpha] : x[i];
    const double q = colour ? double{y[i]} * y[alpha] : y[i];
    sum += (p - q) * (p - q);
  }
  return sum == 0 ? INFINITY : 10 * std::log10(n / sum);
}

// Halves, a phone photo's fit, reductions that average first, one side
// averaged and the other not, and a strip; 8 and 16 bits, with and without
// alpha.
TEST(Reduce, GivesWhatImageMagicksResizeGivesWithin40dB) {
  const struct {
    const char* name;
    Wand (*make)(std::size_t, std::size_t, bool);
    Layout layout;
  } sources[] = {
      {"art", art, {3, false, false}},
      {"clear art", art, {4, true, false}},
      {"noise", noise, {3, false, false}},
      {"16-bit gradient", gradient, {3, false, true}},
      {"16-bit clear art", art, {4, true, true}},
  };
  const struct {
    Extent from, target;
  } sizes[] = {
      {{640, 480}, {320, 240}}, {{1008, 756}, {480, 360}}, {{1000, 750}, {100, 75}},
      {{900, 600}, {100, 500}}, {{1200, 90}, {64, 5}},
  };
  for (const auto& source : sources)
    for (const auto& size : sizes) {
      Wand picture = source.make(size.from.width, size.from.height, source.layout.alpha);
      if (source.layout.deep) MagickSetImageDepth(picture.get(), 16);
      const Wand theirs = magick_reduced(picture.get(), size.target);
      const Wand ours = our_reduced(picture.get(), size.target, source.layout);
      const char* map = source.layout.alpha ? "RGBA" : "RGB";
      EXPECT_GE(psnr(theirs.get(), ours.get(), map), 40)
          << source.name << " " << size.from.width << " x " << size.from.height << " to "
          << size.target.width << " x " << size.target.height;
    }
}

// A clear picture stays clear, with no colour bled in from the opaque part
// beside it; an opaque one stays opaque.
TEST(Reduce, ClearPartsStayClearAndOpaqueOnesOpaque) {
  Wand half = fixtures::solid(400, 200, "transparent");
  Wand block = fixtures::solid(200, 200, "red");
  MagickCompositeImage(half.get(), block.get(), OverCompositeOp, 200, 0);
  const Wand ours = our_reduced(half.get(), {100, 50}, {4, true, false});
  std::vector<std::uint8_t> rgba(100 * 50 * 4);
  MagickExportImagePixels(ours.get(), 0, 0, 100, 50, "RGBA", CharPixel, rgba.data());
  for (std::size_t y = 0; y < 50; ++y) {
    const std::uint8_t* clear = &rgba[(y * 100 + 10) * 4];
    const std::uint8_t* opaque = &rgba[(y * 100 + 90) * 4];
    EXPECT_EQ(clear[3], 0) << y;
    EXPECT_EQ(opaque[3], 255) << y;
    EXPECT_EQ(opaque[0], 255) << y;
    EXPECT_EQ(opaque[1], 0) << y;
  }
}

}  // namespace
}  // namespace velto::image
