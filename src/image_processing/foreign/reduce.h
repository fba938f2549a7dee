// A decoded picture made smaller before ImageMagick holds it: the readers
// that decode into buffers of their own (HEIC and AVIF, GIF and animated
// WebP frames) give ImageMagick the reduced picture rather than the full one,
// which its pixel cache would hold at 8 bytes a pixel, and which its Lanczos
// would then read on one thread.
//
// Hand-written: ImageMagick resizes only images in its cache, and the
// results must match what its own resize gives from the full picture. The
// weights are ImageMagick's (a Lanczos of three lobes, each output pixel's
// taps normalised, the picture's edge cut rather than mirrored, colour
// weighted by alpha), computed once per side; the rows stream through, so
// the reduction holds the taps' worth of rows, never a second full picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "image_processing/wand.h"

namespace velto::image::foreign {

// True when a picture of `from` resized to `target` is made smaller.
bool reduces(Extent from, Extent target);

// Interleaved samples, 8 or 16 bits each, `channels` of them a pixel (3 or
// 4); with `alpha` the last is opacity, by which the others are weighted.
struct Layout {
  std::size_t channels = 4;
  bool alpha = true;
  bool deep = false;
  std::size_t pixel_bytes() const { return channels * (deep ? 2 : 1); }
};

// Row `y` of the source, asked for from the top down, each once.
using RowSource = std::function<const void*(std::size_t y)>;

// Pictures of `from` made `target` (which reduces them), in the layout
// each comes in, rows back to back: what the command's Lanczos makes of
// each. A side reduced at least 6 times is first averaged to 3 times the
// target's side, as shrink_for_resize does it, and the Lanczos goes on from
// there. The weights are worked out once, for every picture of a sequence.
class Reducer {
 public:
  Reducer(Extent from, Extent target);
  ~Reducer();
  Reducer(Reducer&&) noexcept;
  Reducer& operator=(Reducer&&) noexcept;

  std::vector<std::uint8_t> run(Layout layout, const RowSource& row);

 private:
  struct Pass;
  std::unique_ptr<Pass> average_;  // to the shrunk size, when a side needs it
  std::unique_ptr<Pass> lanczos_;
};

}  // namespace velto::image::foreign
