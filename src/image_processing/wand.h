// Owners for ImageMagick's objects and the way their failures become texts.
#pragma once

#include <expected>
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

struct ReadOptions {
  // A reduced JPEG decode: "jpeg:size" set before the read, and the size the
  // header gives, which must pass the limits a full decode would meet.
  std::string jpeg_size;
  std::size_t full_width = 0;
  std::size_t full_height = 0;
  // Asked during the read and every later step on the wand's images, the
  // encode included, with `progress_data`; its "no" stops the running call.
  MagickProgressMonitor progress = nullptr;
  void* progress_data = nullptr;
};

// The cause when an image of `width` x `height` is over ImageMagick's width,
// height or area limit, in ImageMagick's words; none when it fits.
std::optional<std::string> size_limit_cause(std::size_t width, std::size_t height,
                                            const std::string& path);

// Reads the image at `path` into a new wand. SVG documents are drawn by
// librsvg. A read whose decoder reported lost or corrupt pixel data fails
// with the decoder's words. The error is {e}, or the cause of
// unreadable_cause.
std::expected<Wand, std::string> read_image(const std::string& path,
                                            const ReadOptions& options = {});

// The image's width and height and lower-case format, from its header only.
struct PingInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::string format;
  OrientationType orientation = UndefinedOrientation;
};
std::expected<PingInfo, std::string> ping_image(const std::string& path);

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
