// The one door through which the page reaches the native side.
//
// A call carries the command name, its arguments (JSON, or a raw byte body,
// which no command accepts), a reply answered exactly once, and the
// application handle and upload-server slot of the window it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http_server/app_state.h"
#include "lib/app_handle.h"
#include "lib/json.h"

namespace velto {

using RawBody = std::vector<std::uint8_t>;
using CallBody = std::variant<Json, RawBody>;
using Reply = std::function<void(Outcome)>;

// Members of the arguments whose values could not be read whole (nested too
// deep, a number too large for a double), each with what was wrong: an
// argument that reads one of them fails with that.
using UnreadableMembers = std::map<std::string, std::string, std::less<>>;

struct Call {
  std::string name;
  CallBody body = Json::object();
  Reply reply;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<http_server::AppStateSlot> state;
  UnreadableMembers unreadable = {};
};

// What a command body gets besides its keyed arguments.
struct CommandContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<http_server::AppStateSlot> state;
  UnreadableMembers unreadable = {};
};

enum class Mode { Inline, Task };

// Reads the arguments of `command` from `body` and runs the command.
using Handler = std::function<Outcome(const CallBody& body, const std::string& command,
                                      CommandContext& context)>;

struct CommandEntry {
  std::string_view name;
  Mode mode;
  Handler handler;  // empty while the command is not built: the name is then unknown
};

// The fifty commands in comparison order.
const std::vector<CommandEntry>& command_table();

// Runs an inline command at once, or starts a task command on the worker pool
// and returns without waiting. False when no entry matched; the call is then
// released unanswered.
bool invoke_handler(Call call);

// invoke_handler over another table (tests use fake commands).
bool invoke_in(const std::vector<CommandEntry>& table, Call call);

// invoke_handler, answering an unknown name with "Command {name} not found",
// as the bridge does.
void dispatch(Call call);

// Blocks until every task started so far has finished (for tools and tests).
void wait_for_tasks();

}  // namespace velto
