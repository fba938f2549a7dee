// HEIC and AVIF read through libheif: the primary image the file names, upright
// and cropped as libheif shows it, with its alpha plane, its colour (as ICC)
// and its EXIF and XMP blocks. ImageMagick 6's own HEIC reader drops the
// alpha plane, may take a thumbnail item for the picture and hands back grey
// for a picture it cannot decode; the program's policy refuses it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image_processing/wand.h"

namespace velto::image {

// True when `head`, a file's first bytes, opens a HEIF container (HEIC,
// AVIF and their kin), whatever the file's name says.
bool is_heif_file(std::string_view head);

// The primary image's upright size and format ("heic" or "avif"), read from
// the container without decoding anything. `head` is the file's first bytes.
std::expected<PingInfo, std::string> ping_heif(const std::string& path, std::string_view head);

// The primary image (or, with `options.heif_thumb_side`, a thumbnail item
// that large) decoded into a new wand: 8-bit RGB(A) from an 8-bit file,
// 16-bit from a deeper one. The decode is checked against the image limits
// first; a file libheif cannot decode fails with libheif's words ("HEIF: ").
std::expected<Wand, std::string> read_heif(const std::string& path, std::string_view head,
                                           const ReadOptions& options);

}  // namespace velto::image
