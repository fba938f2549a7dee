#include "image_processing/wand.h"

#include <fcntl.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "image_processing/colour.h"
#include "image_processing/decoder_cause.h"
#include "image_processing/foreign/frames.h"
#include "image_processing/foreign/gif_reader.h"
#include "image_processing/foreign/webp_reader.h"
#include "image_processing/jpeg2000.h"
#include "image_processing/magick_env.h"
#include "image_processing/metadata.h"
#include "image_processing/raw.h"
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

bool turns_sideways(OrientationType orientation) {
  return orientation == LeftTopOrientation || orientation == RightTopOrientation ||
         orientation == RightBottomOrientation || orientation == LeftBottomOrientation;
}

std::string mib_text(double bytes) {
  return std::to_string(static_cast<std::uint64_t>(std::ceil(bytes / (1 << 20)))) + " MiB";
}

namespace {

std::string pixels_text(std::size_t width, std::size_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// What every frame of the file may hold in the pixel cache: ImageMagick puts
// a frame in memory, else in a mapped file, else on disk, and fails when none
// has room left.
MagickSizeType cache_capacity() {
  return GetMagickResourceLimit(MemoryResource) + GetMagickResourceLimit(MapResource) +
         GetMagickResourceLimit(DiskResource);
}

}  // namespace

namespace {

// Where ImageMagick's policy sets the resource `name` (as ImageMagick lists
// its policies: the file, then each of its entries), with the figure as the
// file writes it; the first entry is the one ImageMagick applied.
struct PolicyEntry {
  std::string file, value;
};
std::optional<PolicyEntry> policy_entry(std::string_view name) {
  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr) return std::nullopt;
  ExceptionInfo* exception = AcquireExceptionInfo();
  (void)ListPolicyInfo(out, exception);
  DestroyExceptionInfo(exception);
  std::fclose(out);
  const std::string listing(text, length);
  std::free(text);
  std::string file;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Path: ")) file = line.substr(6);
    if (line != "    name: " + std::string(name) || !std::getline(lines, line)) continue;
    if (!line.starts_with("    value: ")) return std::nullopt;
    return PolicyEntry{file, line.substr(11)};
  }
  return std::nullopt;
}

// ", as {file} sets {name} {value}" when the system's policy lowered the
// resource below the program's own figure `own`, ", as the environment sets
// {variable}={value}" when a variable did; else nothing.
std::string policy_part(ResourceType type, const char* name, std::uint64_t own) {
  const MagickSizeType limit = GetMagickResourceLimit(type);
  if (limit >= own) return {};
  const auto is_limit = [&](const std::string& value) {
    return InterpretSiPrefixValue(value.c_str(), nullptr) == static_cast<double>(limit);
  };
  if (const auto entry = policy_entry(name); entry && is_limit(entry->value))
    return ", as the system's ImageMagick policy " + entry->file + " sets " + name + " " +
           entry->value;
  const std::string variable = limit_variable(name);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && is_limit(value))
    return ", as the environment sets " + variable + "=" + value;
  return {};
}

}  // namespace

std::optional<std::string> size_limit_cause(std::size_t width, std::size_t height,
                                            const std::string& path) {
  const MagickSizeType side_width = GetMagickResourceLimit(WidthResource);
  const MagickSizeType side_height = GetMagickResourceLimit(HeightResource);
  if (width > side_width || height > side_height) {
    const std::string policy = width > side_width
                                   ? policy_part(WidthResource, "width", kImageSideLimit)
                                   : policy_part(HeightResource, "height", kImageSideLimit);
    return "width or height exceeds limit (" + pixels_text(width, height) + ", at most " +
           std::to_string(side_width) + " x " + std::to_string(side_height) + policy + ") `" +
           path + "'";
  }
  // ImageMagick's own area limit (its policy's, MAGICK_AREA_LIMIT) refuses
  // nothing: a larger image has its pixel cache on disk. The program's figure
  // is a bound of its own.
  if (static_cast<MagickSizeType>(width) * height > kImageAreaLimit)
    return "image area exceeds limit (" + pixels_text(width, height) + ", at most " +
           std::to_string(kImageAreaLimit) + " pixels) `" + path + "'";
  return std::nullopt;
}

