// The pixel steps of the pipeline, each on a wand the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image_processing/records.h"
#include "image_processing/wand.h"

namespace velto::image {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// True when the output format named `target_format` (as the settings name
// it) keeps a sequence of frames or pages.
bool holds_frames(std::string_view target_format);

// Keeps every frame when the target holds several, else only the first,
// draws each on the whole canvas, turns each upright by its orientation
// (recorded as top-left from then on), and puts a JPEG target's
// transparency on white. May replace the wand by a new one.
Step prepare_for_format(Wand& wand, std::string_view target_format);

// Turns the current frame upright by its orientation, so that everything
// after measures and draws on the picture as a viewer shows it, and records
// it as top-left in the image and its metadata.
Step turn_upright(MagickWand* wand);

// Drops profiles and comments, on a picture that prepare_for_format turned
// upright.
Step strip_metadata(MagickWand* wand);

// `step` on every frame in turn, from the first; the wand is left on the
// first frame. The first failure ends the walk.
Step for_each_frame(MagickWand* wand, const std::function<Step(MagickWand*)>& step);

FilterTypes filter_for(std::string_view resize_filter);

// The size "fit" gives an image of `source` for the box `box`, at least 1
// pixel a side.
Size fit_size(Size source, Size box);

// The smallest size of the image's shape that covers the box: what a reduced
// decode must still give for "fill" to keep the box without enlarging.
Size cover_size(Size source, Size box);

struct Region {
  Size size;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Region&) const = default;
};

// The middle of an image of `source` in the shape of `box`, at least 1 pixel
// a side: what "fill" keeps before it scales that to the box.
Region cover_crop(Size source, Size box);

// The size the resize step gives an image of `source`.
Size resized_size(Size source, const ProcessingSettings& settings);

// The least size of an image of `source` from which the resize step makes
// its output without enlarging it: for "fill" the covering size.
Size scaled_size(Size source, const ProcessingSettings& settings);

// The size that shrink_for_resize takes a frame of `now` to on the way to
// `target`: along each side reduced by at least 6 times, 3 times the
// target's side (rounded up); any other side as it is.
Size shrunk_size(Size now, Size target);

// True when a resize of the current frame to `target` with `filter` would
// give it back as it is: a Lanczos to its own size. The readers that reduce
// a picture as they decode it leave it so.
bool leaves_as_is(MagickWand* wand, Size target, FilterTypes filter);

// A cheap first part of a large reduction of the current frame to `target`,
// for any reader's image before its Lanczos: an average of the pixels each
// new one covers, to shrunk_size. The Lanczos from there gives what it gives
// from the full size within 40 dB PSNR. Nothing is done when no side is
// reduced that much. The image's progress monitor is asked as a resize asks
// it, and its "no" fails the step.
Step shrink_for_resize(MagickWand* wand, Size target);

// `source`, when given, is the size the image had before a reduced decode
// ("jpeg:size"), so that the outcome matches a full decode's.
Step apply_resize(MagickWand* wand, const ProcessingSettings& settings,
                  std::optional<Size> source = std::nullopt);

// How to read an image that the resize step of `settings` will resize: a
// JPEG reduced at least by half is decoded at the largest 1/2, 1/4 or 1/8
// scale that still covers the target, a JPEG 2000 at the smallest resolution
// level that does, and an SVG document is drawn at the
// target (covering the box in "stretch" and "fill"). `full_size` is then the
// image's own size, upright, as the resize step must see it.
struct ResizedRead {
  ReadOptions hint;
  std::optional<Size> full_size;
};
ResizedRead plan_resized_read(const std::string& path, const ProcessingSettings& settings);

struct Offset {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Offset&) const = default;
};

// Top-left corner of a mark of `mark` on an image of `image`, 10 px margin.
Offset watermark_offset(Size image, Size mark, std::string_view position);

// The canvas of a text watermark: bytes x size x 0.8 by 1.5 x size.
Size text_canvas_size(std::string_view text, float font_size);

// Leading and trailing white space removed (Unicode's definition).
std::string_view trim_unicode(std::string_view text);

Step apply_watermark(MagickWand* wand, const ProcessingSettings& settings);

}  // namespace velto::image
