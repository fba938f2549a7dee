// HEIC and AVIF written through libheif: ImageMagick 6's encoder for them
// leaves out the colour profile and all metadata.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "image_processing/metadata.h"
#include "image_processing/wand.h"

namespace velto::image {

// The first frame of `wand` as HEIC (HEVC) or AVIF (AV1) at `quality`
// (1-100), with the ICC profile as its colour profile and the EXIF block and
// XMP packet of `kept`. HEIF has no place for IPTC records.
std::expected<std::string, std::string> encode_heif(MagickWand* wand, bool avif,
                                                    std::size_t quality, const KeptMetadata& kept);

}  // namespace velto::image
