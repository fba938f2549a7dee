// The page's way in and the native side's way out: command calls arrive as
// script messages with a reply, built-in calls are served here, the program's
// own go to the dispatcher; events go to the page as arguments of a page
// function.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "platform/gtk/shell_state.h"

namespace velto::platform::gtk {

class Bridge {
 public:
  explicit Bridge(ShellState& shell) : shell_(shell) {}

  // Registers the message channel and injects the page-side scripts.
  void attach(WebKitUserContentManager* content);

  // Delivers an event to the page's listeners of that name. Main thread.
  void deliver(std::string_view event, const std::string& payload_json);

  // Whether the page listens to `event` now.
  bool listens(std::string_view event) const {
    auto it = listeners_.find(event);
    return it != listeners_.end() && !it->second.empty();
  }

  // A new document has no listeners.
  void forget_listeners() { listeners_.clear(); }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(std::string_view text, Reply reply);
  Outcome builtin(const std::string& name, const Json& args);
  Outcome window_builtin(std::string_view command);

  ShellState& shell_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
};

}  // namespace velto::platform::gtk
