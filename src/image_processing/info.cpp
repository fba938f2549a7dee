// Image information, the two folder scans and raw file reading.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "image_processing/image_processing.h"
#include "image_processing/naming.h"
#include "image_processing/wand.h"
#include "image_processing/workers/in_process.h"
#include "image_processing/workers/worker_requests.h"

namespace velto::image {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 67> kSupportedExtensions = {
    "aai",       "art",     "ashlar", "avif",     "avs",       "bayer", "bmp",  "bgr",  "braille",
    "cals",      "caption", "cin",    "cip",      "clipboard", "clip",  "cmyk", "cube", "cut",
    "dcm",       "dds",     "debug",  "dib",      "djvu",      "dmr",   "dot",  "dps",  "dpx",
    "dng",       "emf",     "ept",    "exr",      "farbfeld",  "fax",   "fits", "fl32", "flif",
    "fpx",       "ftxt",    "gif",    "gradient", "gray",      "hald",  "hdr",  "heic", "heif",
    "histogram", "hrz",     "html",   "ico",      "jpg",       "jpeg",  "jp2",  "j2k",  "msl",
    "pcx",       "pbm",     "pgm",    "pnm",      "ppm",       "png",   "psd",  "svg",  "tga",
    "tiff",      "tif",     "webp",   "xcf"};

bool is_supported(std::string_view extension) {
  return std::ranges::find(kSupportedExtensions, extension) != kSupportedExtensions.end();
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A JPEG is decoded at 1/8 scale, and an SVG document drawn at it: the
// decoder still reads every byte of the data, so a broken file fails as in a
// full decode, in an eighth of the time and memory. A DNG file's raw data is
// developed at half size (its preview would not show broken raw data). A
// JPEG 2000 is decoded at its resolution level of 1/8, or the smallest it has
// above that.
ReadOptions reduced_read(const std::string& path, std::optional<PingInfo> header) {
  ReadOptions options;
  options.raw_side = 1;
  options.first_frame_only = true;
  const auto eighth = [](Extent size) {
    return Extent{(size.width + 7) / 8, (size.height + 7) / 8};
  };
  options.draw_size = eighth;
  if (header && header->format == "jpeg" && header->width != 0 && header->height != 0)
    options.jpeg_size =
        std::to_string((header->width + 7) / 8) + "x" + std::to_string((header->height + 7) / 8);
  if (header && is_jpeg2000(header->format)) {
    const Extent full{header->width, header->height};
    options.jp2_reduce = jp2_reduction(path, full, eighth(full));
  }
  options.header = std::move(header);
  return options;
}

}  // namespace

std::string display_name(const std::string& path) {
  auto name = path_file_name(path);
  return name && is_valid_utf8(*name) ? *name : "unknown";
}

std::optional<std::string> file_problem(const std::string& path) {
  std::error_code ec;
  if (has_nul(path) || !fs::exists(path, ec)) return "File does not exist";
  if (fs::is_directory(path, ec)) return "Path is a directory, not a file";
  return std::nullopt;
}

// The sizes and format come from the header; the image is decoded as well,
// so that a file whose pixels do not decode is not taken for an image. The
// sizes are those of the upright picture, its orientation applied.
std::expected<ImageInfo, std::string> here::load_image_info(const std::string& path) {
  ensure_magick();
  if (IMAGEMAGICK_MISSING.load()) return std::unexpected(kMagickMissingText);
  ImageInfo info{display_name(path), path, 0, 0, 0, ""};
  const auto failed = [&](const std::string& e) {
    return std::unexpected("Failed to read image '" + info.filename + "': " + e +
                           ". This may indicate ImageMagick is not properly configured or the "
                           "image format is not supported.");
  };
  if (has_nul(path))
    return std::unexpected(os_error_text(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  if (const auto status = fs::status(path, ec); !ec && !fs::is_regular_file(status))
    if (auto cause = unreadable_cause(path)) return failed(*cause);
  info.size = fs::file_size(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  const auto header = ping_image(path);
  auto wand = read_image(path, reduced_read(path, header ? std::optional(*header) : std::nullopt));
  if (!wand) return failed(wand.error());
  Extent stored;
  OrientationType orientation = UndefinedOrientation;
  if (header && header->width != 0 && header->height != 0) {
    stored = {header->width, header->height};
    orientation = header->orientation;
    info.format = header->format;
  } else {
    // A layered file leaves the wand on its last frame; report the first.
    MagickSetIteratorIndex(wand->get(), 0);
    stored = {MagickGetImageWidth(wand->get()), MagickGetImageHeight(wand->get())};
    orientation = MagickGetImageOrientation(wand->get());
    info.format = image_format_lower(wand->get());
  }
  // The size as every viewer, the thumbnail and the output show the picture.
  if (turns_sideways(orientation)) std::swap(stored.width, stored.height);
  info.width = static_cast<std::uint32_t>(stored.width);
  info.height = static_cast<std::uint32_t>(stored.height);
  if (info.format.empty()) info.format = "unknown";
  return info;
}

namespace {

struct Entry {
  std::string name, path, extension;
};

std::expected<std::vector<Entry>, std::string> image_entries(const std::string& folder) {
  std::error_code ec;
  if (has_nul(folder) || !fs::is_directory(folder, ec))
    return std::unexpected("Folder does not exist or is not a directory");
  std::vector<Entry> entries;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = join(folder, name);
    std::error_code file_ec;
    if (!fs::is_regular_file(path, file_ec)) continue;  // follows links
    auto extension = path_extension(name);
    if (!extension || !is_valid_utf8(*extension)) continue;
    std::string lower = unicode_lower(*extension);
    if (is_supported(lower)) entries.push_back({name, path, lower});
  }
  if (ec) return std::unexpected(os_error_text(ec));
  return entries;
}

OJson sorted_records(std::vector<ImageInfo> infos) {
  std::ranges::stable_sort(infos, {}, &ImageInfo::filename);  // byte order
  OJson out = OJson::array();
  for (const auto& info : infos) out.push_back(write_record(info));
  return out;
}

}  // namespace

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string base64(std::string_view bytes) {
  std::string out;
  constexpr std::size_t kChunk = 3 * 1024 * 1024;  // a multiple of 3: no padding inside
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                        static_cast<int>(n));
    out.append(encoded.data(), static_cast<std::size_t>(written));
  }
  return out;
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const auto failure = [](int error) {
    return std::unexpected(os_error_text(std::error_code(error, std::generic_category())));
  };
  // Only a regular file has an end: a FIFO would block the open, a device
  // such as /dev/zero would be read for ever.
  const auto check = [&](const struct stat& st) -> std::optional<std::string> {
    if (S_ISDIR(st.st_mode)) return failure(EISDIR).error();
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return std::nullopt;
  };
  if (has_nul(path)) return failure(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure(errno);
  if (auto problem = check(st)) return std::unexpected(*problem);
  // Non-blocking, should the name have become a FIFO since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failure(errno);
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (auto problem = check(st)) return std::unexpected(*problem);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<ImageInfo, std::string> here::file_info(const std::string& file_path) {
  if (auto problem = file_problem(file_path)) return std::unexpected(*problem);
  return load_image_info(file_path);
}

std::expected<ImageInfo, std::string> here::file_metadata(const std::string& file_path) {
  if (auto problem = file_problem(file_path)) return std::unexpected(*problem);
  std::error_code ec;
  (void)fs::status(file_path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return load_image_info(file_path);
}

Outcome scan_folder_fast(CommandContext&, std::string folder_path) {
  auto entries = image_entries(folder_path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<ImageInfo> infos;
  for (const auto& e : *entries)
    infos.push_back({is_valid_utf8(e.name) ? e.name : "unknown", e.path, 0, 0, 0, e.extension});
  return sorted_records(std::move(infos));
}

Outcome get_image_files_in_folder(CommandContext&, std::string folder_path) {
  if (magick_environment_missing()) return std::unexpected(kMagickMissingText);
  auto entries = image_entries(folder_path);
  if (!entries) return std::unexpected(entries.error());
  // Every image is decoded, each in a worker of its own, four at a time (a
  // full decode of a camera photo holds a few hundred MB); a file that fails
  // is left out, and the answer keeps the order.
  std::vector<std::optional<ImageInfo>> found(entries->size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < entries->size();) {
      auto info = image_info_in_worker((*entries)[i].path);
      if (info) found[i] = std::move(*info);
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < workers && i < entries->size(); ++i) threads.emplace_back(work);
  work();
  threads.clear();
  std::vector<ImageInfo> infos;
  for (auto& info : found)
    if (info) infos.push_back(std::move(*info));
  return sorted_records(std::move(infos));
}

Outcome read_file_as_base64(CommandContext&, std::string file_path) {
  auto bytes = read_whole_file(file_path);
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error());
  return OJson(base64(*bytes));
}

}  // namespace velto::image
