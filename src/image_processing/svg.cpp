#include "image_processing/svg.h"

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "image_processing/magick_env.h"
#include "image_processing/svg_module/drawing.h"
#include "lib/paths.h"

namespace velto::image {

namespace {

// The drawing module, loaded with the first document and kept: beside the
// executable, as the build and an installation place it.
struct Module {
  const svg_module::Api* api = nullptr;
  std::string error;
};

const Module& drawing_module() {
  static const Module module = [] {
    const auto exe = executable_path();
    if (!exe) return Module{nullptr, "the SVG renderer's folder is unknown"};
    const std::string file = (exe->parent_path() / svg_module::kModuleFile).string();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Module{nullptr, std::string("the SVG renderer: ") + dlerror()};
    auto entry = reinterpret_cast<svg_module::Entry>(dlsym(handle, svg_module::kEntry));
    if (entry == nullptr) return Module{nullptr, std::string("the SVG renderer: ") + dlerror()};
    return Module{entry(), {}};
  }();
  return module;
}

// Cairo's pixels are premultiplied, native-endian ARGB words: made straight
// in place, they read as bytes in the order `kCairoByteOrder` names.
void unpremultiply(unsigned char* data, std::size_t width, std::size_t height) {
  for (std::size_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * width * 4);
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

bool is_gzip(std::string_view head) { return head.starts_with("\x1f\x8b"); }

struct DocumentRelease {
  const svg_module::Api* api;
  void operator()(svg_module::Document* document) const { api->close(document); }
};

struct Document {
  std::unique_ptr<svg_module::Document, DocumentRelease> handle;
  Extent size;
  bool of_content = false;
};

std::expected<Document, std::string> open_document(const std::string& path) {
  const Module& module = drawing_module();
  if (module.api == nullptr) return std::unexpected(module.error);
  auto opened = module.api->open(path, kSvgTextLimit);
  if (!opened) {
    if (opened.error().over_text_limit)
      return std::unexpected("the SVG document exceeds limit (more than " +
                             mib_text(kSvgTextLimit) + " uncompressed) `" + path + "'");
    return std::unexpected(opened.error().message);
  }
  std::unique_ptr<svg_module::Document, DocumentRelease> handle(opened->document,
                                                                DocumentRelease{module.api});
  if (!(opened->width > 0) || !(opened->height > 0))
    return std::unexpected("the SVG document gives no size `" + path + "'");
  // Past the side limit the size is refused anyway; the cap keeps the
  // conversion defined.
  const auto side = [](double v) { return static_cast<std::size_t>(std::ceil(std::min(v, 1e15))); };
  return Document{
      std::move(handle), {side(opened->width), side(opened->height)}, opened->of_content};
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
// many as they hold: the stream is cut short at the head's end.
std::string inflated_head(std::string_view head) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};  // 16: gzip only
  std::string out(16 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  while (z.avail_in > 0 && z.avail_out > 0 && inflate(&z, Z_NO_FLUSH) == Z_OK) {
  }
  out.resize(z.total_out);
  inflateEnd(&z);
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
  // What cairo_image_surface_create would allocate, zeroed likewise.
  std::unique_ptr<unsigned char, decltype(&std::free)> pixels(
      static_cast<unsigned char*>(std::calloc(bytes, 1)), &std::free);
  if (!pixels) return std::unexpected(std::string("out of memory"));
  if (auto rendered = drawing_module().api->draw(document->handle.get(), document->of_content,
                                                 drawn.width, drawn.height, pixels.get());
      !rendered)
    return std::unexpected(rendered.error());
  unpremultiply(pixels.get(), drawn.width, drawn.height);
  Wand wand = new_wand();
  // ARGB32 rows are whole words, so the stride is width x 4: no padding.
  if (MagickConstituteImage(wand.get(), drawn.width, drawn.height, kCairoByteOrder, CharPixel,
                            pixels.get()) == MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  MagickSetImageFormat(wand.get(), "SVG");
  return wand;
}

}  // namespace velto::image
