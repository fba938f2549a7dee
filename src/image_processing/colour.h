// What the pixels' numbers mean: the ICC profile an image carries, and the
// conversions that keep its colours when a format or a viewer cannot show
// them through that profile. An image without a profile is taken as sRGB (or
// for CMYK, ImageMagick's own formula), as viewers take it.
#pragma once

#include <string>
#include <string_view>

#include "image_processing/wand.h"

struct heif_image_handle;

namespace velto::image {

// The colour space an ICC profile describes.
enum class ProfileSpace { rgb, grey, cmyk, other };

// The space of a profile that lcms opens and can convert from into sRGB, as
// its header names it; `other` for one it cannot use (random bytes, tags out
// of range) or of another kind (Lab, a device link).
ProfileSpace space_of(std::string_view icc);

// True when lcms can use `icc` and it describes the colour space of the
// current frame's pixels as decoded (RGB, grey or CMYK).
bool profile_fits(MagickWand* wand, std::string_view icc);

// Drops, from every frame, a profile that does not fit its pixels: the
// frame is then taken as a viewer takes a file without one (sRGB, or for
// CMYK ImageMagick's formula).
void drop_unfit_profiles(MagickWand* wand);

// An sRGB profile (IEC 61966-2.1), made by lcms2 once.
const std::string& srgb_profile();

// HEIC and AVIF keep their colour in the container: an ICC profile (`prof`
// or `rICC`), given as it stands, or an nclx description, made into ICC.
// "" where the colour is plain sRGB or the file says nothing.
std::string heif_colour_icc(const heif_image_handle* handle);

// True when `magick_name`'s files carry an ICC profile that viewers apply.
bool carries_icc(std::string_view magick_name);

// Converts the current frame to sRGB through its ICC profile, which becomes
// the sRGB one; a frame without a profile is left as it is.
Step profile_to_srgb(MagickWand* wand);

// The current frame's pixels as an encoder that takes RGB or grey samples
// needs them: pixels in another colour space (CMYK, Lab) are made sRGB.
Step rgb_pixels(MagickWand* wand);

// Every frame in sRGB, for an output whose viewer applies no profile (the
// page's thumbnails and previews); the profile is converted away, not kept.
Step shown_as_srgb(MagickWand* wand);

// Every frame in a form `magick_name` holds with its colours: kept with its
// profile where the format carries one for the frame's colour space, else
// converted to sRGB (the profile dropped where the format carries none).
Step colour_for_format(MagickWand* wand, std::string_view magick_name);

// Brings a watermark made in sRGB into the colours of the image it is drawn
// on: converted through the image's profile, or into its colour space when
// it has none. A grey image is given colour first, through its profile when
// it has one, so that a coloured mark keeps its colour.
Step match_mark_colours(MagickWand* image, MagickWand* mark);

}  // namespace velto::image
