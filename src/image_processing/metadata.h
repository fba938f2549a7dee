// The metadata an output keeps: taken from the wand right before the
// encode, made to describe the output, and written where ImageMagick 6's
// encoders leave it out.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "image_processing/wand.h"

namespace velto::image {

// What the first frame still holds: the ICC profile, the EXIF block (the TIFF
// structure, without the "Exif\0\0" name a JPEG puts before it), the XMP
// packet and the IPTC records. Each is empty when the image has none.
struct KeptMetadata {
  std::string icc;
  std::string exif;
  std::string xmp;
  std::string iptc;
};
KeptMetadata kept_metadata(MagickWand* wand);

// `exif` (as a profile holds it, with or without the "Exif\0\0" name) made
// to describe an image of `width` x `height` shown as stored: no thumbnail,
// those pixel dimensions where it gives any, orientation 1. A block that
// cannot be parsed is given back as it is.
std::string exif_describing(std::string_view exif, std::size_t width, std::size_t height);

// Makes the EXIF block of every frame describe that frame.
void describe_output(MagickWand* wand);

// How an animation plays: its loop count (0: for ever) and how long each
// frame shows, in milliseconds.
struct Timing {
  std::size_t loops = 0;
  std::vector<int> durations_ms;
};
Timing timing_of(MagickWand* wand);

// The encoded bytes of `magick_name` with what its encoder left out or got
// wrong: the EXIF directory of a TIFF; the EXIF block, XMP and ICC profile
// of a WebP. Other formats come back unchanged.
std::expected<std::string, std::string> with_metadata(std::string bytes,
                                                      std::string_view magick_name,
                                                      const KeptMetadata& kept);

}  // namespace velto::image
