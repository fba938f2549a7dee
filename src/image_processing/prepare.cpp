#include <algorithm>
#include <cctype>
#include <string>

#include "image_processing/steps.h"

namespace velto::image {

namespace {

bool is_jpeg_target(std::string_view target) {
  std::string lower(target);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "jpg" || lower == "jpeg";
}

Step flatten_onto_white(MagickWand* wand) {
  auto white = make_color("white", "Failed to set background color: ");
  if (!white) return std::unexpected(white.error());
  if (MagickSetImageBackgroundColor(wand, white->get()) == MagickFalse)
    return std::unexpected("Failed to set image background: " +
                           wand_error(wand, "MagickSetImageBackgroundColor"));
  if (MagickSetImageAlphaChannel(wand, RemoveAlphaChannel) == MagickFalse)
    return std::unexpected(
        "Failed to remove alpha channel: MagickSetImageAlphaChannel invocation failed");
  return {};
}

// Stripping tells the PNG encoder to leave out a list of chunks, pHYs among
// them, which would drop the resolution set later: it is taken off the list.
void keep_png_resolution(MagickWand* wand) {
  char* excluded = MagickGetImageArtifact(wand, "png:exclude-chunk");
  if (excluded == nullptr) return;
  std::string kept;
  for (std::string_view rest = excluded; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view chunk = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (chunk == "pHYs") continue;
    if (!kept.empty()) kept += ',';
    kept += chunk;
  }
  MagickRelinquishMemory(excluded);
  MagickSetImageArtifact(wand, "png:exclude-chunk", kept.c_str());
}

}  // namespace

Step prepare_for_format(Wand& wand, std::string_view target_format) {
  if (image_format_lower(wand.get()) == "psd" || MagickGetNumberImages(wand.get()) > 1) {
    Wand merged(MagickCoalesceImages(wand.get()));
    if (!merged)
      return std::unexpected("Failed to coalesce image layers: failed to coalesce images");
    wand = std::move(merged);
  }
  // The steps that follow work on the current frame: the first one.
  MagickSetIteratorIndex(wand.get(), 0);
  if (is_jpeg_target(target_format) && MagickGetImageAlphaChannel(wand.get()) == MagickTrue)
    return flatten_onto_white(wand.get());
  return {};
}

Step strip_metadata(MagickWand* wand) {
  if (MagickAutoOrientImage(wand) == MagickFalse)
    return std::unexpected("Failed to strip EXIF: " + wand_error(wand, "MagickAutoOrientImage"));
  if (MagickStripImage(wand) == MagickFalse)
    return std::unexpected("Failed to strip EXIF: " + wand_error(wand, "MagickStripImage"));
  keep_png_resolution(wand);
  return {};
}

}  // namespace velto::image
