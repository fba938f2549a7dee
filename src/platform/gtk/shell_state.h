// What the GTK shell's parts share: the configuration, the program's command
// handler and managed slot, and the window with its web view. Lives for the
// whole process; touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>

#include "platform/shell.h"

namespace velto::platform::gtk {

class Bridge;

// The press that a drag region's move starts from.
struct PointerPress {
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
  // The second press of a double click by the toolkit's settings. The web
  // view does not count it as one: the move that the first press started
  // took the pointer away from it in between.
  bool double_press = false;
};

struct ShellState {
  AppContext context;
  std::set<Facility> facilities;
  std::shared_ptr<http_server::AppStateSlot> slot;
  CommandHandler handler;

  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::shared_ptr<AppHandle> app;
  std::unique_ptr<Bridge> bridge;
  PointerPress last_press;
  int inner_width = 0;
  int inner_height = 0;

  bool has(Facility facility) const { return facilities.contains(facility); }
};

// The origin the page is served from.
inline constexpr const char* kScheme = "velto";
inline constexpr const char* kOrigin = "velto://localhost";

bool is_page_uri(const char* uri);

}  // namespace velto::platform::gtk
