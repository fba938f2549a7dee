/*
 * Builds the compiled-in start-up configuration and draws its 16 x 16 icon pixel by pixel from a
 * rounded-square mask, a V of two stroked segments and a violet shade.
 */
#include "lib/app_context.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Distance from point p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // t projects p onto the line through a and b, clamped to 0..1 so the nearest point stays between
  // the ends.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// A rounded violet square with a white V, drawn at pixel centres.
Rgba icon_pixel(int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  const double corner = 3.5;
  // The clamped centre equals p inside the square 3.5..12.5, so only pixels beyond a corner
  // circle's radius fall outside the mask.
  const double cx = std::clamp(px, corner, 16 - corner), cy = std::clamp(py, corner, 16 - corner);
  if (std::hypot(px - cx, py - cy) > corner) return {0, 0, 0, 0};
  const double stroke =
      std::min(segment_distance(px, py, 4, 4.5, 8, 12), segment_distance(px, py, 12, 4.5, 8, 12));
  if (stroke < 1.2) return {255, 255, 255, 255};
  // The top row (py 0.5) gets 198 and the bottom (py 15.5) 138, with red at half that.
  const auto shade = static_cast<std::uint8_t>(200 - py * 4);
  return {static_cast<std::uint8_t>(shade / 2), 60, shade, 255};
}

}  // namespace

WindowIcon application_icon() {
  WindowIcon icon{16, 16, {}};
  icon.rgba.reserve(16 * 16 * 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const Rgba p = icon_pixel(x, y);
      icon.rgba.insert(icon.rgba.end(), {p.r, p.g, p.b, p.a});
    }
  return icon;
}

std::expected<AppContext, std::string> app_context() {
  AppContext context;
  context.product_name = "Velto";
  context.version = "1.0.0";
  context.identifier = "com.tessaron.velto";
  context.grant = main_window_grant();
  context.assets = assets::embedded_assets();
  context.icon = application_icon();
  return context;
}

}  // namespace velto
