// The compiled-in configuration handed to the desktop shell at start-up:
// identity, the one window "main", the page's grant of built-in commands, the
// embedded page files and the window icon. Nothing of it is read at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lib/assets.h"
#include "lib/builtin_grant.h"

namespace velto {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Velto";
  std::string start_path = "/";
  int width = 1200;  // inner size, device-independent pixels
  int height = 800;
  int min_width = 1000;
  int min_height = 600;
  bool centered = true;
  bool resizable = true;
  bool decorated = false;  // the page draws its own title bar
  bool shadow = true;
  bool skip_taskbar = false;
  bool file_drop = true;  // dropped files become the shell's drag-and-drop events
  bool zoom = false;
  bool developer_tools = false;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8 bits per channel, rows top to bottom
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the folder of the web view's data
  WindowConfig window;
  std::span<const BuiltinSet> grant;
  std::span<const assets::AssetEntry> assets;
  WindowIcon icon;
};

// Builds the configuration; start-up calls it on a thread with a large stack.
std::expected<AppContext, std::string> app_context();

// The 16 x 16 application icon.
WindowIcon application_icon();

}  // namespace velto
