// What the GTK shell's parts share: the configuration, the program's command
// handler and managed slot, and the window with its web view. Lives for the
// whole process; touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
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
  // A maximise or restore reaches the window only once the window manager has
  // done it, a while after the request. Until the window reports the state
  // last asked for, that request stands for its state, so that calls back to
  // back act on what the previous one asked for.
  std::optional<bool> maximize_requested;
  int inner_width = 0;
  int inner_height = 0;

  bool has(Facility facility) const { return facilities.contains(facility); }
};

// The origin the page is served from.
inline constexpr const char* kScheme = "velto";
inline constexpr const char* kOrigin = "velto://localhost";

bool is_page_uri(const char* uri);

// The window's maximised state as the window commands see it.
inline bool window_maximized(const ShellState& shell) {
  return shell.maximize_requested.value_or(shell.window && gtk_window_is_maximized(shell.window));
}

inline void request_maximized(ShellState& shell, bool maximized) {
  shell.maximize_requested = maximized;
  if (maximized)
    gtk_window_maximize(shell.window);
  else
    gtk_window_unmaximize(shell.window);
}

}  // namespace velto::platform::gtk
