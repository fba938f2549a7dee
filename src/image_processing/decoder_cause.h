// What a decoder says about a file ImageMagick 6 could not read without
// saying why: its PNG reader records the decoder's message on an
// image it then destroys. The file is decoded again, by the decoder's own
// library, only to hear its words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::image {

// The decoder's message for the file at `path`, whose first bytes are
// `head`, when it is a PNG file that fails to decode; none
// for other files and for files that decode.
std::optional<std::string> decoder_cause(const std::string& path, std::string_view head);

// The limit that a JPEG 2000 file's header is over, read by OpenJPEG:
// ImageMagick 6's reader fails without naming it ("unable to decode image
// file"). GIF files never reach ImageMagick's reader (giflib reads their
// frames and checks their limits). None for other files, for headers within
// the limits and for headers that do not read.
std::optional<std::string> header_cause(const std::string& path, std::string_view head);

}  // namespace velto::image
