#include <algorithm>
#include <cctype>
#include <string>

#include "image_processing/colour.h"
#include "image_processing/metadata.h"
#include "image_processing/naming.h"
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

// Stripping tells the PNG encoder to leave out a list of chunks, pHYs and
// iCCP among them, which would drop the resolution set later and the colour
// profile kept: they are taken off the list. The text chunk it takes with
// the profile then holds the image's properties: what the reader took from
// the EXIF block has gone with it.
void keep_png_chunks(MagickWand* wand, bool keep_profile) {
  char* excluded = MagickGetImageArtifact(wand, "png:exclude-chunk");
  if (excluded == nullptr) return;
  std::string kept;
  for (std::string_view rest = excluded; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view chunk = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // ImageMagick 6 writes iCCP only where one of the text chunks is allowed.
    if (chunk == "pHYs" || (keep_profile && (chunk == "iCCP" || chunk == "zTXt"))) continue;
    if (!kept.empty()) kept += ',';
    kept += chunk;
  }
  MagickRelinquishMemory(excluded);
  MagickSetImageArtifact(wand, "png:exclude-chunk", kept.c_str());
}

// The orientation an XMP packet records, as an attribute (tiff:Orientation="6")
// or an element (<tiff:Orientation>6</tiff:Orientation>), set to 1.
std::string xmp_upright(std::string xmp) {
  static constexpr std::string_view kName = "tiff:Orientation";
  for (std::size_t at = xmp.find(kName); at != std::string::npos; at = xmp.find(kName, at + 1)) {
    const std::size_t after = at + kName.size();
    if (after >= xmp.size() || (xmp[after] != '=' && xmp[after] != '>')) continue;
    const std::size_t value = after + (xmp[after] == '=' ? 2 : 1);  // past =" or >
    std::size_t end = value;
    while (end < xmp.size() && std::isdigit(static_cast<unsigned char>(xmp[end]))) ++end;
    if (end > value) xmp.replace(value, end - value, "1");
  }
  return xmp;
}

// The pixels are upright from here on: every orientation the image keeps
// must say so, or a viewer would turn it again. ImageMagick writes the
// image's orientation into a TIFF's own tag and, at every write, into the
// tag of a kept EXIF profile; an XMP packet is text that nothing updates.
void record_upright(MagickWand* wand) {
  MagickSetImageOrientation(wand, TopLeftOrientation);
  std::size_t length = 0;
  unsigned char* xmp = MagickGetImageProfile(wand, "xmp", &length);
  if (xmp == nullptr) return;
  const std::string before(reinterpret_cast<char*>(xmp), length);
  MagickRelinquishMemory(xmp);
  const std::string after = xmp_upright(before);
  if (after != before) MagickSetImageProfile(wand, "xmp", after.data(), after.size());
}

// The colour profile says what the pixels' numbers mean, and identifies no
// one: it stays, so that the colours do.
Step strip_frame(MagickWand* wand) {
  std::size_t length = 0;
  unsigned char* icc = MagickGetImageProfile(wand, "icc", &length);
  const std::string profile =
      icc != nullptr ? std::string(reinterpret_cast<char*>(icc), length) : "";
  if (icc != nullptr) MagickRelinquishMemory(icc);
  if (MagickStripImage(wand) == MagickFalse)
    return std::unexpected("Failed to strip EXIF: " + wand_error(wand, "MagickStripImage"));
  drop_exif_properties(wand);
  if (!profile.empty() &&
      MagickSetImageProfile(wand, "icc", profile.data(), profile.size()) == MagickFalse)
    return std::unexpected("Failed to strip EXIF: " + wand_error(wand, "MagickSetImageProfile"));
  keep_png_chunks(wand, !profile.empty());
  return {};
}

}  // namespace

// HEIC and AVIF come upright from their decoder, which applies their own
// rotation and mirroring, and are read as top-left.
Step turn_upright(MagickWand* wand) {
  const OrientationType orientation = MagickGetImageOrientation(wand);
  if (orientation != UndefinedOrientation && orientation != TopLeftOrientation) {
    if (MagickAutoOrientImage(wand) == MagickFalse)
      return std::unexpected("Failed to turn image upright: " +
                             wand_error(wand, "MagickAutoOrientImage"));
    // A transposing turn leaves a page offset, which a crop would apply.
    MagickSetImagePage(wand, 0, 0, 0, 0);
  }
  record_upright(wand);
  return {};
}

Step for_each_frame(MagickWand* wand, const std::function<Step(MagickWand*)>& step) {
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    if (auto done = step(wand); !done) {
      MagickSetIteratorIndex(wand, 0);
      return done;
    }
  MagickSetIteratorIndex(wand, 0);
  return {};
}

