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

// The TIFF structure of an EXIF block in whichever form a reader gives it:
// after a JPEG's "Exif\0\0" name, after HEIF's 4-byte offset header, or
// bare. Empty when it holds none.
std::string_view exif_tiff(std::string_view exif);

// Attaches to the wand what ImageMagick 6's readers leave in the file at
// `path`: a PNG's eXIf chunk as the "exif" profile and its iTXt XMP chunk as
// the "xmp" profile. A profile the reader gave stays.
void attach_file_metadata(MagickWand* wand, const std::string& path);

// `exif` (as a profile holds it, in any form exif_tiff takes) made to
// describe an image of `width` x `height` shown as stored: no thumbnail,
// those pixel dimensions where it gives any, orientation 1. The TIFF
// structure, without the name; empty for a block that cannot be parsed,
// which is left out rather than passed on unread.
std::string exif_describing(std::string_view exif, std::size_t width, std::size_t height);

// Deletes the properties ImageMagick's readers make of the EXIF block's tags
// ("exif:*"), which some encoders write as text.
void drop_exif_properties(MagickWand* wand);

// Makes the metadata of every frame describe that frame: the EXIF block as
// exif_describing gives it (in the named form ImageMagick's encoders write),
// the XMP packet's pixel size; an EXIF block, XMP packet or IPTC records
// that exiv2 cannot parse are dropped.
void describe_output(MagickWand* wand);

// How an animation plays: its loop count (0: for ever) and how long each
// frame shows, in milliseconds.
struct Timing {
  std::size_t loops = 0;
  std::vector<int> durations_ms;
};
Timing timing_of(MagickWand* wand);
// How long the wand's current frame shows, in milliseconds.
int frame_duration_ms(MagickWand* wand);

// The encoded bytes of `magick_name` with what its encoder left out or got
// wrong: the EXIF directory of a TIFF; the EXIF block and XMP of a PNG in
// their standard chunks; the EXIF block, XMP and ICC profile of a WebP.
// Other formats come back unchanged.
std::expected<std::string, std::string> with_metadata(std::string bytes,
                                                      std::string_view magick_name,
                                                      const KeptMetadata& kept);

}  // namespace velto::image