std::optional<std::string> header_limit_cause(const PingInfo& header, const std::string& path) {
  if (header.frames > kFrameLimit)
    return "frame count exceeds limit (" + std::to_string(header.frames) + " frames, at most " +
           std::to_string(kFrameLimit) + ") `" + path + "'";
  if (auto cause = size_limit_cause(header.largest.width, header.largest.height, path)) {
    if (header.frames == 1) return cause;
    // The widest and the tallest frame may be two: one frame's area decides.
    if (header.largest.width > GetMagickResourceLimit(WidthResource) ||
        header.largest.height > GetMagickResourceLimit(HeightResource))
      return cause;
    if (header.largest_area > kImageAreaLimit)
      return "image area exceeds limit (a frame of " + std::to_string(header.largest_area) +
             " pixels, at most " + std::to_string(kImageAreaLimit) + " pixels) `" + path + "'";
  }
  const MagickSizeType bytes = header.pixels * magick::kCacheBytesPerPixel;
  if (bytes > cache_capacity())
    return "cache resources exhausted: " + std::to_string(header.frames) +
           (header.frames == 1 ? " frame" : " frames") + " of " + std::to_string(header.pixels) +
           " pixels in all need " + mib_text(bytes) +
           ", more than the pixel cache's memory, map and disk limits hold (" +
           mib_text(cache_capacity()) + ") `" + path + "'";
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

// The first bytes of a file, from which its format is told: enough for an
// SVG document after lines of blanks.
constexpr std::size_t kHeadBytes = 16 * 1024;

bool is_refusal(const std::string& e) { return e.find("security policy") != std::string::npos; }

constexpr std::string_view kDrawnFormat = "' is not an image file format: ";

// The causes of header_limit_cause and header_cause: the file is over a limit.
bool is_limit_cause(const std::string& e) {
  return e.starts_with("frame count exceeds limit (") ||
         e.starts_with("width or height exceeds limit (") ||
         e.starts_with("image area exceeds limit (") ||
         e.starts_with("cache resources exhausted: ");
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The format that the file's extension names, in ImageMagick's spelling.
std::string extension_format(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : upper(name.substr(dot + 1));
}

bool names_drawn_format(std::string_view format) {
  return std::ranges::any_of(kNameDrawnFormats, [&](const char* drawn) { return format == drawn; });
}

// ImageMagick takes its reader from the extension only for formats that name
// files: for a pseudo-format (GRADIENT, HISTOGRAM) it keeps no name and fails
// with "no decode delegate for this image format `'". The cause then names
// the format the extension gave, and says that a reader which draws from its
// name (CAPTION, LABEL, refused by the security policy) reads no file.
std::string named_format_cause(std::string e, const std::string& path) {
  static constexpr std::string_view kNoName = "no decode delegate for this image format `'";
  const std::string format = extension_format(path);
  const bool no_name = e.starts_with(kNoName);
  if (format.empty() || has_nul(format) || (!no_name && !is_refusal(e))) return e;
  if (names_drawn_format(format) && (no_name || e.find("policy `" + format + "'") != e.npos))
    return "`" + format + std::string(kDrawnFormat) +
           "ImageMagick draws it from the name it is given and reads nothing from the file `" +
           path + "'";
  if (!no_name) return e;
  ExceptionInfo* exception = AcquireExceptionInfo();
  const MagickInfo* info = GetMagickInfo(format.c_str(), exception);
  DestroyExceptionInfo(exception);
  if (info == nullptr || info->name == nullptr || format != info->name) return e;
  if (info->decoder != nullptr &&
      IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, format.c_str()) == MagickFalse)
    return "attempt to perform an operation not allowed by the security policy `" + format + "'";
  return "no decode delegate for this image format `" + format + "'";
}

// A ping holds no pixels: a resource it ran out of is the frame list or the
// room for a frame's size, which the header tells apart.
std::string ping_failure(MagickWand* wand, const std::string& path, std::string_view head) {
  ExceptionType severity = UndefinedException;
  char* text = MagickGetException(wand, &severity);
  if (text != nullptr) MagickRelinquishMemory(text);
  const std::string e = wand_error(wand, "MagickPingImage");
  if (severity == magick::kResourceLimitError || e.starts_with("unable to decode image file"))
    if (auto cause = header_cause(path, head)) return *cause;
  return named_format_cause(e, path);
}

// The header's own figures name the limit a silent or vague failure hit;
// else a decoder that ImageMagick does not hear out gives its cause.
std::string explained(std::string e, const std::optional<PingInfo>& header, const std::string& path,
                      std::string_view head) {
  const bool silent = e == silent_failure("MagickReadImage");
  if (e.starts_with("unable to decode image file"))
    if (auto cause = header_cause(path, head)) return *cause;
  if (!silent && !e.starts_with("cache resources exhausted") &&
      !e.starts_with("memory allocation failed"))
    return named_format_cause(e, path);
  if (header)
    if (auto cause = header_limit_cause(*header, path)) return *cause;
  if (auto cause = header_cause(path, head)) return *cause;
  if (silent)
    if (auto cause = decoder_cause(path, head)) return *cause;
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

bool is_damage(ExceptionType severity, const std::string& text) {
  return severity >= ErrorException ||
         (severity == CorruptImageWarning && !leaves_pixels_whole(text));
}

// Decoders report missing or corrupt pixel data as a warning and hand back
// an image filled out with grey: such a read is a failure. Other warnings
// (an unknown TIFF tag, say) leave the image as it is. A coder may report on
// each image or on the wand's own exception (libtiff's errors, such as a
// tiled file read as strips, which leaves the picture blank): both count.
std::optional<std::string> damage(MagickWand* wand) {
  for (const auto& report : magick::decoder_reports(wand))
    if (is_damage(report.severity, report.text)) return report.text;
  ExceptionType severity = UndefinedException;
  const std::string text = take_text(MagickGetException(wand, &severity));
  if (!text.empty() && is_damage(severity, text)) return text;
  return std::nullopt;
}

std::expected<PingInfo, std::string> ping_svg(const std::string& path) {
  auto size = svg_document_size(path);
  if (!size) return std::unexpected(size.error());
  const std::uint64_t area = static_cast<std::uint64_t>(size->width) * size->height;
  return PingInfo{size->width, size->height, "svg", UndefinedOrientation, 1, *size, area, area};
}

// ImageMagick 6 pings a WebP file by decoding all of it, which is what the
// ping is to bound: libwebp reads the size from the first chunk, and counts
// an animation's frames without decoding them.
std::optional<PingInfo> ping_webp(const std::string& path, std::string_view head) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), &features) !=
          VP8_STATUS_OK ||
      features.width <= 0 || features.height <= 0)
    return std::nullopt;
  const std::size_t w = static_cast<std::size_t>(features.width);
  const std::size_t h = static_cast<std::size_t>(features.height);
  std::size_t frames = 1;
  if (features.has_animation) {
    std::ifstream in(path, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    const WebPData bytes{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
    WebPDemuxer* demux = WebPDemux(&bytes);
    if (demux == nullptr) return std::nullopt;
    frames = std::max<std::size_t>(1, WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT));
    WebPDemuxDelete(demux);
  }
  const std::uint64_t area = std::uint64_t{w} * h;
  return PingInfo{w, h, "webp", UndefinedOrientation, frames, {w, h}, area, area * frames};
}

