// Image processing: the commands the page calls for pixels, and what other
// parts of the program use of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_processing/magick_env.h"
#include "image_processing/records.h"
#include "lib/dispatcher.h"

namespace velto::image {

// One image through the pipeline; answers a ProcessingResult.
Outcome process_image(CommandContext& context, std::string input_path,
                      ProcessingSettings settings, std::optional<std::uint64_t> batch_index);

// Each path in turn, with a "batch-progress" event before each.
Outcome process_images_batch(CommandContext& context, std::vector<std::string> input_paths,
                             ProcessingSettings settings);

// The output path of the written file, or the failure text.
std::expected<std::string, std::string> process_single_image(const std::string& input_path,
                                                             const ProcessingSettings& settings,
                                                             std::uint64_t index);

}  // namespace velto::image
