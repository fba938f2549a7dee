/*
 * Each window command finds the main window through the context's app and fails with one fixed
 * text when either is missing. A window Status becomes a null answer or its error text. The font
 * query gets ImageMagick's font list and copies each name as valid UTF-8 before freeing the
 * library's memory. The last three commands only change the image pipeline's shared atomic counter
 * and cancel flag.
 */
#include "lib/quick_commands.h"

#include <filesystem>
#include <system_error>

#include <wand/MagickWand.h>

#include "image_processing/magick_env.h"
#include "image_processing/workers/workers.h"

namespace velto::commands {

namespace {

constexpr const char* kNoMainWindow = "Main window not found";

Outcome done(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return OJson(nullptr);
}

MainWindow* main_window(CommandContext& context) {
  return context.app ? context.app->main_window() : nullptr;
}

// Copies UTF-8 text from the library, replacing invalid sequences with U+FFFD.
std::string valid_utf8(const char* text) {
  // dump_json writes invalid UTF-8 as U+FFFD, so parsing the dumped text back gives a string that
  // is always valid UTF-8.
  return Json::parse(dump_json(OJson(std::string(text)))).get<std::string>();
}

}  // namespace

Outcome minimize_window(CommandContext& context) {
  auto* window = main_window(context);
  if (!window) return std::unexpected(kNoMainWindow);
  return done(window->minimize());
}

Outcome toggle_maximize(CommandContext& context) {
  auto* window = main_window(context);
  if (!window) return std::unexpected(kNoMainWindow);
  auto maximized = window->is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  // The current state is read first, and a failed read ends the toggle without changing the
  // window.
  return done(*maximized ? window->unmaximize() : window->maximize());
}

Outcome close_window(CommandContext& context) {
  auto* window = main_window(context);
  if (!window) return std::unexpected(kNoMainWindow);
  return done(window->close());
}

Outcome is_window_maximized(CommandContext& context) {
  auto* window = main_window(context);
  if (!window) return std::unexpected(kNoMainWindow);
  auto maximized = window->is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return OJson(*maximized);
}

Outcome get_system_fonts(CommandContext&) {
  image::ensure_magick();
  // The missing flag is checked after ensure_magick, and a set flag ends the query before any
  // other library call.
  if (image::IMAGEMAGICK_MISSING.load()) return std::unexpected(image::kMagickMissingText);
  size_t count = 0;
  char** fonts = MagickQueryFonts("*", &count);
  if (fonts == nullptr)
    return std::unexpected("Failed to query fonts: the font query returned no list");
  OJson names = OJson::array();
  // Names are copied before the loop below frees the library's strings.
  for (size_t i = 0; i < count; ++i) names.push_back(valid_utf8(fonts[i]));
  // Each name is a block of its own, as is the list.
  for (size_t i = 0; i < count; ++i) MagickRelinquishMemory(fonts[i]);
  MagickRelinquishMemory(fonts);
  return names;
}

Outcome get_platform_info(CommandContext&) {
#if defined(_WIN32)
  return OJson("windows");
#elif defined(__APPLE__)
  return OJson("macos");
#else
  return OJson("linux");
#endif
}

Outcome check_dir_exists(CommandContext&, std::string path) {
  std::error_code ec;
  // A path with NUL names nothing: the system would test the text before it.
  const bool nameable = !path.empty() && path.find('\0') == std::string::npos;
  // The error_code form answers false on a failed check instead of throwing, and an empty path or
  // one with a NUL answers false without asking the system.
  return OJson(nameable && std::filesystem::is_directory(path, ec));
}

Outcome reset_batch_counter(CommandContext&) {
  image::BATCH_COUNTER.exchange(0);
  return OJson(nullptr);
}

Outcome cancel_processing(CommandContext&) {
  image::CANCEL_REQUESTED.store(true, std::memory_order_relaxed);
  image::workers::cancel_processing_in_flight();
  return OJson(nullptr);
}

Outcome reset_cancel_flag(CommandContext&) {
  image::CANCEL_REQUESTED.store(false, std::memory_order_relaxed);
  return OJson(nullptr);
}

}  // namespace velto::commands
