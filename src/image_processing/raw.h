// Camera raw (DNG) files, read by LibRaw: ImageMagick 6 reads them only
// through an outside program, which its security policy refuses here.
#pragma once

#include <expected>
#include <string>

#include "image_processing/wand.h"

namespace velto::image {

// True for the files whose extension is "dng" in any case, as the folder
// scans list them.
bool is_camera_raw(const std::string& path);

// The header as LibRaw reads it, nothing decoded: the size of the developed
// image, upright, and the format "dng".
std::expected<PingInfo, std::string> ping_raw(const std::string& path);

// The raw data developed with the camera's white balance into 16-bit sRGB,
// turned upright, in a new wand; the embedded preview or a half-size
// development instead where `options` allows them. The header is held
// against the limits before anything is decoded. A file LibRaw cannot read
// fails with LibRaw's own words and the path.
std::expected<Wand, std::string> read_raw(const std::string& path, const ReadOptions& options);

}  // namespace velto::image
