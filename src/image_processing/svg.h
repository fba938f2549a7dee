// SVG documents, drawn by librsvg rather than ImageMagick's own reader.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "image_processing/wand.h"

namespace velto::image {

// True when `head`, the first bytes of a file, opens an XML document (an SVG
// one, as far as ImageMagick is concerned), whatever the file's name: after
// blanks, in UTF-8 or in UTF-16 with a byte-order mark, or compressed with
// gzip, as librsvg reads them all.
bool looks_like_svg(std::string_view head);

// Cairo's surfaces end at 32767 pixels a side.
inline constexpr std::size_t kCairoSide = 32767;

// The document's own size in pixels (librsvg's, else its viewBox's, else the
// extent of what it draws, rounded up), from its text alone: nothing is
// drawn. A gzip stream is read up to kSvgTextLimit inflated.
std::expected<Extent, std::string> svg_document_size(const std::string& path);

// Draws the SVG document at `path` into a new wand, in "RGBA", with the
// format SVG: at its own size, or at the size `draw_size` gives for it (a
// document of no size of its own: its drawing's extent, scaled). The
// drawing's pixels count against the pixel cache's memory limit while it is
// made. The document is read as a stream without a base location, so
// librsvg loads no other file and no URL: references to them draw nothing,
// while "data:" images inside the document still draw.
std::expected<Wand, std::string> read_svg(const std::string& path,
                                          const DrawSize& draw_size = nullptr);

}  // namespace velto::image