bool holds_frames(std::string_view target_format) {
  static constexpr std::string_view kSequences[] = {"GIF", "WEBP", "TIFF", "MNG", "MIFF",
                                                    "PBM", "PGM",  "PNM",  "PPM"};
  const std::string_view name = output_format_for(target_format).magick_name;
  return std::ranges::find(kSequences, name) != std::end(kSequences);
}

namespace {

// True when every frame already is the whole picture shown (as the frame
// readers make them): coalescing would only copy them.
bool already_whole(MagickWand* wand) {
  MagickResetIterator(wand);
  bool whole = true;
  while (whole && MagickNextImage(wand) != MagickFalse) {
    std::size_t w = 0, h = 0;
    ssize_t x = 0, y = 0;
    MagickGetImagePage(wand, &w, &h, &x, &y);
    whole = w == MagickGetImageWidth(wand) && h == MagickGetImageHeight(wand) && x == 0 && y == 0 &&
            MagickGetImageDispose(wand) == BackgroundDispose;
  }
  MagickSetIteratorIndex(wand, 0);
  return whole;
}

// The first error a coalesced frame recorded: a composite that failed.
std::string frame_error(MagickWand* merged) {
  for (const auto& report : magick::decoder_reports(merged))
    if (report.severity >= ErrorException) return report.text;
  return {};
}

// ImageMagick 6's coalescing ignores a composite that fails (the pixel cache
// full part-way) and returns success, each later frame a copy of the one
// before: what the wand and the frames recorded, and the frame count, tell.
Step coalesce(Wand& wand) {
  const std::size_t frames = MagickGetNumberImages(wand.get());
  MagickClearException(wand.get());
  Wand merged(MagickCoalesceImages(wand.get()));
  ExceptionType severity = UndefinedException;
  char* text = MagickGetException(wand.get(), &severity);
  std::string cause = text != nullptr && severity >= ErrorException ? text : "";
  if (text != nullptr) MagickRelinquishMemory(text);
  if (merged && cause.empty()) cause = frame_error(merged.get());
  if (!merged || !cause.empty() || MagickGetNumberImages(merged.get()) != frames)
    return std::unexpected("Failed to coalesce image layers: " +
                           (cause.empty() ? std::string("failed to coalesce images") : cause));
  wand = std::move(merged);
  return {};
}

// A still image or a document's page is its pixels: an offset it records (a
// PNG's oFFs, a TIFF's position) places it on no larger screen, as viewers
// show it, and would move a later crop.
void drop_page_offsets(MagickWand* wand) {
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    MagickSetImagePage(wand, MagickGetImageWidth(wand), MagickGetImageHeight(wand), 0, 0);
  MagickSetIteratorIndex(wand, 0);
}

}  // namespace

Step prepare_for_format(Wand& wand, std::string_view target_format) {
  // Every later step, the thumbnail's and the preview's too, may then trust
  // the profile a frame carries.
  drop_unfit_profiles(wand.get());
  const std::size_t frames = MagickGetNumberImages(wand.get());
  const std::string format = image_format_lower(wand.get());
  const bool psd = format == "psd";
  // A PSD's images are its merged picture and the layers it was made of,
  // not frames: the merged picture stands for the file.
  const bool first_only = frames > 1 && (psd || !holds_frames(target_format));
  if (first_only) {
    MagickSetIteratorIndex(wand.get(), 0);
    Wand first(MagickGetImage(wand.get()));
    if (!first)
      return std::unexpected("Failed to coalesce image layers: failed to coalesce images");
    wand = std::move(first);
  }
  // Coalescing draws each frame of an animation as it is shown, on the whole
  // canvas, so that every later step sees whole pictures. The pages of a
  // document (TIFF) stand each on its own, in its own size.
  const bool animation =
      format == "gif" || format == "gif87" || format == "webp" || format == "mng";
  if ((psd || (frames > 1 && (first_only || animation))) && !already_whole(wand.get()))
    if (auto merged = coalesce(wand); !merged) return merged;
  if (!animation) drop_page_offsets(wand.get());
  if (auto upright = for_each_frame(wand.get(), turn_upright); !upright) return upright;
  if (is_jpeg_target(target_format) && MagickGetImageAlphaChannel(wand.get()) == MagickTrue)
    return flatten_onto_white(wand.get());
  return {};
}

Step strip_metadata(MagickWand* wand) { return for_each_frame(wand, strip_frame); }

}  // namespace velto::image
