#include "image_processing/svg.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "image_processing/magick_env.h"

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

struct DocumentSize {
  double width = 0, height = 0;
  bool of_content = false;  // the extent of what the document draws
};

// librsvg's own size when the document states one, else its viewBox's, else
// the extent of what it draws.
std::optional<DocumentSize> document_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height))
    return DocumentSize{width, height};
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength w{}, h{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox,
                                       &viewbox);
  if (has_viewbox) return DocumentSize{viewbox.width, viewbox.height};
  RsvgRectangle ink{}, logical{};
  GError* error = nullptr;
  if (!rsvg_handle_get_geometry_for_element(handle, nullptr, &ink, &logical, &error)) {
    take_message(error);
    return std::nullopt;
  }
  return DocumentSize{ink.width, ink.height, true};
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
  bool of_content = false;
};

bool is_gzip(std::string_view head) { return head.starts_with("\x1f\x8b"); }

using Stream = std::unique_ptr<GInputStream, GObjectRelease>;

// The whole document a gzip stream holds, read up to kSvgTextLimit: librsvg
// would inflate all of it, however large.
std::expected<Stream, std::string> inflated(GInputStream* compressed, const std::string& path) {
  std::unique_ptr<GConverter, GObjectRelease> gunzip(
      G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP)));
  Stream in(g_converter_input_stream_new(compressed, gunzip.get()));
  GByteArray* text = g_byte_array_new();
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    const guint at = text->len;
    if (at > kSvgTextLimit) {
      g_byte_array_unref(text);
      return std::unexpected("the SVG document exceeds limit (more than " +
                             mib_text(kSvgTextLimit) + " uncompressed) `" + path + "'");
    }
    g_byte_array_set_size(text, at + kChunk);
    GError* error = nullptr;
    const gssize n = g_input_stream_read(in.get(), text->data + at, kChunk, nullptr, &error);
    g_byte_array_set_size(text, at + static_cast<guint>(std::max<gssize>(n, 0)));
    if (n < 0) {
      g_byte_array_unref(text);
      return std::unexpected(take_message(error));
    }
    if (n == 0) break;
  }
  GBytes* bytes = g_byte_array_free_to_bytes(text);
  Stream out(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  return out;
}

// The document's text as librsvg reads it: the file, or what its gzip
// stream inflates to.
std::expected<Stream, std::string> document_stream(const std::string& path) {
  std::unique_ptr<GFile, GObjectRelease> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  Stream stream(G_INPUT_STREAM(g_file_read(file.get(), nullptr, &error)));
  if (!stream) return std::unexpected(take_message(error));
  char magic[2] = {};
  gsize got = 0;
  if (!g_input_stream_read_all(stream.get(), magic, sizeof magic, &got, nullptr, &error) ||
      !g_seekable_seek(G_SEEKABLE(stream.get()), 0, G_SEEK_SET, nullptr, &error))
    return std::unexpected(take_message(error));
  if (!is_gzip(std::string_view(magic, got))) return stream;
  return inflated(stream.get(), path);
}

std::expected<Document, std::string> open_document(const std::string& path) {
  auto stream = document_stream(path);
  if (!stream) return std::unexpected(stream.error());
  GError* error = nullptr;
  // No base file: every reference outside the document is refused.
  std::unique_ptr<RsvgHandle, GObjectRelease> handle(rsvg_handle_new_from_stream_sync(
      stream->get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) return std::unexpected(take_message(error));
  const auto size = document_size(handle.get());
  if (!size || !(size->width > 0) || !(size->height > 0))
    return std::unexpected("the SVG document gives no size `" + path + "'");
  // Past the side limit the size is refused anyway; the cap keeps the
  // conversion defined.
  const auto side = [](double v) { return static_cast<std::size_t>(std::ceil(std::min(v, 1e15))); };
  return Document{std::move(handle), {side(size->width), side(size->height)}, size->of_content};
}

// The first characters of a UTF-16 text with a byte-order mark, as ASCII;
// other characters become NUL, which starts no markup.
std::string narrowed_utf16(std::string_view head) {
  const bool big_endian = head.starts_with("\xfe\xff");
  std::string out;
  for (std::size_t i = 2; i + 1 < head.size(); i += 2) {
    const auto high = static_cast<unsigned char>(head[big_endian ? i : i + 1]);
    const char low = head[big_endian ? i + 1 : i];
    out += high == 0 && static_cast<unsigned char>(low) < 0x80 ? low : '\0';
  }
  return out;
}

// The first 16 KiB that the first bytes of a gzip stream inflate to, or as
// many as they hold.
std::string inflated_head(std::string_view head) {
  std::unique_ptr<GConverter, GObjectRelease> gunzip(
      G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP)));
  std::string out(16 * 1024, '\0');
  std::size_t filled = 0;
  while (!head.empty() && filled < out.size()) {
    gsize read = 0, written = 0;
    GError* error = nullptr;
    const GConverterResult result =
        g_converter_convert(gunzip.get(), head.data(), head.size(), out.data() + filled,
                            out.size() - filled, G_CONVERTER_NO_FLAGS, &read, &written, &error);
    filled += written;
    head.remove_prefix(read);
    if (result == G_CONVERTER_ERROR) {
      take_message(error);  // the stream is cut short at the head's end
      break;
    }
    if (result == G_CONVERTER_FINISHED || (read == 0 && written == 0)) break;
  }
  out.resize(filled);
  return out;
}

bool opens_markup(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n'))
    text.remove_prefix(1);
  return text.starts_with("<?xml") || text.starts_with("<svg") || text.starts_with("<!");
}

}  // namespace

bool looks_like_svg(std::string_view head) {
  if (is_gzip(head)) {
    const std::string text = inflated_head(head);
    return !is_gzip(text) && looks_like_svg(text);
  }
  if (head.starts_with("\xff\xfe") || head.starts_with("\xfe\xff"))
    return opens_markup(narrowed_utf16(head));
  return opens_markup(head);
}

std::expected<Extent, std::string> svg_document_size(const std::string& path) {
  auto document = open_document(path);
  if (!document) return std::unexpected(document.error());
  return document->size;
}

std::expected<Wand, std::string> read_svg(const std::string& path, const DrawSize& draw_size) {
  auto document = open_document(path);
  if (!document) return std::unexpected(document.error());
  Extent drawn = draw_size ? draw_size(document->size) : document->size;
  drawn = {std::max<std::size_t>(drawn.width, 1), std::max<std::size_t>(drawn.height, 1)};
  if (auto cause = size_limit_cause(drawn.width, drawn.height, path))
    return std::unexpected(*cause);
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
    // A document of no size of its own is its drawing's extent, scaled.
    const bool drawn =
        document->of_content
            ? rsvg_handle_render_element(document->handle.get(), cr.get(), nullptr, &viewport,
                                         &error)
            : rsvg_handle_render_document(document->handle.get(), cr.get(), &viewport, &error);
    if (!drawn) return std::unexpected(take_message(error));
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
