// The records that cross between the page and the image commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/record.h"

namespace velto::image {

// What the page sends for a batch run: the resize, watermark, output and rename choices. The
// resize step reads only the resize fields shown here.
struct ProcessingSettings {
  // Even when true, no reduced read is planned unless both resize_width and resize_height are
  // nonzero.
  bool resize_enabled = false;
  std::string resize_preset;
  std::uint32_t resize_width = 0;
  std::uint32_t resize_height = 0;
  // "fill" crops the middle to the box's shape and then scales it to the box. "stretch" scales to
  // the box. Any other value, the empty string included, fits the image inside the box and keeps
  // its shape.
  std::string resize_mode;
  // Matched exactly and case-sensitively against the filter table, and an unknown name gives
  // Lanczos. "fit" always uses Lanczos and ignores this field. "stretch" decodes reduced JPEGs
  // only when this resolves to Lanczos.
  std::string resize_filter;
  double dpi = 0;
  bool watermark_enabled = false;
  std::string watermark_type;
  std::string watermark_text;
  std::string watermark_font_family;
  float watermark_font_size = 0;
  std::string watermark_color;
  std::string watermark_position;
  float watermark_opacity = 0;
  float watermark_rotation = 0;
  std::string watermark_image_path;
  std::string output_format;
  std::uint8_t output_quality = 0;
  std::string output_folder;
  bool remove_exif = false;
  bool rename_enabled = false;
  std::string rename_pattern;
  bool overwrite_existing = false;
  bool open_output_folder_after_process = false;
  bool clear_list_after_process = false;
};

// One per file processed. Its members use camelCase, unlike the other records, and the spec below
// keeps those names.
struct ProcessingResult {
  bool success = false;
  std::string originalPath;
  std::string outputPath;
  // Empty when the file needs no message.
  std::optional<std::string> errorMessage;
};

struct ImageInfo {
  std::string filename;
  std::string filepath;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  std::string format;
};

// current counts files against total as the batch goes on.
struct BatchProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string current_file;
};

}  // namespace velto::image

namespace velto {

// Pairs each settings member with a name string that spells the member. A member added to the
// struct but left out of this tuple is not part of the spec.
template <>
struct RecordSpec<image::ProcessingSettings> {
  using S = image::ProcessingSettings;
  static constexpr std::string_view name = "ProcessingSettings";
  static constexpr auto fields = std::tuple{
      field("resize_enabled", &S::resize_enabled),
      field("resize_preset", &S::resize_preset),
      field("resize_width", &S::resize_width),
      field("resize_height", &S::resize_height),
      field("resize_mode", &S::resize_mode),
      field("resize_filter", &S::resize_filter),
      field("dpi", &S::dpi),
      field("watermark_enabled", &S::watermark_enabled),
      field("watermark_type", &S::watermark_type),
      field("watermark_text", &S::watermark_text),
      field("watermark_font_family", &S::watermark_font_family),
      field("watermark_font_size", &S::watermark_font_size),
      field("watermark_color", &S::watermark_color),
      field("watermark_position", &S::watermark_position),
      field("watermark_opacity", &S::watermark_opacity),
      field("watermark_rotation", &S::watermark_rotation),
      field("watermark_image_path", &S::watermark_image_path),
      field("output_format", &S::output_format),
      field("output_quality", &S::output_quality),
      field("output_folder", &S::output_folder),
      field("remove_exif", &S::remove_exif),
      field("rename_enabled", &S::rename_enabled),
      field("rename_pattern", &S::rename_pattern),
      field("overwrite_existing", &S::overwrite_existing),
      field("open_output_folder_after_process", &S::open_output_folder_after_process),
      field("clear_list_after_process", &S::clear_list_after_process),
  };
};

template <>
struct RecordSpec<image::ProcessingResult> {
  using S = image::ProcessingResult;
  static constexpr std::string_view name = "ProcessingResult";
  // The order of the entries here follows the struct's declaration order.
  static constexpr auto fields =
      std::tuple{field("success", &S::success), field("originalPath", &S::originalPath),
                 field("outputPath", &S::outputPath), field("errorMessage", &S::errorMessage)};
};

template <>
struct RecordSpec<image::ImageInfo> {
  using S = image::ImageInfo;
  static constexpr std::string_view name = "ImageInfo";
  static constexpr auto fields =
      std::tuple{field("filename", &S::filename), field("filepath", &S::filepath),
                 field("width", &S::width),       field("height", &S::height),
                 field("size", &S::size),         field("format", &S::format)};
};

template <>
struct RecordSpec<image::BatchProgress> {
  using S = image::BatchProgress;
  static constexpr std::string_view name = "BatchProgress";
  static constexpr auto fields = std::tuple{field("current", &S::current),
                                            field("total", &S::total),
                                            field("current_file", &S::current_file)};
};

}  // namespace velto
