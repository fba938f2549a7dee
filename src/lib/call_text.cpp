#include "lib/call_text.h"

namespace velto {

namespace {

RawBody bytes_of(const Json& list) {
  RawBody bytes;
  bytes.reserve(list.size());
  for (const auto& b : list) bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
  return bytes;
}

}  // namespace

std::expected<CallText, std::string> read_call_text(std::string_view text) {
  // The arguments nest as deep as they may when read on their own: the call
  // object around them does not count.
  auto parsed = parse_bounded_json(text, 1);
  if (!parsed) return std::unexpected("The call's JSON is not valid: " + parsed.error().message);
  Json& call = parsed->value;
  // What could not be read in a member of the arguments is that member's (an
  // element of an arguments array, or the arguments themselves when they are
  // no object, is read by no argument). A huge number anywhere else is an
  // unread member; a value nested too deep there is in the call's own shape.
  UnreadableMembers unreadable;
  for (auto& [path, message] : parsed->unreadable) {
    if (path.size() == kPathKeys && path[0] == "args") {
      if (!path[1].empty()) unreadable.emplace(path[1], message);
    } else if (message == too_deep_message()) {
      return std::unexpected("The call's JSON is " + too_deep_message());
    }
  }
  if (!call.is_object()) return std::unexpected("A call must name a command");
  auto name = call.find("name");
  if (name == call.end() || !name->is_string())
    return std::unexpected("A call must name a command");

  CallText out;
  out.name = std::move(name->get_ref<std::string&>());
  if (auto bytes = call.find("bytes"); bytes != call.end() && bytes->is_array())
    out.body = bytes_of(*bytes);
  else if (auto args = call.find("args"); args != call.end())
    out.body = std::move(*args);
  out.unreadable = std::move(unreadable);
  return out;
}

}  // namespace velto
