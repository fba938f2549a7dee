// JPEG 2000 headers, read by OpenJPEG: ImageMagick 6 refuses to ping a file
// over its width or height limit ("unable to decode image file"), though a
// reduced resolution level of it may be well inside them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::image {

struct Jpeg2000Header {
  std::size_t width = 0;
  std::size_t height = 0;
  // How many times each side can be halved: the resolution levels below the
  // full one that every component has.
  unsigned levels = 0;
  std::string format;  // ImageMagick's name, lower case: "jp2" or "j2k"
};

// True when `head`, the first bytes of a file, opens a JP2 file or a bare
// JPEG 2000 codestream.
bool looks_like_jpeg2000(std::string_view head);

// The main header of the JPEG 2000 file at `path`; none when OpenJPEG cannot
// read it.
std::optional<Jpeg2000Header> jpeg2000_header(const std::string& path, std::string_view head);

}  // namespace velto::image
