// velto-invoke: runs commands through the real dispatcher without a window.
//
//   velto-invoke NAME 'JSON-ARGS'   one command; the answer on stdout (exit 0)
//                                   or the error text on stderr (exit 1)
//   velto-invoke                    one "NAME JSON-ARGS" per line of stdin, each
//                                   answered on one line "ok JSON" or "error TEXT",
//                                   in one process so that state lives between
//                                   lines; TEXT has its backslashes, line feeds
//                                   and carriage returns written \\, \n and \r
//
// Events are printed to stderr as "event NAME JSON".
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "image_processing/magick_env.h"
#include "image_processing/workers/workers.h"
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
  Status open(const std::string& path_or_url) override { return platform::gio::open(path_or_url); }
#else
  Status open(const std::string&) override {
    return std::unexpected("Nothing to open folders and URLs with without the desktop shell");
  }
#endif
};

Outcome run_command(const std::string& name, const std::string& args_text,
                    const std::shared_ptr<AppHandle>& app,
                    const std::shared_ptr<http_server::AppStateSlot>& state) {
  auto args = parse_bounded_json(args_text.empty() ? "{}" : args_text);
  if (!args)
    return std::unexpected("velto-invoke: arguments are not valid JSON: " + args.error().message);
  // What could not be read whole counts against the member that holds it.
  UnreadableMembers unreadable;
  for (auto& [path, message] : args->unreadable)
    if (!path.empty() && !path[0].empty()) unreadable.emplace(path[0], message);
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, std::move(args->value),
                [&answer](Outcome o) { answer.set_value(std::move(o)); }, app, state,
                std::move(unreadable)});
  return future.get();
}

// One answer is one line, whatever its text holds.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = image::workers::serve_if_worker()) return *code;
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

  // Lines can be megabytes long (a whole library to save): read them through
  // the stream's own buffer, not character by character in step with stdio.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
    Outcome outcome = run_command(name, args, app, state);
    std::lock_guard lock(output_mutex);
    if (outcome)
      std::cout << "ok " << dump_json(*outcome) << std::endl;
    else
      std::cout << "error " << one_line(outcome.error()) << std::endl;
  }
  return 0;
}
