#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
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

// A side reduced by at least twice this is first averaged down to this many
// times its target, and the Lanczos goes on from there: the average reads
// each source pixel once, the Lanczos reads six times the reduction of them
// for each new pixel. At 3 the output stays within 40 dB PSNR of a Lanczos
// from the full size on sharp edges and on pixel noise alike; below twice
// the average would be of fewer than two pixels and save nothing.
constexpr double kShrinkGap = 3;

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

// The size a frame is scaled to, from its own.
using FrameTarget = std::function<Size(Size)>;

// A resize of every frame holds each new frame and, while it makes one, the
// shrunk frame (shrink_for_resize) where there is one and the intermediate
// image of the first pass from it (the new width by the old height, or the
// old width by the new height), counted as the pixel cache holds them: all of
// it must fit, or the resize fails at once.
Step check_resize_cost(MagickWand* wand, const FrameTarget& target) {
  const std::size_t frames = MagickGetNumberImages(wand);
  double frame_bytes = 0, intermediate = 0;
  Size size;
  const ssize_t current = MagickGetIteratorIndex(wand);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    const Size now = current_size(wand);
    size = target(now);
    const Size from = shrunk_size(now, size);
    const double w = from.width, h = from.height;
    const double per_pixel = static_cast<double>(magick::resized_bytes_per_pixel(wand));
    const double shrunk = from == now ? 0 : per_pixel * w * h;
    frame_bytes += per_pixel * size.width * size.height;
    intermediate = std::max(
        {intermediate, shrunk + per_pixel * size.width * h, shrunk + per_pixel * w * size.height});
  }
  MagickSetIteratorIndex(wand, current);
  const double bytes = frame_bytes + intermediate;
  const double room = cache_room();
  if (bytes <= room) return {};
  return std::unexpected("cache resources exhausted: " + std::to_string(frames) +
                         (frames == 1 ? " frame of " : " frames of ") + std::to_string(size.width) +
                         " x " + std::to_string(size.height) + " pixels need " + mib_text(bytes) +
                         ", more than the pixel cache's memory and disk limits leave (" +
                         mib_text(room) + ")");
}

// Every frame or page is resized, so that the cost grows with their count.
Step resize_every_frame(MagickWand* wand, const FrameTarget& target, FilterTypes filter) {
  if (auto fits = check_resize_cost(wand, target); !fits) return fits;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    const Size size = target(current_size(wand));
    // A reader that reduced the frame already left it at its size.
    if (leaves_as_is(wand, size, filter)) continue;
    if (auto shrunk = shrink_for_resize(wand, size); !shrunk) return shrunk;
    if (magick::resize_image(wand, size.width, size.height, filter) == MagickFalse)
      return std::unexpected(wand_error(wand, "MagickResizeImage"));
  }
  // Back to the first frame, which the later steps start on.
  MagickSetIteratorIndex(wand, 0);
  return {};
}

Step stretch(MagickWand* wand, const FrameTarget& target, FilterTypes filter) {
  if (auto done = resize_every_frame(wand, target, filter); !done)
    return std::unexpected("Failed to resize image: " + done.error());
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

bool leaves_as_is(MagickWand* wand, Size target, FilterTypes filter) {
  // Lanczos weights are 0 at every whole pixel but their own: at the same
  // size they give every pixel back. Other filters, a Gaussian say, blur.
  return filter == LanczosFilter && current_size(wand) == target;
}

Size shrunk_size(Size now, Size target) {
  const auto side = [](std::uint32_t from, std::uint32_t to) {
    const double kept = kShrinkGap * to;
    if (to == 0 || from < 2 * kept) return from;
    return static_cast<std::uint32_t>(std::ceil(kept));
  };
  return {side(now.width, target.width), side(now.height, target.height)};
}

Step shrink_for_resize(MagickWand* wand, Size target) {
  const Size now = current_size(wand);
  const Size shrunk = shrunk_size(now, target);
  if (shrunk == now) return {};
  // ImageMagick's scale averages the source pixels that each new pixel
  // covers, in fractions where a pixel straddles two, and asks the image's
  // progress monitor for every row.
  if (MagickScaleImage(wand, shrunk.width, shrunk.height) == MagickFalse)
    return std::unexpected(wand_error(wand, "MagickScaleImage"));
  return {};
}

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
  const Size box{s.resize_width, s.resize_height};
  const auto extent = [](Size size) { return Extent{size.width, size.height}; };
  const auto size = [](Extent e) {
    return Size{static_cast<std::uint32_t>(e.width), static_cast<std::uint32_t>(e.height)};
  };
  // The readers that can reduce a picture before ImageMagick holds it do
  // what the Lanczos would: "fit" always, "stretch" with that filter.
  if (mode_for(s.resize_mode) == ResizeMode::Fit)
    plan.hint.lanczos_size = [=](Extent e) { return extent(fit_size(size(e), box)); };
  else if (mode_for(s.resize_mode) == ResizeMode::Stretch &&
           filter_for(s.resize_filter) == LanczosFilter)
    plan.hint.lanczos_size = [=](Extent) { return extent(box); };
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
  const FilterTypes filter = filter_for(settings.resize_filter);
  switch (mode_for(settings.resize_mode)) {
    case ResizeMode::Fit:
      return resize_every_frame(
          wand, [&](Size now) { return fit_size(source.value_or(now), box); }, LanczosFilter);
    case ResizeMode::Stretch:
      return stretch(
          wand, [&](Size) { return box; }, filter);
    case ResizeMode::Fill:
      // Cropped first, so that only what is kept is scaled: scaling a strip
      // to cover the box would make an image far larger than the box.
      if (auto done =
              for_each_frame(wand, [&](MagickWand* frame) { return crop_to_shape(frame, box); });
          !done)
        return done;
      return stretch(
          wand, [&](Size) { return box; }, filter);
  }
  return {};
}

}  // namespace velto::image