bool is_webp(std::string_view head) {
  return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
}

// A TIFF saved with its layers (Photoshop's) holds their composite as its
// image and the layers in a tag of their own, which ImageMagick would read as
// more images: the composite stands for the file, as a PSD's merged picture.
void read_composite_only(MagickWand* wand) { MagickSetOption(wand, "tiff:ignore-layers", "true"); }

// The header as the reduced read will decode it: one frame, of its size.
PingInfo as_decoded(PingInfo header, const ReadOptions& options) {
  const Extent decoded = decoded_extent(header, options);
  if (decoded == Extent{header.width, header.height}) return header;
  header.width = decoded.width;
  header.height = decoded.height;
  header.largest = decoded;
  header.largest_area = header.pixels = std::uint64_t{decoded.width} * decoded.height;
  return header;
}

std::size_t halved(std::size_t side, unsigned times) {
  return times >= 64 ? 1 : (side + (std::size_t{1} << times) - 1) >> times;
}

}  // namespace

bool is_jpeg2000(std::string_view format) {
  return format == "jp2" || format == "j2k" || format == "j2c" || format == "jpc" ||
         format == "jpt";
}

Extent decoded_extent(const PingInfo& header, const ReadOptions& options) {
  const Extent full{header.width, header.height};
  if (header.frames != 1 || header.width == 0 || header.height == 0) return full;
  if (options.jp2_reduce > 0 && is_jpeg2000(header.format))
    return {halved(full.width, options.jp2_reduce), halved(full.height, options.jp2_reduce)};
  std::size_t w = 0, h = 0;
  if (header.format != "jpeg" || std::sscanf(options.jpeg_size.c_str(), "%zux%zu", &w, &h) != 2 ||
      w == 0 || h == 0)
    return full;
  // ImageMagick asks libjpeg for 1/d, d the whole part of the smaller ratio;
  // libjpeg decodes at the smallest m/8 that is not below it.
  const auto d = static_cast<std::size_t>(
      std::min(static_cast<double>(full.width) / w, static_cast<double>(full.height) / h));
  if (d < 2) return full;
  const std::size_t eighths = (8 + d - 1) / d;
  return {(full.width * eighths + 7) / 8, (full.height * eighths + 7) / 8};
}

