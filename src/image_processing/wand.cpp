#include "image_processing/wand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "image_processing/svg.h"

namespace velto::image {

namespace fs = std::filesystem;

std::string silent_failure(std::string_view call) {
  return std::string(call) + " failed and ImageMagick gave no reason";
}

namespace {

std::string take_text(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) MagickRelinquishMemory(text);
  return out;
}

}  // namespace

std::string wand_error(MagickWand* wand, std::string_view call) {
  ExceptionType severity;
  std::string text = take_text(MagickGetException(wand, &severity));
  if (text.empty() && MagickGetNumberImages(wand) > 0) text = magick::recorded_image_reason(wand);
  return text.empty() ? silent_failure(call) : text;
}

std::string pixel_error(PixelWand* pixel, std::string_view call) {
  ExceptionType severity;
  std::string text = take_text(PixelGetException(pixel, &severity));
  return text.empty() ? silent_failure(call) : text;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<Pixel, std::string> make_color(const std::string& color, std::string_view prefix) {
  Pixel pixel(NewPixelWand());
  if (has_nul(color)) return std::unexpected(std::string(prefix) + "could not convert to cstring");
  if (PixelSetColor(pixel.get(), color.c_str()) == MagickFalse)
    return std::unexpected(std::string(prefix) + pixel_error(pixel.get(), "PixelSetColor"));
  return pixel;
}

std::optional<std::string> unreadable_cause(const std::string& path) {
  if (has_nul(path)) return "path string contains null byte";
  std::error_code ec;
  const auto status = fs::status(path, ec);  // follows links
  if (ec) return "unable to open image `" + path + "': " + ec.message();
  // A FIFO would block the open for ever and a device never ends.
  if (!fs::is_regular_file(status))
    return "unable to open image `" + path + "': not a regular file";
  return std::nullopt;
}

std::optional<std::string> size_limit_cause(std::size_t width, std::size_t height,
                                            const std::string& path) {
  if (width > GetMagickResourceLimit(WidthResource) ||
      height > GetMagickResourceLimit(HeightResource))
    return "width or height exceeds limit `" + path + "'";
  if (static_cast<MagickSizeType>(width) * height > GetMagickResourceLimit(AreaResource))
    return "image area exceeds limit (" + std::to_string(width) + " x " + std::to_string(height) +
           " pixels) `" + path + "'";
  return std::nullopt;
}

namespace {

// The first bytes of the file; the open does not block, should the name
// have become a FIFO since it was checked.
std::string file_head(const std::string& path, std::size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string head(length, '\0');
  const ssize_t n = ::read(fd, head.data(), length);
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

// The size a PNG's header claims. ImageMagick 6 refuses a PNG over its
// limits without saying why; the header tells.
std::optional<std::pair<std::size_t, std::size_t>> png_header_size(std::string_view head) {
  if (head.size() < 24 || !head.starts_with("\x89PNG\r\n\x1a\n") || head.substr(12, 4) != "IHDR")
    return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

// ImageMagick 6 refuses an image over its area limit as "cache resources
// exhausted", and a PNG over any limit without a reason: the header's size
// names the limit. Memory or disk that ran out otherwise keeps its text.
std::string with_limit_named(std::string e, const std::string& path, std::string_view head) {
  if (e != silent_failure("MagickReadImage") && !e.starts_with("cache resources exhausted"))
    return e;
  auto size = png_header_size(head);
  if (!size)
    if (auto header = ping_image(path)) size = std::pair{header->width, header->height};
  if (size)
    if (auto cause = size_limit_cause(size->first, size->second, path)) return *cause;
  return e;
}

// A JPEG decoder that met stray bytes between segments skipped them and
// lost nothing; before a restart marker they sat inside the pixel data.
bool leaves_pixels_whole(const std::string& text) {
  static constexpr std::string_view kStray = "extraneous bytes before marker 0x";
  const auto at = text.find(kStray);
  if (at == std::string::npos || !text.starts_with("Corrupt JPEG data: ")) return false;
  const std::string_view marker = std::string_view(text).substr(at + kStray.size(), 2);
  return marker.size() == 2 && !(marker[0] == 'd' && marker[1] >= '0' && marker[1] <= '7');
}

// Decoders report missing or corrupt pixel data as a warning and hand back
// an image filled out with grey: such a read is a failure. Other warnings
// (an unknown TIFF tag, say) leave the image as it is.
std::optional<std::string> damage(MagickWand* wand) {
  for (const auto& report : magick::decoder_reports(wand))
    if (report.severity >= ErrorException ||
        (report.severity == CorruptImageWarning && !leaves_pixels_whole(report.text)))
      return report.text;
  return std::nullopt;
}

}  // namespace

std::expected<Wand, std::string> read_image(const std::string& path, const ReadOptions& options) {
  if (auto cause = unreadable_cause(path)) return std::unexpected(*cause);
  const std::string head = file_head(path, 64);
  if (looks_like_svg(head)) return read_svg(path);
  // A reduced decode allocates an eighth of the size a full one would and so
  // passes limits the full one hits: the header's size must pass them.
  if (!options.jpeg_size.empty())
    if (auto cause = size_limit_cause(options.full_width, options.full_height, path))
      return std::unexpected(*cause);
  Wand wand = new_wand();
  if (!options.jpeg_size.empty())
    MagickSetOption(wand.get(), "jpeg:size", options.jpeg_size.c_str());
  if (options.progress != nullptr)
    MagickSetProgressMonitor(wand.get(), options.progress, options.progress_data);
  const bool read = MagickReadImage(wand.get(), path.c_str()) != MagickFalse;
  // ImageMagick 6 answers some undecodable files (random bytes named .jpg)
  // with success and an empty image; its exception then says why.
  if (!read || MagickGetNumberImages(wand.get()) == 0 || MagickGetImageWidth(wand.get()) == 0 ||
      MagickGetImageHeight(wand.get()) == 0) {
    return std::unexpected(with_limit_named(wand_error(wand.get(), "MagickReadImage"), path, head));
  }
  if (auto cause = damage(wand.get())) return std::unexpected(*cause);
  return wand;
}

std::expected<PingInfo, std::string> ping_image(const std::string& path) {
  if (auto cause = unreadable_cause(path)) return std::unexpected(*cause);
  Wand wand = new_wand();
  if (MagickPingImage(wand.get(), path.c_str()) == MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickPingImage"));
  // A layered file leaves the wand on its last frame; its size is the first's.
  MagickSetIteratorIndex(wand.get(), 0);
  return PingInfo{MagickGetImageWidth(wand.get()), MagickGetImageHeight(wand.get()),
                  image_format_lower(wand.get()), MagickGetImageOrientation(wand.get())};
}

std::expected<std::string, std::string> image_blob(MagickWand* wand) {
  size_t length = 0;
  unsigned char* blob = MagickGetImageBlob(wand, &length);
  if (blob == nullptr) return std::unexpected(wand_error(wand, "MagickGetImageBlob"));
  std::string bytes(reinterpret_cast<char*>(blob), length);
  MagickRelinquishMemory(blob);
  return bytes;
}

std::string image_format_lower(MagickWand* wand) {
  char* format = MagickGetImageFormat(wand);
  std::string out = format != nullptr ? format : "";
  if (format != nullptr) MagickRelinquishMemory(format);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_font_name(const std::string& name) {
  if (name.empty() || has_nul(name)) return false;
  size_t count = 0;
  char** fonts = MagickQueryFonts("*", &count);
  bool known = false;
  for (size_t i = 0; i < count && !known; ++i) known = name == fonts[i];
  // Each name is a block of its own, as is the list.
  for (size_t i = 0; fonts != nullptr && i < count; ++i) MagickRelinquishMemory(fonts[i]);
  if (fonts != nullptr) MagickRelinquishMemory(fonts);
  return known;
}

bool is_known_font(const std::string& name) {
  if (name.empty() || has_nul(name)) return false;
  if (is_font_name(name)) return true;
  ExceptionInfo* exception = AcquireExceptionInfo();
  const TypeInfo* family = GetTypeInfoByFamily(name.c_str(), AnyStyle, AnyStretch, 0, exception);
  DestroyExceptionInfo(exception);
  return family != nullptr && family->family != nullptr && name == family->family;
}

}  // namespace velto::image
