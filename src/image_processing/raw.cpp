#include "image_processing/raw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "image_processing/magick_env.h"
#include "image_processing/naming.h"

namespace velto::image {

namespace {

struct ImageRelease {
  void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
using Developed = std::unique_ptr<libraw_processed_image_t, ImageRelease>;

// LibRaw's words for a failure, with the file, as ImageMagick gives its own.
std::string raw_error(int code, const std::string& path) {
  std::string text = libraw_strerror(code);
  if (code == LIBRAW_TOO_BIG)
    text += " (more raw data than the " + mib_text(double(kRawMemoryLimit)) + " LibRaw may hold)";
  return text + " `" + path + "'";
}

// LibRaw would report to stderr; the failure is in the result instead.
void quiet_memory_error(void*, const char*, const char*) {}
void quiet_data_error(void*, const char*, const int) {}

// The read's progress monitor, asked between LibRaw's stages: its "no"
// cancels the development.
int raw_progress(void* data, LibRaw_progress stage, int iteration, int expected) {
  const auto* options = static_cast<const ReadOptions*>(data);
  const bool go_on = options->progress(libraw_strprogress(stage), iteration, expected,
                                       options->progress_data) != MagickFalse;
  return go_on ? 0 : 1;
}

// A LibRaw object for `path` with the file's header read. It is large
// (several hundred KiB), so it lives on the heap.
std::expected<std::unique_ptr<LibRaw>, std::string> open_raw(const std::string& path,
                                                             bool half_size) {
  auto raw = std::make_unique<LibRaw>();
  raw->set_memerror_handler(quiet_memory_error, nullptr);
  raw->set_dataerror_handler(quiet_data_error, nullptr);
  libraw_output_params_t& params = raw->imgdata.params;
  params.max_raw_memory_mb = static_cast<unsigned>(kRawMemoryLimit >> 20);
  params.half_size = half_size ? 1 : 0;
  params.use_camera_wb = 1;
  params.output_color = 1;  // sRGB
  params.output_bps = 16;
  // The sRGB curve rather than LibRaw's default BT.709 one.
  params.gamm[0] = 1 / 2.4;
  params.gamm[1] = 12.92;
  // The exposure as shot: a grey card stays the grey it was, and a dark
  // picture is not brightened until a hundredth of it is white.
  params.no_auto_bright = 1;
  if (int code = raw->open_file(path.c_str()); code != LIBRAW_SUCCESS)
    return std::unexpected(raw_error(code, path));
  return raw;
}

// The size the development gives, upright: with half the sides for a
// half-size development of a mosaic, the pixel aspect corrected, and width
// and height swapped for a sideways orientation.
std::expected<Extent, std::string> developed_size(const std::string& path, bool half_size) {
  auto raw = open_raw(path, half_size);
  if (!raw) return std::unexpected(raw.error());
  if (int code = (*raw)->adjust_sizes_info_only(); code != LIBRAW_SUCCESS)
    return std::unexpected(raw_error(code, path));
  const auto& sizes = (*raw)->imgdata.sizes;
  return Extent{sizes.iwidth, sizes.iheight};
}

PingInfo header_of(Extent size) {
  const std::uint64_t area = std::uint64_t{size.width} * size.height;
  return PingInfo{size.width, size.height, "dng", TopLeftOrientation, 1, size, area, area};
}

// LibRaw's orientation code (bit 0 mirrors left to right, bit 1 top to
// bottom, bit 2 transposes first) as the TIFF orientation it was read from.
OrientationType tiff_orientation(int flip) {
  static constexpr OrientationType kByFlip[] = {
      TopLeftOrientation, TopRightOrientation,   BottomLeftOrientation, BottomRightOrientation,
      LeftTopOrientation, LeftBottomOrientation, RightTopOrientation,   RightBottomOrientation};
  return flip >= 0 && flip < 8 ? kByFlip[flip] : TopLeftOrientation;
}

// Pixels of LibRaw's developed (or bitmap preview) image into a new wand.
std::expected<Wand, std::string> constitute(const libraw_processed_image_t& image) {
  if (image.colors != 1 && image.colors != 3)
    return std::unexpected("unsupported raw image layout (" + std::to_string(image.colors) +
                           " colours)");
  Wand wand = new_wand();
  const StorageType storage = image.bits == 16 ? ShortPixel : CharPixel;
  if (MagickConstituteImage(wand.get(), image.width, image.height, image.colors == 3 ? "RGB" : "I",
                            storage, image.data) == MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  MagickSetImageDepth(wand.get(), image.bits == 16 ? 16 : 8);
  return wand;
}

// The embedded preview, turned upright as the raw data is; none when the
// file has none that ImageMagick reads whole, or one over the limits.
std::optional<Wand> embedded_preview(LibRaw& raw, const std::string& path) {
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  int code = LIBRAW_SUCCESS;
  Developed thumb(raw.dcraw_make_mem_thumb(&code));
  if (!thumb) return std::nullopt;
  Wand wand = new_wand();
  if (thumb->type == LIBRAW_IMAGE_JPEG) {
    // Only the JPEG reader, and only after its header passes the limits.
    MagickSetFormat(wand.get(), "JPEG");
    if (MagickPingImageBlob(wand.get(), thumb->data, thumb->data_size) == MagickFalse ||
        size_limit_cause(MagickGetImageWidth(wand.get()), MagickGetImageHeight(wand.get()), path))
      return std::nullopt;
    wand = new_wand();
    MagickSetFormat(wand.get(), "JPEG");
    if (MagickReadImageBlob(wand.get(), thumb->data, thumb->data_size) == MagickFalse)
      return std::nullopt;
    // A preview with damaged data is no preview: the raw data stands in.
    for (const auto& report : magick::decoder_reports(wand.get()))
      if (report.severity >= CorruptImageWarning) return std::nullopt;
  } else {
    auto made = constitute(*thumb);
    if (!made) return std::nullopt;
    wand = std::move(*made);
  }
  MagickSetImageOrientation(wand.get(), tiff_orientation(raw.imgdata.sizes.flip));
  if (MagickAutoOrientImage(wand.get()) == MagickFalse) return std::nullopt;
  MagickSetImagePage(wand.get(), 0, 0, 0, 0);
  return wand;
}

std::size_t longer_side(Extent size) { return std::max(size.width, size.height); }

}  // namespace

bool is_camera_raw(const std::string& path) {
  const auto extension = path_extension(path);
  return extension && unicode_lower(*extension) == "dng";
}

std::expected<PingInfo, std::string> ping_raw(const std::string& path) {
  auto size = developed_size(path, false);
  if (!size) return std::unexpected(size.error());
  return header_of(*size);
}

std::expected<Wand, std::string> read_raw(const std::string& path, const ReadOptions& options) {
  auto full = developed_size(path, false);
  if (!full) return std::unexpected(full.error());
  // Half the sides (a mosaic's 2 x 2 cells as one pixel) where that covers
  // what the command needs.
  bool half = false;
  Extent size = *full;
  if (options.raw_side != 0) {
    auto halved = developed_size(path, true);
    if (!halved) return std::unexpected(halved.error());
    half = longer_side(*halved) >= options.raw_side && *halved != *full;
    if (half) size = *halved;
  }
  auto raw = open_raw(path, half);
  if (!raw) return std::unexpected(raw.error());
  LibRaw& lr = **raw;
  const auto& thumb = lr.imgdata.thumbnail;
  if (options.raw_preview && options.raw_side != 0 &&
      std::max(thumb.twidth, thumb.theight) >= options.raw_side)
    if (auto preview = embedded_preview(lr, path)) return std::move(*preview);
  if (auto cause = header_limit_cause(header_of(size), path)) return std::unexpected(*cause);
  if (options.progress != nullptr)
    lr.set_progress_handler(raw_progress, const_cast<ReadOptions*>(&options));
  if (int code = lr.unpack(); code != LIBRAW_SUCCESS) return std::unexpected(raw_error(code, path));
  // Damaged data that LibRaw read past (it fills in what it could not).
  if (lr.error_count() > 0) return std::unexpected(raw_error(LIBRAW_DATA_ERROR, path));
  if (int code = lr.dcraw_process(); code != LIBRAW_SUCCESS)
    return std::unexpected(raw_error(code, path));
  int code = LIBRAW_SUCCESS;
  Developed image(lr.dcraw_make_mem_image(&code));
  if (!image) return std::unexpected(raw_error(code, path));
  // LibRaw's own buffers go before ImageMagick's pixel cache is filled.
  lr.recycle();
  auto wand = constitute(*image);
  if (!wand) return std::unexpected(wand.error());
  MagickSetImageOrientation(wand->get(), TopLeftOrientation);
  if (options.progress != nullptr)
    MagickSetProgressMonitor(wand->get(), options.progress, options.progress_data);
  return wand;
}

}  // namespace velto::image
