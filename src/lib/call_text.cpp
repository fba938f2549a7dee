#include "lib/call_text.h"

#include "lib/args.h"

namespace velto {

namespace {

// A number too large for a double stops the reading. Inside a member of the
// arguments of a call whose name came first, it is that argument's error.
std::string unreadable_call_error(const BadJson& bad) {
  const auto& at = bad.number_out_of_range_at;
  const Json& call = bad.read_so_far;
  if (at && at->size() == kPathKeys && (*at)[0] == "args" && !(*at)[1].empty() &&
      call.is_object())
    if (auto name = call.find("name"); name != call.end() && name->is_string())
      return argument_error((*at)[1], name->get_ref<const std::string&>(), bad.message);
  return "The call's JSON is not valid: " + bad.message;
}

RawBody bytes_of(const Json& list) {
  RawBody bytes;
  bytes.reserve(list.size());
  for (const auto& b : list) bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
  return bytes;
}

}  // namespace

std::expected<CallText, std::string> read_call_text(std::string_view text) {
  auto parsed = parse_bounded_json(text);
  if (!parsed) return std::unexpected(unreadable_call_error(parsed.error()));
  Json& call = parsed->value;
  // A value nested too deep in a member of the arguments is that member's
  // (an element of an arguments array is read by no argument); anywhere else
  // it is in the call's own shape.
  std::vector<std::string> too_deep;
  for (const auto& path : parsed->too_deep_at) {
    if (path.size() != kPathKeys || path[0] != "args")
      return std::unexpected("The call's JSON is " + too_deep_message());
    if (!path[1].empty()) too_deep.push_back(path[1]);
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
  out.too_deep = std::move(too_deep);
  return out;
}

}  // namespace velto
