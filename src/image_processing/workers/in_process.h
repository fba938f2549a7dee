// The image work itself, done in the process that calls it. An image worker
// runs these; the commands hand them to workers (worker_requests.h) and
// tests and benchmarks may call them directly.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "image_processing/records.h"
#include "lib/json.h"

namespace velto::image {

// A cancelled image's answer, wherever the cancel met it.
inline constexpr const char* kCancelled = "Processing cancelled";

// Hears the name of a temporary file before it is created.
using TempAnnouncer = std::function<void(const std::string&)>;

struct Destination {
  std::string base;  // the output path before any "_{n}"
  std::string path;
  std::uint64_t next_n = 1;  // the next collision number, should a race take this one
};

// An encoded image in a temporary file beside where it goes.
struct RenderedImage {
  std::string temp;
  Destination to;
  bool overwrite = false;
};

// Why `path` names no file to read ("File does not exist", "Path is a
// directory, not a file"), or none.
std::optional<std::string> file_problem(const std::string& path);

// The file name of `path` for a message, or "unknown" when it is not UTF-8.
std::string display_name(const std::string& path);

namespace here {

// What get_image_file_info and get_file_metadata answer.
std::expected<ImageInfo, std::string> file_info(const std::string& path);
std::expected<ImageInfo, std::string> file_metadata(const std::string& path);
std::expected<ImageInfo, std::string> load_image_info(const std::string& path);

// A square JPEG thumbnail whose longer side is `max`, and the preview of the
// settings, as JPEG bytes.
std::expected<std::string, std::string> thumbnail_jpeg(const std::string& path, std::uint64_t max);
std::expected<std::string, std::string> preview_jpeg(const std::string& path,
                                                     const ProcessingSettings& settings);

// The pipeline up to the encoded file: every step but moving it into place.
std::expected<RenderedImage, std::string> render_image(const std::string& input_path,
                                                       const ProcessingSettings& settings,
                                                       std::uint64_t index,
                                                       const TempAnnouncer& announce);
// The last step: the file moved to its destination (or the next free name),
// or removed when that fails or a cancel came first.
std::expected<std::string, std::string> place_image(const RenderedImage& image);

}  // namespace here
}  // namespace velto::image
