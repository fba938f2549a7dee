#include "image_processing/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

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

// Cairo's pixels are premultiplied, native-endian ARGB words.
std::vector<unsigned char> straight_rgba(cairo_surface_t* surface, std::size_t width,
                                         std::size_t height) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  std::vector<unsigned char> rgba(width * height * 4);
  unsigned char* out = rgba.data();
  for (std::size_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (std::size_t x = 0; x < width; ++x, out += 4) {
      const std::uint32_t p = row[x];
      const unsigned a = p >> 24;
      const auto straight = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      out[0] = static_cast<unsigned char>(straight((p >> 16) & 0xff));
      out[1] = static_cast<unsigned char>(straight((p >> 8) & 0xff));
      out[2] = static_cast<unsigned char>(straight(p & 0xff));
      out[3] = static_cast<unsigned char>(a);
    }
  }
  return rgba;
}

}  // namespace

bool looks_like_svg(std::string_view head) {
  if (head.starts_with("\xef\xbb\xbf")) head.remove_prefix(3);
  while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' || head[0] == '\n'))
    head.remove_prefix(1);
  return head.starts_with("<?xml") || head.starts_with("<svg") || head.starts_with("<!");
}

std::expected<Wand, std::string> read_svg(const std::string& path) {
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
  // Cairo's surfaces end at 32767 pixels a side.
  constexpr double kCairoSide = 32767;
  if (size->first > kCairoSide || size->second > kCairoSide)
    return std::unexpected("width or height exceeds limit `" + path + "'");
  const auto width = static_cast<std::size_t>(std::ceil(size->first));
  const auto height = static_cast<std::size_t>(std::ceil(size->second));
  if (auto cause = size_limit_cause(width, height, path)) return std::unexpected(*cause);
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(
        std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  {
    std::unique_ptr<cairo_t, CairoRelease> cr(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
      return std::unexpected(take_message(error));
  }
  cairo_surface_flush(surface.get());
  const auto rgba = straight_rgba(surface.get(), width, height);
  Wand wand = new_wand();
  if (MagickConstituteImage(wand.get(), width, height, "RGBA", CharPixel, rgba.data()) ==
      MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  MagickSetImageFormat(wand.get(), "SVG");
  return wand;
}

}  // namespace velto::image
