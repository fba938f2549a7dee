// Animated WebP through libwebp's animation decoder, which draws each frame
// on the canvas by its offset, blending and disposal, as browsers show it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image_processing/wand.h"

namespace velto::image::foreign {

// True for a WebP file whose first chunk announces an animation.
bool is_animated_webp(std::string_view head);

// The frames as shown, with their times in milliseconds, the loop count and
// the file's ICC profile, EXIF block and XMP; each frame passes
// `options.frame_step` as it is made, or the first alone is read with
// `options.first_frame_only`. A frame that does not decode fails the read.
std::expected<Wand, std::string> read_webp_animation(const std::string& path,
                                                     const ReadOptions& options);

}  // namespace velto::image::foreign
