// The few MagickWand calls whose form differs between ImageMagick 6 (Debian
// 12) and ImageMagick 7. Image code calls these instead of the library.
#pragma once

#include <wand/MagickWand.h>

namespace velto::magick {

// ImageMagick 6 takes a blur factor; 1.0 means none, as in 7.
inline MagickBooleanType resize_image(MagickWand* wand, size_t columns, size_t rows,
                                      FilterTypes filter) {
  return MagickResizeImage(wand, columns, rows, filter, 1.0);
}

// ImageMagick 7 adds a clip-to-self flag; 6 always clips to the source.
inline MagickBooleanType composite_image(MagickWand* wand, const MagickWand* source,
                                         CompositeOperator op, ssize_t x, ssize_t y) {
  return MagickCompositeImage(wand, source, op, x, y);
}

// Filter names that ImageMagick 6 spells differently or lacks.
inline constexpr FilterTypes kHannFilter = HanningFilter;
inline constexpr FilterTypes kWelchFilter = WelshFilter;
inline constexpr bool kHasCubicSplineFilter = false;

}  // namespace velto::magick