unsigned jp2_reduction(const std::string& path, Extent full, Extent need) {
  if (need.width == 0 || need.height == 0) return 0;
  const auto header = jpeg2000_header(path, file_head(path, 12));
  if (!header) return 0;
  unsigned factor = 0;
  while (factor < header->levels && halved(full.width, factor + 1) >= need.width &&
         halved(full.height, factor + 1) >= need.height)
    ++factor;
  return factor;
}

// The frames of a GIF or an animated WebP, made by the format's own library,
// after the header passed the limits for what the read will hold (the WebP
// reader checks its own, which its decoder reads).
std::expected<Wand, std::string> read_frames(const std::string& path, std::string_view head,
                                             const ReadOptions& options) {
  if (!foreign::is_gif(head)) return foreign::read_webp_animation(path, options);
  std::optional<PingInfo> header = options.header;
  if (!header) {
    auto pinged = foreign::ping_gif(path);
    if (!pinged) return std::unexpected(pinged.error());
    header = *pinged;
  }
  if (auto cause = foreign::frames_limit_cause(*header, options, path))
    return std::unexpected(*cause);
  ReadOptions with_header = options;
  with_header.header = header;
  return foreign::read_gif(path, with_header);
}

std::expected<Wand, std::string> read_image(const std::string& path, const ReadOptions& options) {
  if (auto cause = unreadable_cause(path)) return std::unexpected(*cause);
  if (is_camera_raw(path)) return read_raw(path, options);
  const std::string head = file_head(path, kHeadBytes);
  if (looks_like_svg(head)) return read_svg(path, options.draw_size);
  if (foreign::is_gif(head) || foreign::is_animated_webp(head))
    return read_frames(path, head, options);
  std::optional<PingInfo> header = options.header;
  if (!header) {
    auto pinged = ping_image(path);
    if (pinged) header = *pinged;
    // A refusal or an exhausted limit stands; other failures are the read's
    // to explain, with the decoder's own words.
    else if (is_refusal(pinged.error()) || is_limit_cause(pinged.error()) ||
             pinged.error().find(kDrawnFormat) != std::string::npos)
      return std::unexpected(pinged.error());
  }
  std::optional<PingInfo> decoded;
  if (header) decoded = as_decoded(*header, options);
  if (decoded)
    if (auto cause = header_limit_cause(*decoded, path)) return std::unexpected(*cause);
  Wand wand = new_wand();
  if (!options.jpeg_size.empty())
    MagickSetOption(wand.get(), "jpeg:size", options.jpeg_size.c_str());
  if (options.jp2_reduce > 0 && header && is_jpeg2000(header->format)) {
    MagickSetOption(wand.get(), "jp2:reduce-factor", std::to_string(options.jp2_reduce).c_str());
    // ImageMagick 6 hands OpenJPEG the reduced size as the area to decode,
    // which OpenJPEG takes in full-size coordinates: the level would show the
    // top-left part only. An extract of the full size asks for all of it.
    const std::string whole =
        std::to_string(header->width) + "x" + std::to_string(header->height) + "+0+0";
    MagickSetExtract(wand.get(), whole.c_str());
  }
  if (options.progress != nullptr)
    MagickSetProgressMonitor(wand.get(), options.progress, options.progress_data);
  read_composite_only(wand.get());
  const bool read = MagickReadImage(wand.get(), path.c_str()) != MagickFalse;
  // ImageMagick 6 answers some undecodable files (random bytes named .jpg)
  // with success and an empty image; its exception then says why.
  if (!read || MagickGetNumberImages(wand.get()) == 0 || MagickGetImageWidth(wand.get()) == 0 ||
      MagickGetImageHeight(wand.get()) == 0) {
    return std::unexpected(
        explained(wand_error(wand.get(), "MagickReadImage"), decoded, path, head));
  }
  if (auto cause = damage(wand.get())) return std::unexpected(*cause);
  attach_heif_colour(wand.get(), path);
  attach_file_metadata(wand.get(), path);
  return wand;
}

