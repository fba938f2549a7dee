#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "image_processing/steps.h"
#include "image_processing/svg.h"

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

// What the pixel cache can still take: ImageMagick puts each new image in
// memory, else in a file on disk (mapped while the map limit allows), and
// fails only when neither has room. A resize on the disk cache is slow, but
// the process's own memory bound and a cancel that ends it keep it safe.
double cache_room() {
  const auto left = [](ResourceType type) {
    const MagickSizeType limit = GetMagickResourceLimit(type), used = GetMagickResource(type);
    return used < limit ? static_cast<double>(limit - used) : 0.0;
  };
  return left(MemoryResource) + left(DiskResource);
}

// A resize to `size` of the current frame, or of every frame, holds each new
// frame and, while it makes one, the intermediate image of its first pass
// (the new width by the old height, or the old width by the new height),
// counted as the pixel cache holds them: all of it must fit, or the resize
// fails at once.
Step check_resize_cost(MagickWand* wand, Size size, bool every_frame) {
  const std::size_t frames = every_frame ? MagickGetNumberImages(wand) : 1;
  double frame_bytes = 0, intermediate = 0;
  const auto measure = [&] {
    const double w = static_cast<double>(MagickGetImageWidth(wand));
    const double h = static_cast<double>(MagickGetImageHeight(wand));
    const double per_pixel = static_cast<double>(magick::resized_bytes_per_pixel(wand));
    frame_bytes += per_pixel * size.width * size.height;
    intermediate =
        std::max({intermediate, per_pixel * size.width * h, per_pixel * w * size.height});
  };
  if (every_frame) {
    const ssize_t current = MagickGetIteratorIndex(wand);
    MagickResetIterator(wand);
    while (MagickNextImage(wand) != MagickFalse) measure();
    MagickSetIteratorIndex(wand, current);
  } else {
    measure();
  }
  const double bytes = frame_bytes + intermediate;
  const double room = cache_room();
  if (bytes <= room) return {};
  return std::unexpected("cache resources exhausted: " + std::to_string(frames) +
                         (frames == 1 ? " frame of " : " frames of ") + std::to_string(size.width) +
                         " x " + std::to_string(size.height) + " pixels need " + mib_text(bytes) +
                         ", more than the pixel cache's memory and disk limits leave (" +
                         mib_text(room) + ")");
}

// Fit resizes every frame, so that its cost grows with the frame count.
Step resize_every_frame(MagickWand* wand, Size size) {
  if (auto fits = check_resize_cost(wand, size, true); !fits) return fits;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    if (magick::resize_image(wand, size.width, size.height, LanczosFilter) == MagickFalse)
      return std::unexpected(wand_error(wand, "MagickResizeImage"));
  // Back to the first frame, which the later steps and the write use.
  MagickSetIteratorIndex(wand, 0);
  return {};
}

Step stretch(MagickWand* wand, Size size, FilterTypes filter) {
  if (auto fits = check_resize_cost(wand, size, false); !fits)
    return std::unexpected("Failed to resize image: " + fits.error());
  if (magick::resize_image(wand, size.width, size.height, filter) == MagickFalse)
    return std::unexpected("Failed to resize image: " + wand_error(wand, "MagickResizeImage"));
  return {};
}

// The middle of the image in the box's shape. The crop keeps its place on
// the old canvas as a page offset, which the encoders would write (a PNG
// offset, a GIF screen of the old size): the page becomes the image itself.
Step crop_to_shape(MagickWand* wand, Size box) {
  const Region keep = cover_crop(current_size(wand), box);
  MagickSetImagePage(wand, 0, 0, 0, 0);
  if (MagickCropImage(wand, keep.size.width, keep.size.height, keep.x, keep.y) == MagickFalse)
    return std::unexpected("Failed to crop image: " + wand_error(wand, "MagickCropImage"));
  MagickSetImagePage(wand, 0, 0, 0, 0);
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
  // A strip's short side truncates to 0, which no image can have.
  const auto scaled = [](std::uint32_t side, double ratio) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(side * ratio), 1);
  };
  if (rw < rh) return {box.width, scaled(source.height, rw)};
  return {scaled(source.width, rh), box.height};
}

Region cover_crop(Size source, Size box) {
  // Compared in 64 bits: which side overruns the box's shape.
  const std::uint64_t wide = std::uint64_t{source.width} * box.height;
  const std::uint64_t tall = std::uint64_t{source.height} * box.width;
  Size kept = source;
  const auto part = [](std::uint32_t side, std::uint32_t num, std::uint32_t den,
                       std::uint32_t most) {
    const double exact = std::round(static_cast<double>(side) * num / den);
    return static_cast<std::uint32_t>(std::clamp<double>(exact, 1, most));
  };
  if (wide > tall) kept.width = part(source.height, box.width, box.height, source.width);
  if (tall > wide) kept.height = part(source.width, box.height, box.width, source.height);
  return {kept, (source.width - kept.width) / 2, (source.height - kept.height) / 2};
}

