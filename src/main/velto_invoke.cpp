// velto-invoke: runs commands through the real dispatcher without a window.
//
//   velto-invoke NAME 'JSON-ARGS'   one command; the answer on stdout (exit 0)
//                                   or the error text on stderr (exit 1)
//   velto-invoke                    one "NAME JSON-ARGS" per line of stdin, each
//                                   answered "ok JSON" or "error TEXT", in one
//                                   process so that state lives between lines
//
// Events are printed to stderr as "event NAME JSON".
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "image_processing/magick_env.h"
#include "lib/dispatcher.h"
#ifdef VELTO_GIO_OPENER
#include "platform/gio/opener.h"
#endif

namespace {

using namespace velto;

std::mutex output_mutex;

class HeadlessApp final : public AppHandle {
 public:
  void emit(std::string_view event, const OJson& payload) override {
    std::lock_guard lock(output_mutex);
    std::cerr << "event " << event << ' ' << dump_json(payload) << std::endl;
  }
  MainWindow* main_window() override { return nullptr; }
  std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>&) override {
    return std::unexpected("No window to show a picker in");
  }
  std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>&) override {
    return std::unexpected("No window to show a picker in");
  }
#ifdef VELTO_GIO_OPENER
  Status open_path(const std::string& path) override { return platform::gio::open_path(path); }
  Status open_url(const std::string& url) override { return platform::gio::open_url(url); }
#else
  Status open_path(const std::string&) override {
    return std::unexpected("Nothing to open folders with without the desktop shell");
  }
  Status open_url(const std::string&) override {
    return std::unexpected("Nothing to open URLs with without the desktop shell");
  }
#endif
};

Outcome run_command(const std::string& name, const std::string& args_text,
                    const std::shared_ptr<AppHandle>& app,
                    const std::shared_ptr<http_server::AppStateSlot>& state) {
  Json args = Json::parse(args_text.empty() ? "{}" : args_text, nullptr, false);
  if (args.is_discarded()) return std::unexpected("velto-invoke: arguments are not valid JSON");
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, std::move(args), [&answer](Outcome o) { answer.set_value(std::move(o)); },
                app, state});
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  image::configure_magick_environment();
  image::ensure_magick();
  auto app = std::make_shared<HeadlessApp>();
  auto state = http_server::make_app_state_slot();

  if (argc >= 2) {
    Outcome outcome = run_command(argv[1], argc >= 3 ? argv[2] : "{}", app, state);
    std::lock_guard lock(output_mutex);
    if (!outcome) {
      std::cerr << outcome.error() << std::endl;
      return 1;
    }
    std::cout << dump_json(*outcome) << std::endl;
    return 0;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
    Outcome outcome = run_command(name, args, app, state);
    std::lock_guard lock(output_mutex);
    if (outcome) std::cout << "ok " << dump_json(*outcome) << std::endl;
    else std::cout << "error " << outcome.error() << std::endl;
  }
  return 0;
}