std::expected<PingInfo, std::string> ping_image(const std::string& path) {
  if (auto cause = unreadable_cause(path)) return std::unexpected(*cause);
  if (is_camera_raw(path)) return ping_raw(path);
  const std::string head = file_head(path, kHeadBytes);
  if (looks_like_svg(head)) return ping_svg(path);
  if (foreign::is_gif(head)) return foreign::ping_gif(path);
  if (is_webp(head))
    if (auto info = ping_webp(path, head)) return *info;
  if (auto jp2 = jpeg2000_header(path, head)) {
    const std::uint64_t area = std::uint64_t{jp2->width} * jp2->height;
    return PingInfo{
        jp2->width, jp2->height, jp2->format, UndefinedOrientation, 1, {jp2->width, jp2->height},
        area,       area};
  }
  Wand wand = new_wand();
  read_composite_only(wand.get());
  if (MagickPingImage(wand.get(), path.c_str()) == MagickFalse)
    return std::unexpected(ping_failure(wand.get(), path, head));
  PingInfo info;
  info.frames = MagickGetNumberImages(wand.get());
  MagickResetIterator(wand.get());
  while (MagickNextImage(wand.get()) != MagickFalse) {
    const std::size_t w = MagickGetImageWidth(wand.get()), h = MagickGetImageHeight(wand.get());
    info.largest = {std::max(info.largest.width, w), std::max(info.largest.height, h)};
    info.largest_area = std::max<std::uint64_t>(info.largest_area, std::uint64_t{w} * h);
    info.pixels += std::uint64_t{w} * h;
  }
  // A layered file leaves the wand on its last frame; its size is the first's.
  MagickSetIteratorIndex(wand.get(), 0);
  info.width = MagickGetImageWidth(wand.get());
  info.height = MagickGetImageHeight(wand.get());
  info.format = image_format_lower(wand.get());
  info.orientation = MagickGetImageOrientation(wand.get());
  return info;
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
