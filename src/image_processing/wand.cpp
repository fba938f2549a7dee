#include "image_processing/wand.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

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

std::expected<Wand, std::string> read_image(const std::string& path,
                                            const std::string& jpeg_size_hint) {
  if (auto cause = unreadable_cause(path)) return std::unexpected(*cause);
  Wand wand = new_wand();
  if (!jpeg_size_hint.empty()) MagickSetOption(wand.get(), "jpeg:size", jpeg_size_hint.c_str());
  if (MagickReadImage(wand.get(), path.c_str()) == MagickFalse)
    return std::unexpected(wand_error(wand.get(), "MagickReadImage"));
  // ImageMagick 6 answers some undecodable files (random bytes named .jpg)
  // with success and an empty image; its exception then says why.
  if (MagickGetNumberImages(wand.get()) == 0 || MagickGetImageWidth(wand.get()) == 0 ||
      MagickGetImageHeight(wand.get()) == 0)
    return std::unexpected(wand_error(wand.get(), "MagickReadImage"));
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
