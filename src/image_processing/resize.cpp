#include <array>
#include <utility>

#include "image_processing/steps.h"

namespace velto::image {

namespace {

using magick::kHannFilter;
using magick::kWelchFilter;

// ImageMagick 6 has no cubic-spline filter; "CubicSpline" falls back to
// Lanczos like any name outside the table.
constexpr std::array<std::pair<std::string_view, FilterTypes>, 31> kResizeFilters = {{
    {"Undefined", UndefinedFilter},
    {"Point", PointFilter},
    {"Box", BoxFilter},
    {"Triangle", TriangleFilter},
    {"Hermite", HermiteFilter},
    {"Hanning", kHannFilter},
    {"Hamming", HammingFilter},
    {"Blackman", BlackmanFilter},
    {"Gaussian", GaussianFilter},
    {"Quadratic", QuadraticFilter},
    {"Cubic", CubicFilter},
    {"Catrom", CatromFilter},
    {"Mitchell", MitchellFilter},
    {"Jinc", JincFilter},
    {"Sinc", SincFilter},
    {"SincFast", SincFastFilter},
    {"Kaiser", KaiserFilter},
    {"Welch", kWelchFilter},
    {"Parzen", ParzenFilter},
    {"Bohman", BohmanFilter},
    {"Bartlett", BartlettFilter},
    {"Lagrange", LagrangeFilter},
    {"Lanczos", LanczosFilter},
    {"LanczosSharp", LanczosSharpFilter},
    {"Lanczos2", Lanczos2Filter},
    {"Lanczos2Sharp", Lanczos2SharpFilter},
    {"Robidoux", RobidouxFilter},
    {"RobidouxSharp", RobidouxSharpFilter},
    {"Cosine", CosineFilter},
    {"Spline", SplineFilter},
    {"LanczosRadius", LanczosRadiusFilter},
}};

enum class ResizeMode { Fit, Fill, Stretch };

ResizeMode mode_for(std::string_view mode) {
  if (mode == "fill") return ResizeMode::Fill;
  if (mode == "stretch") return ResizeMode::Stretch;
  return ResizeMode::Fit;
}

Size current_size(MagickWand* wand) {
  return {static_cast<std::uint32_t>(MagickGetImageWidth(wand)),
          static_cast<std::uint32_t>(MagickGetImageHeight(wand))};
}

// Fit resizes every frame, so that its cost grows with the frame count: the
// frames it would make must fit in what the pixel cache may hold, in memory,
// mapped and on disk together, or it fails at once instead of after filling
// all three.
Step resize_every_frame(MagickWand* wand, Size size) {
  const double frames = static_cast<double>(MagickGetNumberImages(wand));
  const double cache_pixels = (static_cast<double>(GetMagickResourceLimit(MemoryResource)) +
                               static_cast<double>(GetMagickResourceLimit(MapResource)) +
                               static_cast<double>(GetMagickResourceLimit(DiskResource))) /
                              sizeof(PixelPacket);
  if (frames * size.width * size.height > cache_pixels)
    return std::unexpected(
        "cache resources exhausted: " + std::to_string(MagickGetNumberImages(wand)) +
        " frames of " + std::to_string(size.width) + " x " + std::to_string(size.height) +
        " pixels are more than the pixel cache limits allow");
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    if (magick::resize_image(wand, size.width, size.height, LanczosFilter) == MagickFalse)
      return std::unexpected(wand_error(wand, "MagickResizeImage"));
  // Back to the first frame, which the later steps and the write use.
  MagickSetIteratorIndex(wand, 0);
  return {};
}

Step stretch(MagickWand* wand, Size box, FilterTypes filter) {
  if (magick::resize_image(wand, box.width, box.height, filter) == MagickFalse)
    return std::unexpected("Failed to resize image: " + wand_error(wand, "MagickResizeImage"));
  return {};
}

Step crop_to_box(MagickWand* wand, Size box) {
  const Size now = current_size(wand);
  const auto x = now.width > box.width ? (now.width - box.width) / 2 : 0;
  const auto y = now.height > box.height ? (now.height - box.height) / 2 : 0;
  if (MagickCropImage(wand, box.width, box.height, x, y) == MagickFalse)
    return std::unexpected("Failed to crop image: " + wand_error(wand, "MagickCropImage"));
  return {};
}

}  // namespace

FilterTypes filter_for(std::string_view resize_filter) {
  for (const auto& [name, filter] : kResizeFilters)
    if (name == resize_filter) return filter;
  return LanczosFilter;
}

Size fit_size(Size source, Size box) {
  const double rw = static_cast<double>(box.width) / source.width;
  const double rh = static_cast<double>(box.height) / source.height;
  if (rw < rh) return {box.width, static_cast<std::uint32_t>(source.height * rw)};
  return {static_cast<std::uint32_t>(source.width * rh), box.height};
}

Size resized_size(Size source, const ProcessingSettings& settings) {
  const Size box{settings.resize_width, settings.resize_height};
  if (mode_for(settings.resize_mode) == ResizeMode::Fit) return fit_size(source, box);
  return box;
}

Step apply_resize(MagickWand* wand, const ProcessingSettings& settings,
                  std::optional<Size> source) {
  const Size box{settings.resize_width, settings.resize_height};
  switch (mode_for(settings.resize_mode)) {
    case ResizeMode::Fit:
      return resize_every_frame(wand, fit_size(source.value_or(current_size(wand)), box));
    case ResizeMode::Stretch:
      return stretch(wand, box, filter_for(settings.resize_filter));
    case ResizeMode::Fill:
      if (auto done = stretch(wand, box, filter_for(settings.resize_filter)); !done) return done;
      return crop_to_box(wand, box);
  }
  return {};
}

}  // namespace velto::image
