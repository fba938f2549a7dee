// A call as the page's bridge script sends it, one JSON text:
//
//   {"name": "save_setting", "args": {...}}   or   {"name": ..., "bytes": [1, 2, 3]}
//
// read into the command name and its body. A text that cannot be read reaches
// no command: it is answered with the error text instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"

namespace velto {

struct CallText {
  std::string name;
  CallBody body = Json::object();
  // Members of the arguments that could not be read whole: refused only when
  // the command reads them (Call::unreadable).
  UnreadableMembers unreadable;
};

std::expected<CallText, std::string> read_call_text(std::string_view text);

}  // namespace velto
