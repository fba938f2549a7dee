// The pixel steps of the pipeline, each on a wand the caller owns.
#pragma once

#include <cstdint>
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

// Merges layers and frames, turns the picture upright by its orientation
// (recorded as top-left from then on), and puts a JPEG target's
// transparency on white. May replace the wand by the coalesced one.
Step prepare_for_format(Wand& wand, std::string_view target_format);

// Turns the current frame upright by its orientation, so that everything
// after measures and draws on the picture as a viewer shows it, and records
// it as top-left in the image and its metadata.
Step turn_upright(MagickWand* wand);

// Drops profiles and comments, on a picture that prepare_for_format turned
// upright.
Step strip_metadata(MagickWand* wand);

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
