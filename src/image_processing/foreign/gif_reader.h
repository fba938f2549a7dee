// GIF through giflib: the screen is the picture, and each frame is drawn on
// it as a browser shows it (its offset, transparency and disposal), one
// frame's data held at a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image_processing/wand.h"

namespace velto::image::foreign {

bool is_gif(std::string_view head);

// The screen's size (grown to the first frame where that overruns it) and
// the frame count, from the descriptors alone: no frame is decoded. Counting
// stops one frame past the frame limit.
std::expected<PingInfo, std::string> ping_gif(const std::string& path);

// The frames as shown, each through `options.frame_step` as it is made, or
// the first alone with `options.first_frame_only`. A frame whose data is cut
// or corrupt fails the read.
std::expected<Wand, std::string> read_gif(const std::string& path, const ReadOptions& options);

}  // namespace velto::image::foreign
