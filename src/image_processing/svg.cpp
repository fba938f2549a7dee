#include "image_processing/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velto::image {

namespace {

struct GObjectRelease {
  void operator()(void* object) const { g_object_unref(object); }
};
struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct ErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};

std::string take_message(GError* error) {
  std::unique_ptr<GError, ErrorRelease> owned(error);
  return owned && owned->message != nullptr ? owned->message : "librsvg gave no reason";
}

// librsvg's own size when the document states one, else its viewBox's.
std::optional<std::pair<double, double>> document_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height))
    return std::pair{width, height};
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength w{}, h{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox,
                                       &viewbox);
  if (has_viewbox) return std::pair{viewbox.width, viewbox.height};
  return std::nullopt;
}

// Cairo's pixels are premultiplied, native-endian ARGB words: made straight
// in place, they read as bytes in the order `kCairoByteOrder` names.
void unpremultiply(cairo_surface_t* surface, std::size_t width, std::size_t height) {
  unsigned char* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  for (std::size_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      if (a == 0 || a == 255) continue;
      const auto straight = [a](std::uint32_t c) { return (c * 255 + a / 2) / a; };
      row[x] = a << 24 | straight((p >> 16) & 0xff) << 16 | straight((p >> 8) & 0xff) << 8 |
               straight(p & 0xff);
    }
  }
}
constexpr const char* kCairoByteOrder =
    std::endian::native == std::endian::little ? "BGRA" : "ARGB";

// The drawing's bytes, counted in ImageMagick's memory resource while they
// are held, as a pixel cache in memory would be.
class MemoryHold {
 public:
  explicit MemoryHold(MagickSizeType bytes)
      : bytes_(bytes), held_(AcquireMagickResource(MemoryResource, bytes) != MagickFalse) {}
  ~MemoryHold() {
    if (held_) RelinquishMagickResource(MemoryResource, bytes_);
  }
  bool held() const { return held_; }

 private:
  MagickSizeType bytes_;
  bool held_;
};

struct Document {
  std::unique_ptr<RsvgHandle, GObjectRelease> handle;
  Extent size;
};

std::expected<Document, std::string> open_document(const std::string& path) {
  std::unique_ptr<GFile, GObjectRelease> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  std::unique_ptr<GFileInputStream, GObjectRelease> stream(
      g_file_read(file.get(), nullptr, &error));
  if (!stream) return std::unexpected(take_message(error));
  // No base file: every reference outside the document is refused.
  std::unique_ptr<RsvgHandle, GObjectRelease> handle(rsvg_handle_new_from_stream_sync(
      G_INPUT_STREAM(stream.get()), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) return std::unexpected(take_message(error));
  const auto size = document_size(handle.get());
  if (!size || !(size->first > 0) || !(size->second > 0))
    return std::unexpected("the SVG document gives no size `" + path + "'");
  // Past the side limit the size is refused anyway; the cap keeps the
  // conversion defined.
  const auto side = [](double v) { return static_cast<std::size_t>(std::ceil(std::min(v, 1e15))); };
  return Document{std::move(handle), {side(size->first), side(size->second)}};
}

}  // namespace

bool looks_like_svg(std::string_view head) {
  if (head.starts_with("\xef\xbb\xbf")) head.remove_prefix(3);
  while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' || head[0] == '\n'))
    head.remove_prefix(1);
  return head.starts_with("<?xml") || head.starts_with("<svg") || head.starts_with("<!");
}

std::expected<Extent, std::string> svg_document_size(const std::string& path) {
  auto document = open_document(path);
  if (!document) return std::unexpected(document.error());
  return document->size;
}

std::expected<Wand, std::string> read_svg(const std::string& path, const DrawSize& draw_size) {
  auto document = open_document(path);
  if (!document) return std::unexpected(document.error());
  if (auto cause = size_limit_cause(document->size.width, document->size.height, path))
    return std::unexpected(*cause);
  Extent drawn = draw_size ? draw_size(document->size) : document->size;
  drawn = {std::max<std::size_t>(drawn.width, 1), std::max<std::size_t>(drawn.height, 1)};
  if (auto cause = size_limit_cause(drawn.width, drawn.height, path))
    return std::unexpected(*cause);
  // Cairo's surfaces end at 32767 pixels a side.
  constexpr std::size_t kCairoSide = 32767;
  if (drawn.width > kCairoSide || drawn.height > kCairoSide)
    return std::unexpected("width or height exceeds limit (" + std::to_string(drawn.width) + " x " +
                           std::to_string(drawn.height) + " pixels, at most " +
                           std::to_string(kCairoSide) + " a side to draw) `" + path + "'");
  const MagickSizeType bytes = static_cast<MagickSizeType>(drawn.width) * drawn.height * 4;
  const MemoryHold hold(bytes);
  if (!hold.held())
    return std::unexpected(
        "cache resources exhausted: drawing the SVG document at " + std::to_string(drawn.width) +
        " x " + std::to_string(drawn.height) + " pixels needs " + mib_text(bytes) +
        ", more than the pixel cache's memory limit (" +
        mib_text(GetMagickResourceLimit(MemoryResource)) + ") leaves `" + path + "'");
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(drawn.width), static_cast<int>(drawn.height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(
        std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  {
    std::unique_ptr<cairo_t, CairoRelease> cr(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, static_cast<double>(drawn.width),
                                 static_cast<double>(drawn.height)};
    GError* error = nullptr;
    if (!rsvg_handle_render_document(document->handle.get(), cr.get(), &viewport, &error))
      return std::unexpected(take_message(error));
  }
  cairo_surface_flush(surface.get());
  unpremultiply(surface.get(), drawn.width, drawn.height);
  Wand wand = new_wand();
  // ARGB32 rows are whole words, so the stride is width x 4: no padding.
  if (MagickConstituteImage(wand.get(), drawn.width, drawn.height, kCairoByteOrder, CharPixel,
                            cairo_image_surface_get_data(surface.get())) == MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  MagickSetImageFormat(wand.get(), "SVG");
  return wand;
}

}  // namespace velto::image
