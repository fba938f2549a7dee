// Image processing: the commands the page calls for pixels, and what other
// parts of the program use of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "image_processing/magick_env.h"
#include "image_processing/records.h"
#include "lib/dispatcher.h"

namespace velto::image {

// One image through the pipeline; answers a ProcessingResult.
Outcome process_image(CommandContext& context, std::string input_path, ProcessingSettings settings,
                      std::optional<std::uint64_t> batch_index);

// Each path in turn, with a "batch-progress" event before each.
Outcome process_images_batch(CommandContext& context, std::vector<std::string> input_paths,
                             ProcessingSettings settings);

Outcome get_image_files_in_folder(CommandContext& context, std::string folder_path);
Outcome scan_folder_fast(CommandContext& context, std::string folder_path);
Outcome get_image_file_info(CommandContext& context, std::string file_path);
Outcome get_file_metadata(CommandContext& context, std::string file_path);
Outcome read_file_as_base64(CommandContext& context, std::string file_path);
Outcome generate_thumbnail_base64(CommandContext& context, std::string file_path,
                                  std::uint64_t max_size);
Outcome generate_thumbnail_file(CommandContext& context, std::string file_path, std::uint64_t size);
Outcome generate_preview_image(CommandContext& context, std::string file_path,
                               ProcessingSettings settings);

// Base64 in the standard alphabet with padding, no line breaks.
std::string base64(std::string_view bytes);
// The file's bytes, or the system's text with its code.
std::expected<std::string, std::string> read_whole_file(const std::string& path);
// "{description} (os error {code})"
std::string os_error_text(const std::error_code& ec);

// The output path of the written file, or the failure text.
std::expected<std::string, std::string> process_single_image(const std::string& input_path,
                                                             const ProcessingSettings& settings,
                                                             std::uint64_t index);

}  // namespace velto::image
