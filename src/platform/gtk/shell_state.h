// What the GTK shell's parts share: the configuration, the program's command
// handler and managed slot, and the window with its web view. Lives for the
// whole process; touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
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
  std::function<void()> on_exit;

  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::shared_ptr<AppHandle> app;
  std::unique_ptr<Bridge> bridge;
  PointerPress last_press;
  // A maximise or restore reaches the window only once the window manager has
  // done it, a while after the request, and its reports can trail several
  // requests behind. The requests not yet seen carried out, oldest first:
  // while there are any, the last one stands for the window's state, so that
  // calls back to back act on what the previous one asked for.
  std::deque<bool> maximize_pending;
  int inner_width = 0;
  int inner_height = 0;
  // The timer that ends the program when the page, asked before a close,
  // has not closed the window itself by then; 0 while no close waits.
  guint close_deadline = 0;

  bool has(Facility facility) const { return facilities.contains(facility); }
};

// The origin the page is served from.
inline constexpr const char* kScheme = "velto";
inline constexpr const char* kOrigin = "velto://localhost";

bool is_page_uri(const char* uri);

// A close of the window, by the window manager or by the page, as App::run
// tells it.
void request_close(ShellState& shell);

// The window's maximised state as the window commands see it.
inline bool window_maximized(const ShellState& shell) {
  if (!shell.maximize_pending.empty()) return shell.maximize_pending.back();
  return shell.window && gtk_window_is_maximized(shell.window);
}

// Reports the window manager coalesced leave requests that are never seen on
// their own; the oldest give way so the list stays short.
inline constexpr size_t kMaximizePendingCap = 64;

inline void request_maximized(ShellState& shell, bool maximized) {
  shell.maximize_pending.push_back(maximized);
  if (shell.maximize_pending.size() > kMaximizePendingCap) shell.maximize_pending.pop_front();
  if (maximized)
    gtk_window_maximize(shell.window);
  else
    gtk_window_unmaximize(shell.window);
}

}  // namespace velto::platform::gtk