Size cover_size(Size source, Size box) {
  const double rw = static_cast<double>(box.width) / source.width;
  const double rh = static_cast<double>(box.height) / source.height;
  // Beyond 32 bits a side no resize could hold the image anyway.
  const auto scaled = [](std::uint32_t side, double ratio, std::uint32_t least) {
    return static_cast<std::uint32_t>(
        std::clamp<double>(std::round(side * ratio), least, UINT32_MAX));
  };
  if (rw >= rh) return {box.width, scaled(source.height, rw, box.height)};
  return {scaled(source.width, rh, box.width), box.height};
}

Size resized_size(Size source, const ProcessingSettings& settings) {
  const Size box{settings.resize_width, settings.resize_height};
  if (mode_for(settings.resize_mode) == ResizeMode::Fit) return fit_size(source, box);
  return box;
}

Size scaled_size(Size source, const ProcessingSettings& settings) {
  const Size box{settings.resize_width, settings.resize_height};
  switch (mode_for(settings.resize_mode)) {
    case ResizeMode::Fit:
      return fit_size(source, box);
    case ResizeMode::Fill:
      return cover_size(source, box);
    case ResizeMode::Stretch:
      break;
  }
  return box;
}

namespace {

// The drawn size of a document of `doc` for the box: the fitted size, or for
// the modes that stretch, the smallest of the document's shape that covers
// the box, which the resize then stretches.
Extent svg_target(Extent doc, const ProcessingSettings& s) {
  const Size source{static_cast<std::uint32_t>(doc.width), static_cast<std::uint32_t>(doc.height)};
  if (mode_for(s.resize_mode) == ResizeMode::Fit) {
    const Size fitted = fit_size(source, {s.resize_width, s.resize_height});
    return {fitted.width, fitted.height};
  }
  const double cover = std::max(static_cast<double>(s.resize_width) / doc.width,
                                static_cast<double>(s.resize_height) / doc.height);
  // A strip's cover is hundreds of times the box along it: drawn no longer
  // than a read may be, its middle is enlarged to the box instead.
  const auto most = [](ResourceType limit) {
    return static_cast<double>(std::min<MagickSizeType>(GetMagickResourceLimit(limit), kCairoSide));
  };
  const double most_width = most(WidthResource), most_height = most(HeightResource);
  const double scale = std::min({cover, most_width / doc.width, most_height / doc.height});
  return {static_cast<std::size_t>(std::min(std::ceil(doc.width * scale), most_width)),
          static_cast<std::size_t>(std::min(std::ceil(doc.height * scale), most_height))};
}

}  // namespace

ResizedRead plan_resized_read(const std::string& path, const ProcessingSettings& s) {
  if (!s.resize_enabled || s.resize_width == 0 || s.resize_height == 0) return {};
  auto ping = ping_image(path);
  if (!ping || ping->width == 0 || ping->height == 0) return {};
  ResizedRead plan;
  plan.hint.header = *ping;
  // Beyond 32 bits a side the read refuses the image anyway.
  if (ping->width > UINT32_MAX || ping->height > UINT32_MAX) return plan;
  Size stored{static_cast<std::uint32_t>(ping->width), static_cast<std::uint32_t>(ping->height)};
  if (ping->format == "svg") {
    plan.hint.draw_size = [s](Extent doc) { return svg_target(doc, s); };
    plan.full_size = stored;
    return plan;
  }
  const bool jp2 = is_jpeg2000(ping->format);
  if (ping->format != "jpeg" && !jp2) return plan;
  // The picture is turned upright before the resize: the target is measured
  // upright, and turned back to the stored pixels' sides for the decoder.
  const bool sideways = turns_sideways(ping->orientation);
  const Size upright = sideways ? Size{stored.height, stored.width} : stored;
  Size target = scaled_size(upright, s);
  if (sideways) target = {target.height, target.width};
  if (target.width == 0 || target.height == 0 || target.width * 2ull > stored.width ||
      target.height * 2ull > stored.height)
    return plan;
  if (jp2) {
    plan.hint.jp2_reduce =
        jp2_reduction(path, {stored.width, stored.height}, {target.width, target.height});
    if (plan.hint.jp2_reduce > 0) plan.full_size = upright;
    return plan;
  }
  plan.hint.jpeg_size = std::to_string(target.width) + "x" + std::to_string(target.height);
  plan.full_size = upright;
  return plan;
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
      // Cropped first, so that only what is kept is scaled: scaling a strip
      // to cover the box would make an image far larger than the box.
      if (auto done = crop_to_shape(wand, box); !done) return done;
      return stretch(wand, box, filter_for(settings.resize_filter));
  }
  return {};
}

}  // namespace velto::image
