// What commands may ask of the application around them: emitting events to
// the page and reaching the main window, the pickers and the opener. The shell
// implements it over the real window; velto-invoke and the tests plug in
// their own. Every method may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace velto {

using Status = std::expected<void, std::string>;

// The window facility's operations on the window labelled "main".
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual Status minimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status close() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every listener of the page.
  virtual void emit(std::string_view event, const OJson& payload) = 0;

  // The window labelled "main", or nullptr when there is none.
  virtual MainWindow* main_window() = 0;

  // Native pickers; they block the calling thread until the user closes them.
  // No choice is an empty optional / an empty list.
  virtual std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>& default_path) = 0;
  virtual std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>& filters) = 0;

  // Opens a path (relative ones against the working directory) or a URL with
  // its default handler: a folder in the file manager, a web address in the
  // browser.
  virtual Status open(const std::string& path_or_url) = 0;
};

}  // namespace velto
