// Test tool: a small window at the screen's top-left corner whose whole area
// is a drag source offering the files named on the command line as a
// text/uri-list, the way a file manager offers them. The end-to-end tests
// drag from it onto the program's window with xdotool. It prints "drag-begin"
// and "drag-end" on their own lines as the toolkit reports them, so a test
// can wait for the drag's state instead of pausing between pointer moves.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

void say(const char* what) {
  g_print("%s\n", what);
  fflush(stdout);
}

void drag_began(GtkWidget*, GdkDragContext*, gpointer) { say("drag-begin"); }
void drag_ended(GtkWidget*, GdkDragContext*, gpointer) { say("drag-end"); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      g_printerr("%s\n", error->message);
      return 2;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velto-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(drag_began), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_ended), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
