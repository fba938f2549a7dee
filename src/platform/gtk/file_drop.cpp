/*
 * Keeps files dragged in from outside away from the web view and turns them into page events. The
 * motion, data, leave and drop handlers share one DropState per view. The first motion asks GTK
 * for the uri-list, and its arrival in on_data emits drag-enter; later motions emit drag-over. A
 * leave waits on an idle callback because a drop follows it, and the drop cancels it. The drop
 * emits drag-drop at once when the paths are known, or else once on_data delivers them.
 */
#include "platform/gtk/file_drop.h"

#include "platform/gtk/gobject_ptr.h"

namespace velto::platform::gtk {

namespace {

constexpr const char* kUriList = "text/uri-list";

// Which event the outstanding gtk_drag_get_data request will complete; Nothing means none of ours
// is outstanding, so data arriving then is the web view's.
enum class Waiting { Nothing, Enter, Drop };

struct DropState {
  ShellState* shell = nullptr;
  bool inside = false;
  Waiting waiting = Waiting::Nothing;
  // Separates "paths fetched, possibly none" from "not fetched yet", because an empty paths vector
  // fits both.
  bool have_paths = false;
  std::vector<std::string> paths;
  int x = 0, y = 0;
  // Idle source id of a deferred drag-leave; 0 when none is queued.
  guint pending_leave = 0;  // GTK announces a leave just before every drop
};

OJson position_json(const DropState& state) { return OJson{{"x", state.x}, {"y", state.y}}; }

OJson paths_json(const DropState& state) {
  OJson paths = OJson::array();
  for (const auto& path : state.paths) paths.push_back(path);
  return paths;
}

void emit(DropState& state, const char* event, OJson payload) {
  state.shell->app->emit(event, payload);
}

// Leaves x, y and pending_leave alone; the handlers set those themselves.
void reset(DropState& state) {
  state.inside = false;
  state.waiting = Waiting::Nothing;
  state.have_paths = false;
  state.paths.clear();
}

// A source widget means the drag began in this process, such as a drag inside the page, so it
// stays with the web view; otherwise it counts only if it offers text/uri-list.
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    GCharPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(target->data)));
    if (name && g_strcmp0(name.get(), kUriList) == 0) return true;
  }
  return false;
}

// The data comes back later through the "drag-data-received" handler, on_data.
void request_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
}

void emit_drop(DropState& state, GdkDragContext* context, guint time) {
  emit(state, "velto://drag-drop",
       OJson{{"paths", paths_json(state)}, {"position", position_json(state)}});
  // Reports success without deleting the source (FALSE), so files are copied, never moved.
  gtk_drag_finish(context, TRUE, FALSE, time);
  reset(state);
}

void cancel_pending_leave(DropState& state) {
  if (state.pending_leave) g_source_remove(state.pending_leave);
  state.pending_leave = 0;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Returning FALSE leaves drags that are not outside file drags to the web view's own handling.
  if (!is_outside_file_drag(context)) return FALSE;
  cancel_pending_leave(state);
  state.x = x;
  state.y = y;
  // The first motion of a drag only fetches the paths; drag-over is held back while that request
  // is open, so drag-enter always reaches the page first.
  if (!state.inside) {
    state.inside = true;
    state.waiting = Waiting::Enter;
    request_paths(widget, context, time);
  } else if (state.waiting == Waiting::Nothing) {
    emit(state, "velto://drag-over", OJson{{"position", position_json(state)}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
             guint, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Also reached when a drop raced ahead: on_drop then turned an open Enter request into Drop, and
  // this call emits drag-drop instead of drag-enter.
  if (state.waiting == Waiting::Nothing) return;  // the web view's own request
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(selection);
  state.paths = paths_from_uris(uris);
  g_strfreev(uris);
  state.have_paths = true;
  // Copied before clearing because emit_drop calls reset, which would lose which request this was.
  const Waiting waited = state.waiting;
  state.waiting = Waiting::Nothing;
  if (waited == Waiting::Enter)
    emit(state, "velto://drag-enter",
         OJson{{"paths", paths_json(state)}, {"position", position_json(state)}});
  else
    emit_drop(state, context, time);
}

// Runs only if no drop cancelled it first, so a drop is never announced to the page as a leave.
gboolean emit_leave(gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  state.pending_leave = 0;
  emit(state, "velto://drag-leave", OJson(nullptr));
  reset(state);
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Nothing was announced for this drag, so there is nothing to take back.
  if (!state.inside) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  cancel_pending_leave(state);
  state.pending_leave = g_idle_add(emit_leave, &state);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                 gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!is_outside_file_drag(context)) return FALSE;
  cancel_pending_leave(state);
  state.inside = true;
  state.x = x;
  state.y = y;
  // Paths already fetched at enter are reused; otherwise, e.g. a drop while the enter request is
  // still open, they are fetched again and the drop is emitted from on_data.
  if (state.have_paths && state.waiting == Waiting::Nothing) {
    emit_drop(state, context, time);
  } else {
    state.waiting = Waiting::Drop;
    request_paths(widget, context, time);
  }
  return TRUE;
}

}  // namespace

// g_filename_from_uri returns null for URIs that are not file URIs, so those are dropped; a null
// array gives an empty vector.
std::vector<std::string> paths_from_uris(const char* const* uris) {
  std::vector<std::string> paths;
  for (; uris && *uris; ++uris) {
    GCharPtr path(g_filename_from_uri(*uris, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

void intercept_file_drops(ShellState& shell) {
  auto* state = new DropState{};
  state->shell = &shell;
  GtkWidget* view = GTK_WIDGET(shell.view);
  // The view owns the state: the destroy notify deletes it when the view is finalized, so the
  // handlers never outlive it.
  g_object_set_data_full(G_OBJECT(view), "velto-file-drop", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
}

}  // namespace velto::platform::gtk
