// SVG documents, drawn by librsvg rather than ImageMagick's own reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image_processing/wand.h"

namespace velto::image {

// True when `head`, the first bytes of a file, opens an XML document (an SVG
// one, as far as ImageMagick is concerned), whatever the file's name.
bool looks_like_svg(std::string_view head);

// Draws the SVG document at `path` into a new wand of its own size, in
// "RGBA", with the format SVG. The document is read as a stream without a
// base location, so librsvg loads no other file and no URL: references to
// them draw nothing, while "data:" images inside the document still draw.
std::expected<Wand, std::string> read_svg(const std::string& path);

}  // namespace velto::image
