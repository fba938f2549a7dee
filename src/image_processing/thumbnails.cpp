// Thumbnails (as Base64 and as cached files) and the rendered preview.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "image_processing/colour.h"
#include "image_processing/image_processing.h"
#include "image_processing/metadata.h"
#include "image_processing/naming.h"
#include "image_processing/steps.h"
#include "image_processing/workers/in_process.h"

namespace velto::image {

namespace fs = std::filesystem;

namespace {

// The thumbnail's sides for an image of `source`: the longer becomes `max`.
Extent thumb_extent(Extent source, std::uint64_t max) {
  const double scale = static_cast<double>(max) / std::max(source.width, source.height);
  const auto side = [&](std::size_t v) {
    return static_cast<std::size_t>(std::max(1.0, std::round(static_cast<double>(v) * scale)));
  };
  return {side(source.width), side(source.height)};
}

// A JPEG is decoded at a reduced scale, and a JPEG 2000 at a reduced
// resolution level, that still covers twice the thumbnail, an SVG document is
// drawn at the thumbnail's size, and a DNG file gives its embedded preview or
// a half-size development when either covers it, and a HEIC or AVIF file its
// thumbnail item when that covers it (as vipsthumbnail takes it); `upright`
// is then the full size as the thumbnail step sees it.
struct ThumbRead {
  ReadOptions hint;
  std::optional<Size> upright;
};

ThumbRead plan_thumb_read(const std::string& path, std::uint64_t max) {
  ThumbRead plan;
  plan.hint.first_frame_only = true;
  // The readers that can reduce a picture as they decode it make the
  // thumbnail's size themselves.
  if (max != 0 && max <= 1u << 20)
    plan.hint.lanczos_size = [max](Extent decoded) { return thumb_extent(decoded, max); };
  auto ping = ping_image(path);
  if (!ping) return plan;
  plan.hint.header = *ping;
  if (max == 0 || max > 1u << 20 || ping->width == 0 || ping->height == 0 ||
      ping->width > UINT32_MAX || ping->height > UINT32_MAX)
    return plan;
  Size full{static_cast<std::uint32_t>(ping->width), static_cast<std::uint32_t>(ping->height)};
  if (ping->format == "svg") {
    plan.hint.draw_size = [max](Extent doc) { return thumb_extent(doc, max); };
    plan.upright = full;
    return plan;
  }
  if (ping->format == "dng") {
    plan.hint.raw_side = max;
    plan.hint.raw_preview = true;
    return plan;
  }
  if (ping->format == "heic" || ping->format == "avif") {
    plan.hint.heif_thumb_side = max;
    return plan;
  }
  // Twice the thumbnail in the photo's shape: a reduced decode follows the
  // smaller of the two ratios, so a square need sized for the long side
  // would decode the short side, and so all of it, at twice the scale.
  const Extent need = thumb_extent({full.width, full.height}, 2 * max);
  if (is_jpeg2000(ping->format)) {
    plan.hint.jp2_reduce = jp2_reduction(path, {full.width, full.height}, need);
    if (plan.hint.jp2_reduce > 0) plan.upright = full;
    return plan;
  }
  if (ping->format != "jpeg" || full.width < 2 * need.width || full.height < 2 * need.height)
    return plan;
  if (turns_sideways(ping->orientation)) full = {full.height, full.width};
  plan.hint.jpeg_size = std::to_string(need.width) + "x" + std::to_string(need.height);
  plan.upright = full;
  return plan;
}

Step resize_thumb(MagickWand* wand, std::uint64_t max, std::optional<Size> full = std::nullopt) {
  const Size now{static_cast<std::uint32_t>(MagickGetImageWidth(wand)),
                 static_cast<std::uint32_t>(MagickGetImageHeight(wand))};
  const Size source = full.value_or(now);
  if (source.width == 0 || source.height == 0) return std::unexpected("Invalid image size");
  const Extent side = thumb_extent({source.width, source.height}, max);
  const Size target{static_cast<std::uint32_t>(side.width),
                    static_cast<std::uint32_t>(side.height)};
  if (auto shrunk = shrink_for_resize(wand, target); !shrunk)
    return std::unexpected("Failed to resize thumbnail: " + shrunk.error());
  if (!leaves_as_is(wand, target, LanczosFilter) &&
      magick::resize_image(wand, side.width, side.height, LanczosFilter) == MagickFalse)
    return std::unexpected("Failed to resize thumbnail: " + wand_error(wand, "MagickResizeImage"));
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  const auto x = w > max ? (w - max) / 2 : 0, y = h > max ? (h - max) / 2 : 0;
  if (MagickCropImage(wand, max, max, static_cast<ssize_t>(x), static_cast<ssize_t>(y)) ==
      MagickFalse)
    return std::unexpected("Failed to crop thumbnail: " + wand_error(wand, "MagickCropImage"));
  return {};
}

std::expected<std::string, std::string> jpeg_bytes(MagickWand* wand) {
  MagickResetIterator(wand);
  MagickSetImageFormat(wand, "JPEG");
  MagickSetImageFilename(wand, "");
  return image_blob(wand);
}

// The longer side becomes `max`. ImageMagick takes sizes and offsets as
// signed 64-bit numbers, and a larger double would not convert at all; a
// side over its width and height limits cannot be made either. Both are
// known before the image is decoded.
std::optional<std::string> thumb_size_problem(std::uint64_t max, const std::string& path) {
  if (static_cast<double>(max) >= 0x1p63)
    return "Failed to resize thumbnail: the size " + std::to_string(max) + " is too large";
  if (max > std::max(GetMagickResourceLimit(WidthResource), GetMagickResourceLimit(HeightResource)))
    return "Failed to resize thumbnail: width or height exceeds limit `" + path + "'";
  return std::nullopt;
}

// The second chance for an image whose own form cannot be resized: through
// an in-memory JPEG.
std::expected<Wand, std::string> thumb_through_jpeg(const std::string& path, std::uint64_t max,
                                                    const ReadOptions& hint) {
  auto second = read_image(path, hint);
  if (!second) return std::unexpected(second.error());
  if (auto ready = prepare_for_format(*second, "JPEG"); !ready)
    return std::unexpected(ready.error());
  auto bytes = jpeg_bytes(second->get());
  if (!bytes) return std::unexpected(bytes.error());
  Wand third = new_wand();
  if (MagickReadImageBlob(third.get(), bytes->data(), bytes->size()) == MagickFalse)
    return std::unexpected(wand_error(third.get(), "MagickReadImageBlob"));
  if (auto done = resize_thumb(third.get(), max); !done) return std::unexpected(done.error());
  return third;
}

}  // namespace

std::expected<std::string, std::string> here::thumbnail_jpeg(const std::string& path,
                                                             std::uint64_t max) {
  ensure_magick();
  if (IMAGEMAGICK_MISSING.load()) return std::unexpected(kMagickMissingText);
  if (auto problem = file_problem(path)) return std::unexpected(*problem);
  if (auto problem = thumb_size_problem(max, path)) return std::unexpected(*problem);
  const ThumbRead plan = plan_thumb_read(path, max);
  auto wand = read_image(path, plan.hint);
  if (!wand) return std::unexpected("Failed to open image for thumbnail: " + wand.error());
  if (auto ready = prepare_for_format(*wand, "JPEG"); !ready) return std::unexpected(ready.error());
  if (auto done = resize_thumb(wand->get(), max, plan.upright); !done) {
    auto retried = thumb_through_jpeg(path, max, plan.hint);
    if (!retried) return std::unexpected(done.error());
    *wand = std::move(*retried);
  }
  // The page shows the bytes as they are: sRGB pixels, converted on the few
  // pixels left. Upright already; without the metadata a 64 px thumbnail
  // stays small.
  if (auto shown = shown_as_srgb(wand->get()); !shown) return std::unexpected(shown.error());
  MagickStripImage(wand->get());
  if (MagickSetImageFormat(wand->get(), "JPEG") == MagickFalse)
    return std::unexpected("Failed to set thumbnail format: setting the image format failed");
  if (magick::set_compression_quality(wand->get(), 80) == MagickFalse)
    return std::unexpected(
        "Failed to set thumbnail quality: setting the compression quality failed");
  auto bytes = jpeg_bytes(wand->get());
  if (!bytes) return std::unexpected("Failed to write image blob: " + bytes.error());
  return bytes;
}

std::expected<std::string, std::string> here::preview_jpeg(const std::string& file_path,
                                                           const ProcessingSettings& s) {
  ensure_magick();
  if (IMAGEMAGICK_MISSING.load()) return std::unexpected(kMagickMissingText);
  if (auto problem = file_problem(file_path)) return std::unexpected(*problem);
  ResizedRead plan = plan_resized_read(file_path, s);
  plan.hint.first_frame_only = true;
  auto wand = read_image(file_path, plan.hint);
  if (!wand) return std::unexpected("Failed to open image: " + wand.error());
  if (auto ready = prepare_for_format(*wand, "JPEG"); !ready) return std::unexpected(ready.error());
  MagickWand* w = wand->get();
  if (s.remove_exif)
    if (auto done = strip_metadata(w); !done) return std::unexpected(done.error());
  if (s.resize_enabled && s.resize_width != 0 && s.resize_height != 0)
    if (auto done = apply_resize(w, s, plan.full_size); !done)
      return std::unexpected("Failed to resize image: " + done.error());
  // The page shows the preview's bytes as they are.
  if (auto shown = shown_as_srgb(w); !shown) return std::unexpected(shown.error());
  if (s.watermark_enabled)
    if (auto done = apply_watermark(w, s); !done)
      return std::unexpected("Failed to add watermark: " + done.error());
  if (MagickSetImageFormat(w, "JPEG") == MagickFalse)
    return std::unexpected("Failed to set output format: setting the image format failed");
  if (magick::set_compression_quality(w, 85) == MagickFalse)
    return std::unexpected("Failed to set quality: setting the compression quality failed");
  const double dpi = output_resolution("JPEG", s.dpi);
  if (MagickSetImageUnits(w, PixelsPerInchResolution) == MagickFalse ||
      MagickSetImageResolution(w, dpi, dpi) == MagickFalse)
    return std::unexpected("Failed to set DPI: " + wand_error(w, "MagickSetImageResolution"));
  // What the preview keeps describes it, as an output's does.
  describe_output(w);
  auto bytes = jpeg_bytes(w);
  if (!bytes) return std::unexpected("Failed to write image blob: " + bytes.error());
  return bytes;
}

}  // namespace velto::image
