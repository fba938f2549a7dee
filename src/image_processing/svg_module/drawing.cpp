/*
 * The librsvg side of SVG reading, reached only through one unmangled C symbol that returns a
 * constant table of three functions. `open` reads the file through GIO, inflating a gzip stream
 * into memory first, builds an RsvgHandle from that stream with no base file, and works out a
 * size. `draw` renders into zeroed pixels the caller owns, through a cairo surface laid over them.
 * `close` releases the handle and the Document wrapper that `open` allocated, so each opened
 * Document is freed by exactly one `close`.
 */
#include "image_processing/svg_module/drawing.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace velto::image::svg_module {

// Holds one reference to the handle, dropped in `close`.
struct Document {
  RsvgHandle* handle;
};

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

// Takes ownership of `error` and frees it; a null error still yields a fixed reason.
std::string take_message(GError* error) {
  std::unique_ptr<GError, ErrorRelease> owned(error);
  return owned && owned->message != nullptr ? owned->message : "librsvg gave no reason";
}

struct DocumentSize {
  double width = 0, height = 0;
  bool of_content = false;
};

// Tried in order: librsvg's size in pixels, then the viewBox's, then the ink extent of the whole
// document (element nullptr), marked `of_content` so `draw` renders the content into the viewport.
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
    // Only frees the error; the caller treats the size as unknown.
    take_message(error);
    return std::nullopt;
  }
  return DocumentSize{ink.width, ink.height, true};
}

bool is_gzip(std::string_view head) { return head.starts_with("\x1f\x8b"); }

using Stream = std::unique_ptr<GInputStream, GObjectRelease>;

// The whole document a gzip stream holds, read up to `limit`: librsvg would
// inflate all of it, however large.
std::expected<Stream, OpenFailure> inflated(GInputStream* compressed, std::size_t limit) {
  std::unique_ptr<GConverter, GObjectRelease> gunzip(
      G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP)));
  Stream in(g_converter_input_stream_new(compressed, gunzip.get()));
  GByteArray* text = g_byte_array_new();
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    const guint at = text->len;
    // Checked before each read, so the limit is exact: with limit L, a text of L bytes reaches the
    // zero-length read and succeeds, while L + 1 bytes fails on the next pass.
    if (at > limit) {
      g_byte_array_unref(text);
      return std::unexpected(OpenFailure{true, {}});
    }
    // Grows by a chunk for the read, then trims to what was read, so `len` counts only real bytes;
    // a negative `n` trims to zero before the error return.
    g_byte_array_set_size(text, at + kChunk);
    GError* error = nullptr;
    const gssize n = g_input_stream_read(in.get(), text->data + at, kChunk, nullptr, &error);
    g_byte_array_set_size(text, at + static_cast<guint>(std::max<gssize>(n, 0)));
    if (n < 0) {
      g_byte_array_unref(text);
      return std::unexpected(OpenFailure{false, take_message(error)});
    }
    if (n == 0) break;
  }
  // The buffer passes to a GBytes, which the memory stream references, so this reference can go.
  GBytes* bytes = g_byte_array_free_to_bytes(text);
  Stream out(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  return out;
}

// The document's text as librsvg reads it: the file, or what its gzip
// stream inflates to.
std::expected<Stream, OpenFailure> document_stream(const std::string& path, std::size_t limit) {
  std::unique_ptr<GFile, GObjectRelease> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  Stream stream(G_INPUT_STREAM(g_file_read(file.get(), nullptr, &error)));
  if (!stream) return std::unexpected(OpenFailure{false, take_message(error)});
  // The two magic bytes are read, then the stream is rewound so librsvg sees the file from its
  // start; a file under two bytes is not gzip.
  char magic[2] = {};
  gsize got = 0;
  if (!g_input_stream_read_all(stream.get(), magic, sizeof magic, &got, nullptr, &error) ||
      !g_seekable_seek(G_SEEKABLE(stream.get()), 0, G_SEEK_SET, nullptr, &error))
    return std::unexpected(OpenFailure{false, take_message(error)});
  if (!is_gzip(std::string_view(magic, got))) return stream;
  return inflated(stream.get(), limit);
}

std::expected<Opened, OpenFailure> open(const std::string& path, std::size_t text_limit) {
  auto stream = document_stream(path, text_limit);
  if (!stream) return std::unexpected(stream.error());
  GError* error = nullptr;
  // No base file: every reference outside the document is refused.
  RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream->get(), nullptr,
                                                        RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  if (handle == nullptr) return std::unexpected(OpenFailure{false, take_message(error)});
  // An unknown size becomes 0 x 0, which the loading side refuses.
  const DocumentSize size = document_size(handle).value_or(DocumentSize{});
  return Opened{new Document{handle}, size.width, size.height, size.of_content};
}

std::expected<void, std::string> draw(Document* document, bool of_content, std::size_t width,
                                      std::size_t height, unsigned char* pixels) {
  // The loading side caps each side at 32767, so both fit an int; for ARGB32 the stride is width x
  // 4, matching the caller's unpadded buffer.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(cairo_image_surface_create_for_data(
      pixels, CAIRO_FORMAT_ARGB32, w, h, cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(
        std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  {
    std::unique_ptr<cairo_t, CairoRelease> cr(cairo_create(surface.get()));
    // The whole surface is the viewport, so the drawing is scaled to fill `width` x `height`.
    const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    GError* error = nullptr;
    const bool drawn =
        of_content
            ? rsvg_handle_render_element(document->handle, cr.get(), nullptr, &viewport, &error)
            : rsvg_handle_render_document(document->handle, cr.get(), &viewport, &error);
    if (!drawn) return std::unexpected(take_message(error));
  }
  // Runs after the context is destroyed, so cairo has finished writing into `pixels` before the
  // caller reads them.
  cairo_surface_flush(surface.get());
  return {};
}

void close(Document* document) {
  g_object_unref(document->handle);
  delete document;
}

constexpr Api kApi{open, draw, close};

}  // namespace
}  // namespace velto::image::svg_module

// Exported with default visibility and C linkage, so the name matches `kEntry` for dlsym.
extern "C" __attribute__((visibility("default"))) const velto::image::svg_module::Api*
velto_svg_module() {
  return &velto::image::svg_module::kApi;
}
