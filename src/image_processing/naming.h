// Output file names and formats: OUTPUT_FORMATS, QUALITY_FORMATS and the
// renaming pattern's tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image_processing/records.h"

namespace velto::image {

struct OutputFormat {
  std::string_view extension;
  std::string_view magick_name;
};

// `output_format` looked up after Unicode lower-casing; unknown names give JPEG.
OutputFormat output_format_for(std::string_view output_format);

// Formats whose compression quality the pipeline sets.
bool is_quality_format(std::string_view magick_name);

// The resolution written for `dpi`: 72 for a value that is not above 0, else
// `dpi` held at the largest the format can store, so that it never wraps.
double output_resolution(std::string_view magick_name, double dpi);

// The last component of a path, as the file system sees it (no "." or ".."),
// or none. Bytes are kept as they are.
std::optional<std::string> path_file_name(std::string_view path);
// The file name's stem and final extension ("a.tar.gz" gives "a.tar" and
// "gz"; ".bashrc" has no extension).
std::optional<std::string> path_stem(std::string_view path);
std::optional<std::string> path_extension(std::string_view path);

bool is_valid_utf8(std::string_view text);

// Full Unicode lower-casing (the Kelvin sign becomes "k", for one).
std::string unicode_lower(std::string_view text);

struct OutputName {
  std::string file_name;  // "{name}.{ext}"
  std::string_view magick_name;
};

// The renaming pattern applied to the input's name; `now` gives the date tokens.
OutputName output_name(std::string_view input_path, const ProcessingSettings& settings,
                       std::uint64_t index, std::chrono::system_clock::time_point now);

// The pattern's text after every token is replaced (renaming on, pattern set).
std::string apply_rename_pattern(std::string_view pattern, std::string_view stem,
                                 std::string_view extension, std::uint64_t index,
                                 std::chrono::system_clock::time_point now);

// The clock the pipeline reads for the date tokens; tests may fix it.
std::chrono::system_clock::time_point naming_now();
void set_naming_clock_for_tests(std::optional<std::chrono::system_clock::time_point> fixed);

}  // namespace velto::image
