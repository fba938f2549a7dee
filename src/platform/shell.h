// What start-up needs of the desktop shell, and all the program sees of it.
// A backend (platform/gtk) implements it; nothing outside src/platform
// includes a toolkit header.
//
//   auto builder = platform::default_builder();
//   builder->facility(Facility::Opener).manage(slot).invoke_handler(&invoke_handler);
//   auto app = builder->build(std::move(context));   // the window is not shown yet
//   (*app)->run();                                    // never returns
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http_server/app_state.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"

namespace velto::platform {

// The shell's facilities that serve the program's desktop commands.
enum class Facility { Opener, FileSystem, Dialog };

// Runs one of the program's own commands; false when the name is unknown.
using CommandHandler = std::function<bool(Call)>;

// The event the page listens to while it has work to finish before the
// program ends.
inline constexpr const char* kCloseRequestedEvent = "velto://close-requested";
// How long a close waits for the page before the window goes all the same.
inline constexpr unsigned kCloseAnswerMs = 5000;

class App {
 public:
  virtual ~App() = default;
  // Creates the window "main", loads the page and runs the event loop on the
  // calling thread. When the window closes the process ends with exit code 0.
  //
  // A close, by the window manager or by the close_window command, destroys
  // the window at once unless the page listens to kCloseRequestedEvent. Then
  // the page hears it once, and the window goes at the first close after the
  // page has stopped listening, or kCloseAnswerMs after the request.
  [[noreturn]] virtual void run() = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  virtual Builder& facility(Facility facility) = 0;
  // The one managed value: handed to every command call.
  virtual Builder& manage(std::shared_ptr<http_server::AppStateSlot> slot) = 0;
  virtual Builder& invoke_handler(CommandHandler handler) = 0;
  // Runs on the main thread once the window has gone, before the process ends.
  virtual Builder& on_exit(std::function<void()> last) = 0;
  // Opens the display and prepares the web view's environment.
  virtual std::expected<std::unique_ptr<App>, std::string> build(AppContext context) = 0;
};

// The builder of the platform's shell, with the shell's defaults.
std::unique_ptr<Builder> default_builder();

}  // namespace velto::platform
