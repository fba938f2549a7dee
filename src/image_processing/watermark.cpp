/*
 * Draws a watermark onto the wand's current image. apply_watermark picks a text mark, annotated
 * onto a transparent canvas sized from the text and font size, or an image mark, read from a file,
 * turned upright and scaled to a fifth of the image's width. Either mark then has its alpha
 * multiplied by the opacity, is rotated when the rotation is positive, and is composited over the
 * image at the offset watermark_offset gives for the position name. An unknown type, a text that
 * trims to nothing or an empty path leaves the image unchanged; each failure returns a text naming
 * the step.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "image_processing/colour.h"
#include "image_processing/steps.h"

namespace velto::image {

namespace {

// Gap in pixels kept between the mark and the image's edges in the corner positions.
constexpr std::int64_t kMargin = 10;

// Saturates instead of wrapping: 12.7 gives 12, -3 and NaN give 0, 5e9 gives the 32-bit maximum.
// The float literal rounds up to 2^32, so any value reaching the cast fits.
std::uint32_t truncate_to_u32(float value) {
  if (!(value > 0)) return 0;  // negative and NaN
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// ImageMagick's size_t sides are narrowed to the 32-bit Size the placement arithmetic uses.
Size image_size(MagickWand* wand) {
  return {static_cast<std::uint32_t>(MagickGetImageWidth(wand)),
          static_cast<std::uint32_t>(MagickGetImageHeight(wand))};
}

// The opacity multiplies the alpha alone, so 0.5 fades the mark to half
// transparency whatever its colours, and an opaque logo fades too.
Step fade(MagickWand* mark, float opacity) {
  if (MagickSetImageAlphaChannel(mark, ActivateAlphaChannel) == MagickFalse ||
      MagickEvaluateImageChannel(mark, AlphaChannel, MultiplyEvaluateOperator, opacity) ==
          MagickFalse)
    return std::unexpected("Failed to set watermark opacity: " +
                           wand_error(mark, "MagickEvaluateImage"));
  return {};
}

// A zero, negative or NaN rotation leaves the mark as it is. The angle is negated, so the mark
// turns against ImageMagick's positive direction, and the corners the turn exposes are filled
// transparent.
Step turn(MagickWand* mark, float rotation, std::string_view failure) {
  if (!(rotation > 0)) return {};
  auto transparent = make_color("transparent", "Failed to set background color for rotation: ");
  if (!transparent) return std::unexpected(transparent.error());
  if (MagickRotateImage(mark, transparent->get(), -static_cast<double>(rotation)) == MagickFalse)
    return std::unexpected(std::string(failure) + wand_error(mark, "MagickRotateImage"));
  return {};
}

// The mark's colours are matched to the image before compositing; a failure there is returned
// unchanged.
Step place(MagickWand* wand, MagickWand* mark, Offset at, std::string_view failure) {
  if (auto matched = match_mark_colours(wand, mark); !matched) return matched;
  if (magick::composite_image(wand, mark, OverCompositeOp, at.x, at.y) == MagickFalse)
    return std::unexpected(std::string(failure) + wand_error(wand, "MagickCompositeImage"));
  return {};
}

std::string font_size_text(float size) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, size).ptr;
  return std::string(text, end);
}

std::string canvas_text(Size canvas, float font_size) {
  return "font size " + font_size_text(font_size) + " needs a text image of " +
         std::to_string(canvas.width) + " x " + std::to_string(canvas.height) + " pixels";
}

// ImageMagick refuses a canvas wider or taller than its limits without giving
// a reason, and an empty one fails later with a cause that names no size.
// The canvas follows the font size, the one figure the user chose, so the
// refusal names it and the limit it hit.
std::optional<std::string> undrawable_canvas(Size canvas, float font_size) {
  // A font size of 0 makes both sides 0 even for non-empty text.
  if (canvas.width == 0 || canvas.height == 0)
    return "font size " + font_size_text(font_size) + " gives an empty text image of " +
           std::to_string(canvas.width) + " x " + std::to_string(canvas.height) + " pixels";
  const auto over = [&](std::string_view what, MagickSizeType limit) {
    return canvas_text(canvas, font_size) + ", over the image " + std::string(what) + " limit of " +
           std::to_string(limit) + " pixels";
  };
  // The limits are read at each call, so they follow the resource limits in force at that moment.
  if (const auto limit = MagickGetResourceLimit(WidthResource); canvas.width > limit)
    return over("width", limit);
  if (const auto limit = MagickGetResourceLimit(HeightResource); canvas.height > limit)
    return over("height", limit);
  return std::nullopt;
}

// The drawing's fill colour is the text colour; the background comes from the transparent canvas.
std::expected<Drawing, std::string> text_drawing(PixelWand* color, const ProcessingSettings& s) {
  Drawing drawing(NewDrawingWand());
  DrawSetFillColor(drawing.get(), color);
  DrawSetFontSize(drawing.get(), s.watermark_font_size);
  // The font the user chose from the font list, or a family name such as
  // "DejaVu Sans"; ImageMagick's default font draws when it knows no such
  // name. A family must go in as a family: taken as a font name it matches
  // nothing and the default font draws.
  if (is_font_name(s.watermark_font_family))
    DrawSetFont(drawing.get(), s.watermark_font_family.c_str());
  else if (is_known_font(s.watermark_font_family))
    DrawSetFontFamily(drawing.get(), s.watermark_font_family.c_str());
  return drawing;
}

Step text_watermark(MagickWand* wand, const ProcessingSettings& s) {
  const std::string text(trim_unicode(s.watermark_text));
  if (text.empty()) return {};
  auto color = make_color(s.watermark_color, "Failed to set text color: ");
  if (!color) return std::unexpected(color.error());
  auto transparent = make_color("transparent", "Failed to set background color: ");
  if (!transparent) return std::unexpected(transparent.error());
  // Sized from the byte count, not the glyphs: "Hi" at font size 20 gives 2 x 20 x 0.8 = 32 by 1.5
  // x 20 = 30 pixels.
  const Size canvas_size = text_canvas_size(text, s.watermark_font_size);
  if (auto refusal = undrawable_canvas(canvas_size, s.watermark_font_size))
    return std::unexpected("Failed to create text image: " + *refusal);
  Wand canvas = new_wand();
  if (MagickNewImage(canvas.get(), canvas_size.width, canvas_size.height, transparent->get()) ==
      MagickFalse)
    return std::unexpected(
        "Failed to create text image: " + canvas_text(canvas_size, s.watermark_font_size) + ": " +
        wand_error(canvas.get(), "MagickNewImage"));
  auto drawing = text_drawing(color->get(), s);
  // c_str would end the text at an embedded NUL, so such text is refused before annotation.
  if (has_nul(text))
    return std::unexpected("Failed to annotate text: could not convert to cstring");
  // The baseline sits one font size below the top, leaving half a font size of the canvas's 1.5
  // for descenders.
  if (MagickAnnotateImage(canvas.get(), drawing->get(), 0, s.watermark_font_size, 0,
                          text.c_str()) == MagickFalse)
    return std::unexpected("Failed to annotate text: " +
                           wand_error(canvas.get(), "MagickAnnotateImage"));
  if (auto done = fade(canvas.get(), s.watermark_opacity); !done) return done;
  if (auto done = turn(canvas.get(), s.watermark_rotation, "Failed to rotate text watermark: ");
      !done)
    return done;
  // The offset is taken from the canvas size computed before the rotation.
  const Offset at = watermark_offset(image_size(wand), canvas_size, s.watermark_position);
  return place(wand, canvas.get(), at, "Failed to composite text watermark: ");
}

Step image_watermark(MagickWand* wand, const ProcessingSettings& s) {
  const std::string& path = s.watermark_image_path;
  if (path.empty()) return {};
  std::error_code ec;
  // A filesystem error while checking is left in ec and reported as a missing file.
  if (has_nul(path) || !std::filesystem::exists(path, ec))
    return std::unexpected("Watermark image file does not exist");
  auto mark = read_image(path);
  if (!mark) return std::unexpected("Failed to open watermark image: " + mark.error());
  MagickWand* m = mark->get();
  // A logo from a camera or phone is placed as it is seen, upright.
  if (auto upright = turn_upright(m); !upright) return upright;
  const Size image = image_size(wand);
  // The mark's width is a fifth of the image's and its height keeps the mark's aspect: a 1000-wide
  // image and a 400 x 100 logo give 200 x (200 x 100 / 400) = 50.
  const std::uint32_t w = truncate_to_u32(static_cast<float>(image.width) * 0.2f);
  const std::uint64_t mark_w = MagickGetImageWidth(m), mark_h = MagickGetImageHeight(m);
  const auto h = static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * mark_h / mark_w);
  if (magick::resize_image(m, w, h, LanczosFilter) == MagickFalse)
    return std::unexpected("Failed to resize watermark: " + wand_error(m, "MagickResizeImage"));
  if (auto done = fade(m, s.watermark_opacity); !done) return done;
  if (auto done = turn(m, s.watermark_rotation, "Failed to rotate image watermark: "); !done)
    return done;
  const Offset at = watermark_offset(image, {w, h}, s.watermark_position);
  return place(wand, m, at, "Failed to composite image watermark: ");
}

}  // namespace

// Corners sit kMargin from two edges; "center" halves the leftover space, rounding toward negative
// infinity, so a mark 5 pixels larger than the image gives -3. A mark larger than the image gets
// negative offsets. Any other name, "top-left" among them, places it at (kMargin, kMargin).
Offset watermark_offset(Size image, Size mark, std::string_view position) {
  const std::int64_t W = image.width, H = image.height, w = mark.width, h = mark.height;
  const auto floor_half = [](std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  if (position == "top-right") return {W - w - kMargin, kMargin};
  if (position == "bottom-left") return {kMargin, H - h - kMargin};
  if (position == "bottom-right") return {W - w - kMargin, H - h - kMargin};
  if (position == "center") return {floor_half(W - w), floor_half(H - h)};
  return {kMargin, kMargin};
}

Size text_canvas_size(std::string_view text, float font_size) {
  const float bytes = static_cast<float>(text.size());
  return {truncate_to_u32(bytes * font_size * 0.8f), truncate_to_u32(1.5f * font_size)};
}

// Walks UTF-8 code points in from both ends while they are Unicode white space. A malformed
// sequence decodes to a negative value and stops the walk, so invalid bytes are kept. The result
// views into `text` and lives only as long as it does.
std::string_view trim_unicode(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(data, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

// Only "text" and "image" draw a mark; any other type returns success without touching the image.
Step apply_watermark(MagickWand* wand, const ProcessingSettings& settings) {
  if (settings.watermark_type == "text") return text_watermark(wand, settings);
  if (settings.watermark_type == "image") return image_watermark(wand, settings);
  return {};
}

}  // namespace velto::image
