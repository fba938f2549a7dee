/*
 * Implements the application handle and main window over the GTK shell state. Window operations
 * and the maximized query run on the main thread through run_on_main, and they fail with
 * kWindowGone once the window is gone. Events are posted to the main thread to reach the bridge.
 * The file and folder pickers build a native chooser on the main thread while the calling worker
 * blocks on a promise. The dialog's response handler fulfils that promise and then deletes it.
 * any_case_pattern makes filter patterns match extensions in any letter case.
 */
#include "platform/gtk/app_handle.h"

#include <cctype>
#include <future>

#include "platform/gio/opener.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"

namespace velto::platform::gtk {

namespace {

constexpr const char* kWindowGone = "The main window has been closed";

// Runs a window operation on the main thread.
template <class Fn>
Status on_window(ShellState& shell, Fn operation) {
  return run_on_main([&shell, &operation]() -> Status {
    // The window is checked on the main thread at the moment the operation runs, not by the
    // calling thread beforehand.
    if (!shell.window) return std::unexpected(kWindowGone);
    operation(shell.window);
    return {};
  });
}

using Chosen = std::optional<std::vector<std::string>>;  // nothing when cancelled

struct PickerRequest {
  GtkFileChooserAction action;
  bool multiple = false;
  std::optional<std::string> start_folder;
  std::vector<FileFilter> filters;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item; item = item->next) {
    // g_file_get_path gives null for a file with no local path, and such files are left out of the
    // result.
    GCharPtr path(g_file_get_path(G_FILE(item->data)));
    if (path) paths.emplace_back(path.get());
  }
  // Frees the list and drops the reference on each GFile it held.
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void add_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions)
    gtk_file_filter_add_pattern(gtk_filter,
                                extension == "*" ? "*" : any_case_pattern(extension).c_str());
  gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
}

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::promise<Chosen>*>(data);
  if (response == GTK_RESPONSE_ACCEPT)
    done->set_value(chosen_paths(GTK_FILE_CHOOSER(dialog)));
  else
    done->set_value(std::nullopt);
  // The promise is owned by this handler once it is connected, so it is answered exactly once and
  // then deleted; the unref releases the dialog created in run_picker.
  delete done;
  g_object_unref(dialog);
}

// Shows the picker on the main thread and blocks the calling worker until the
// user closes it.
std::expected<Chosen, std::string> run_picker(ShellState& shell, PickerRequest request) {
  // Blocking the event-loop thread on the future would stop the loop that shows the dialog and
  // delivers its response, so the wait could never end.
  if (on_main_thread()) return std::unexpected("A picker cannot wait on the event-loop thread");
  auto* done = new std::promise<Chosen>();
  auto result = done->get_future();
  post_to_main([&shell, done, request = std::move(request)] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, shell.window, request.action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.start_folder)
      gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    for (const auto& filter : request.filters) add_filter(chooser, filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The heap promise passes to on_picker_response, which fulfils and deletes it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), done);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Blocks the worker until the dialog's response has set a list of paths or nothing.
  return result.get();
}

}  // namespace

std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else {
      // Anything that is not a letter is copied as is; for example "jp2" gives "*.[jJ][pP]2".
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

Status GtkMainWindow::minimize() { return on_window(shell_, gtk_window_iconify); }
Status GtkMainWindow::maximize() {
  return on_window(shell_, [this](GtkWindow*) { request_maximized(shell_, true); });
}
Status GtkMainWindow::unmaximize() {
  return on_window(shell_, [this](GtkWindow*) { request_maximized(shell_, false); });
}
// The same close as the window manager's, but not through the toolkit's
// close request, which it ignores while a modal picker is open.
Status GtkMainWindow::close() {
  return on_window(shell_, [this](GtkWindow*) { request_close(shell_); });
}

std::expected<bool, std::string> GtkMainWindow::is_maximized() {
  return run_on_main([this]() -> std::expected<bool, std::string> {
    if (!shell_.window) return std::unexpected(kWindowGone);
    return window_maximized(shell_);
  });
}

void GtkAppHandle::emit(std::string_view event, const OJson& payload) {
  post_to_main([this, event = std::string(event), text = dump_json(payload)] {
    // The bridge is checked when the posted task runs, since it may be gone by the time the main
    // thread gets to it.
    if (shell_.bridge) shell_.bridge->deliver(event, text);
  });
}

MainWindow* GtkAppHandle::main_window() {
  // Gives null once the window has gone, and that is checked on the main thread.
  return run_on_main([this]() -> MainWindow* { return shell_.window ? &window_ : nullptr; });
}

std::expected<std::optional<std::string>, std::string> GtkAppHandle::pick_folder(
    const std::optional<std::string>& default_path) {
  // Without the dialog facility, no picker is built or posted.
  if (!shell_.has(Facility::Dialog)) return std::unexpected("The dialog facility is not available");
  auto chosen =
      run_picker(shell_, {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, default_path, {}});
  if (!chosen) return std::unexpected(chosen.error());
  // A cancel, or an accept with no local paths, gives no folder rather than an error; otherwise
  // only the first path counts.
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  return (*chosen)->front();
}

std::expected<std::vector<std::string>, std::string> GtkAppHandle::pick_files(
    const std::vector<FileFilter>& filters) {
  if (!shell_.has(Facility::Dialog)) return std::unexpected("The dialog facility is not available");
  auto chosen = run_picker(shell_, {GTK_FILE_CHOOSER_ACTION_OPEN, true, std::nullopt, filters});
  if (!chosen) return std::unexpected(chosen.error());
  // A cancel gives an empty list, the same as choosing nothing.
  return chosen->value_or(std::vector<std::string>{});
}

Status GtkAppHandle::open(const std::string& path_or_url) {
  // Without the opener facility, GIO is never called.
  if (!shell_.has(Facility::Opener)) return std::unexpected("The opener is not available");
  return gio::open(path_or_url);
}

}  // namespace velto::platform::gtk
