// Owners for ImageMagick's objects and the way their failures become texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image_processing/magick_compat.h"

namespace velto::image {

struct WandRelease {
  void operator()(MagickWand* wand) const {
    MagickClearException(wand);
    DestroyMagickWand(wand);
  }
};
struct DrawingRelease {
  void operator()(DrawingWand* wand) const {
    DrawClearException(wand);
    DestroyDrawingWand(wand);
  }
};
struct PixelRelease {
  void operator()(PixelWand* wand) const {
    PixelClearException(wand);
    DestroyPixelWand(wand);
  }
};

using Wand = std::unique_ptr<MagickWand, WandRelease>;
using Drawing = std::unique_ptr<DrawingWand, DrawingRelease>;
using Pixel = std::unique_ptr<PixelWand, PixelRelease>;

// A step either succeeds or gives the text the caller reports.
using Step = std::expected<void, std::string>;

inline Wand new_wand() { return Wand(NewMagickWand()); }

// ImageMagick's exception text for the last failure on `wand`. ImageMagick 6
// often gives none (a corrupt PNG, for one); the text then names `call`.
std::string wand_error(MagickWand* wand, std::string_view call);
std::string pixel_error(PixelWand* pixel, std::string_view call);
// The sentence used when a call failed without telling why.
std::string silent_failure(std::string_view call);

bool has_nul(std::string_view text);

// A colour from ImageMagick's colour syntax; a failure is `prefix` + {e}.
std::expected<Pixel, std::string> make_color(const std::string& color, std::string_view prefix);

// The cause for a path ImageMagick must not be given, or none when it may
// read it: only a regular file (after links) is handed over. ImageMagick would
// interpret names such as "msl:x" or "x[1]" itself, block opening a FIFO and
// read a device without end.
std::optional<std::string> unreadable_cause(const std::string& path);

// A width and height in pixels.
struct Extent {
  std::size_t width = 0;
  std::size_t height = 0;
  bool operator==(const Extent&) const = default;
};

// What the header says, read without decoding the pixels: the first frame's
// width, height, format and orientation, and what all frames together hold.
struct PingInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::string format;
  OrientationType orientation = UndefinedOrientation;
  std::size_t frames = 1;
  Extent largest;                  // the widest and the tallest frame's sides
  std::uint64_t largest_area = 0;  // width times height of the largest frame
  std::uint64_t pixels = 0;        // width times height, summed over the frames
};
std::expected<PingInfo, std::string> ping_image(const std::string& path);

// True for the orientations whose upright image swaps width and height.
bool turns_sideways(OrientationType orientation);

// A byte count as whole MiB, rounded up: "1721 MiB".
std::string mib_text(double bytes);

// The cause when the image the header describes is over a limit: a frame's
// width, height or area, the frame count, or what the pixel cache may hold
// for all frames together. Each cause names its limit; none when it fits.
std::optional<std::string> header_limit_cause(const PingInfo& header, const std::string& path);

// The cause when an image of `width` x `height` is over ImageMagick's width,
// height or area limit, in ImageMagick's words with the figures; none when
// it fits. A limit that the system's ImageMagick policy set lower than the
// program's own is named with that policy's file and figure.
std::optional<std::string> size_limit_cause(std::size_t width, std::size_t height,
                                            const std::string& path);

// The size at which a scalable document (SVG) is drawn, given its own.
using DrawSize = std::function<Extent(Extent)>;

// A step on a wand that may replace it.
using WandStep = std::function<Step(Wand&)>;

struct ReadOptions {
  // The header, when the caller has pinged the file already.
  std::optional<PingInfo> header;
  // A reduced JPEG decode: "jpeg:size" set before the read.
  std::string jpeg_size;
  // A JPEG 2000 decoded at a reduced resolution level: each side halved this
  // many times ("jp2:reduce-factor"), as jp2_reduction finds it.
  unsigned jp2_reduce = 0;
  // What the command makes of a scalable document: it is drawn at that size
  // rather than its own, so that its cost follows the output.
  DrawSize draw_size;
  // What the command needs of a camera raw (DNG) file: an image whose longer
  // side is at least `raw_side`. The raw data is then developed at half size
  // where that is large enough, and with `raw_preview` the file's embedded
  // preview stands in when it is. 0: the raw data is developed whole.
  std::size_t raw_side = 0;
  bool raw_preview = false;
  // Only the first frame or page is needed. The frame readers (GIF,
  // animated WebP) then decode no other.
  bool first_frame_only = false;
  // Run by the frame readers (GIF, animated WebP) on each whole frame as
  // they make it, on a wand that holds that frame alone: the read then holds
  // the steps' results, never the decoded sequence. A failure ends the read
  // with the step's text. Other readers leave it to the caller.
  WandStep frame_step;
  // The size each frame has once `frame_step` has run, from the canvas's:
  // what the read holds of each frame. None: the canvas's own.
  DrawSize stepped_size;
  // The size the command's Lanczos resize gives the picture as decoded, from
  // its size. The readers that decode into buffers of their own (HEIC and
  // AVIF, GIF and animated WebP frames) reduce each picture to it before
  // ImageMagick holds it (foreign/reduce.h), and the resize finds it done.
  // None: the picture as decoded.
  DrawSize lanczos_size;
  // What the command needs of a HEIC or AVIF file: its smallest thumbnail
  // item whose longer side is at least this stands in for the primary
  // image. 0: the primary image.
  std::size_t heif_thumb_side = 0;
  // Asked during the read and every later step on the wand's images, the
  // encode included, with `progress_data`; its "no" stops the running call.
  MagickProgressMonitor progress = nullptr;
  void* progress_data = nullptr;
};

// Reads the image at `path` into a new wand. The header, at the size that
// the read decodes (reduced by `jpeg_size` or `jp2_reduce`), must pass the
// limits before anything is decoded. SVG documents are drawn by librsvg, DNG
// files developed by LibRaw (raw.h), GIF and animated WebP drawn frame by
// frame on their screen, HEIC and AVIF decoded by libheif (foreign/). A read
// whose decoder reported lost or corrupt pixel data fails with the decoder's
// words. The error is {e}, or the cause of unreadable_cause.
std::expected<Wand, std::string> read_image(const std::string& path,
                                            const ReadOptions& options = {});

// The size a reduced read decodes an image of `header` at: the JPEG scale
// that libjpeg picks for the "jpeg:size" hint, or the JPEG 2000 level.
Extent decoded_extent(const PingInfo& header, const ReadOptions& options);

// True for ImageMagick's names of the JPEG 2000 formats.
bool is_jpeg2000(std::string_view format);

// The reduce factor for a JPEG 2000 of `full` whose decode must cover
// `need` on both sides: the most levels removed that still do, of those the
// file's codestream has; 0 for a full decode.
unsigned jp2_reduction(const std::string& path, Extent full, Extent need);

// The current frame encoded in the wand's format and filename; the error is
// ImageMagick's text.
std::expected<std::string, std::string> image_blob(MagickWand* wand);

// The wand's format in lower case, or "" when it has none.
std::string image_format_lower(MagickWand* wand);

// True when ImageMagick knows `name` as a font or a font family.
bool is_known_font(const std::string& name);
// True when `name` is one of ImageMagick's font names (as listed by
// MagickQueryFonts), not merely a family.
bool is_font_name(const std::string& name);

}  // namespace velto::image
