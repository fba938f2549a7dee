// Helpers shared by the unit tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "lib/dispatcher.h"

namespace velto::testing {

// The processing settings' keys in their record order, which is also the
// order of the array form.
inline constexpr const char* kProcessingSettingsKeys[] = {
    "resize_enabled",
    "resize_preset",
    "resize_width",
    "resize_height",
    "resize_mode",
    "resize_filter",
    "dpi",
    "watermark_enabled",
    "watermark_type",
    "watermark_text",
    "watermark_font_family",
    "watermark_font_size",
    "watermark_color",
    "watermark_position",
    "watermark_opacity",
    "watermark_rotation",
    "watermark_image_path",
    "output_format",
    "output_quality",
    "output_folder",
    "remove_exif",
    "rename_enabled",
    "rename_pattern",
    "overwrite_existing",
    "open_output_folder_after_process",
    "clear_list_after_process",
};

// Runs one call through `dispatch` and waits for its answer.
inline Outcome call(const std::string& name, const Json& args = Json::object(),
                    std::shared_ptr<AppHandle> app = nullptr) {
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, args, [&](Outcome o) { answer.set_value(std::move(o)); }, std::move(app),
                http_server::make_app_state_slot()});
  return future.get();
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// velto-invoke in its line mode, reading its commands from a pipe that
// stays open; its answers go nowhere.
struct Program {
  pid_t pid = -1;
  int input = -1;
};

inline Program start_velto_invoke(const std::string& lines) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[0], 0);
    ::close(pipe_ends[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(VELTO_INVOKE_PATH, VELTO_INVOKE_PATH, nullptr);
    ::_exit(127);
  }
  ::close(pipe_ends[0]);
  if (::write(pipe_ends[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe_ends[1]);
    return {};
  }
  return {pid, pipe_ends[1]};
}

}  // namespace velto::testing
