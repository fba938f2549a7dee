// The application handle that commands get, over the GTK window: events go to
// the page through the bridge, window operations and pickers run on the main
// thread, the opener goes through GIO. Callable from any thread.
#pragma once

#include "lib/app_handle.h"
#include "platform/gtk/shell_state.h"

namespace velto::platform::gtk {

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(ShellState& shell) : shell_(shell) {}
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status close() override;
  std::expected<bool, std::string> is_maximized() override;

 private:
  ShellState& shell_;
};

class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(ShellState& shell) : shell_(shell), window_(shell) {}
  void emit(std::string_view event, const OJson& payload) override;
  MainWindow* main_window() override;
  std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>& default_path) override;
  std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>& filters) override;
  Status open(const std::string& path_or_url) override;

 private:
  ShellState& shell_;
  GtkMainWindow window_;
};

// A GTK file-name pattern for an extension that matches it in any letter
// case, as the pickers of other desktops do: "jpg" gives "*.[jJ][pP][gG]".
std::string any_case_pattern(const std::string& extension);

}  // namespace velto::platform::gtk
