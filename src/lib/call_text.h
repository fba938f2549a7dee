// A call as the page's bridge script sends it, one JSON text:
//
//   {"name": "save_setting", "args": {...}}   or   {"name": ..., "bytes": [1, 2, 3]}
//
// read into the command name and its body. A text that cannot be read reaches
// no command: it is answered with the error text instead.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"

namespace velto {

struct CallText {
  std::string name;
  CallBody body = Json::object();
};

std::expected<CallText, std::string> read_call_text(std::string_view text);

// The error of a call to `command` whose arguments hold a value nested too
// deep at `path` (BoundedJson::too_deep_at, from the arguments' top): that of
// the argument it lies in, or none when it lies in no argument.
std::optional<std::string> too_deep_argument_error(std::span<const std::string> path,
                                                   const std::string& command);

}  // namespace velto
