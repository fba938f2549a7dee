// The part of SVG reading that needs librsvg, cairo and GIO. It is built as
// a module of its own, velto-svg.so beside the executables, which svg.cpp
// loads with the first SVG document it reads: those libraries and the two
// dozen they bring (pango, harfbuzz, gdk-pixbuf, ...) take longer to load and
// relocate than anything else a new process does before its first thumbnail,
// and most processes never draw an SVG.
//
// Both sides are built together by one compiler, so the table passes C++
// types as they are.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace velto::image::svg_module {

struct Document;  // an open document, until Api::close

struct Opened {
  Document* document = nullptr;
  // librsvg's own size when the document states one, else its viewBox's,
  // else the extent of what it draws (`of_content`); 0 x 0 when none is known.
  double width = 0, height = 0;
  bool of_content = false;
};

struct OpenFailure {
  bool over_text_limit = false;  // a gzip stream that inflates past the limit
  std::string message;           // GIO's or librsvg's reason otherwise
};

struct Api {
  // The document at `path`, read as a stream without a base location; a
  // gzip stream is inflated first, up to `text_limit` bytes.
  std::expected<Opened, OpenFailure> (*open)(const std::string& path, std::size_t text_limit);
  // Draws the document into `pixels`: cairo's ARGB32 words, `width` x
  // `height` of them in rows without padding, all zero to start with. A
  // document of no size of its own (`of_content`) is its drawing's extent,
  // scaled.
  std::expected<void, std::string> (*draw)(Document* document, bool of_content, std::size_t width,
                                           std::size_t height, unsigned char* pixels);
  void (*close)(Document* document);
};

// The module's one exported symbol: a function that gives its table.
inline constexpr const char* kModuleFile = "velto-svg.so";
inline constexpr const char* kEntry = "velto_svg_module";
using Entry = const Api* (*)();

}  // namespace velto::image::svg_module
