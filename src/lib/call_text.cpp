#include "lib/call_text.h"

#include "lib/args.h"

namespace velto {

namespace {

// Where a value nested too deep sits decides the text: inside an argument it
// is that argument's error, anywhere else the call's.
std::string too_deep_error(const Json& call, const std::vector<std::string>& path) {
  const auto name = call.find("name");
  if (!path.empty() && path[0] == "args" && name != call.end() && name->is_string())
    if (auto error = too_deep_argument_error(std::span(path).subspan(1),
                                             name->get_ref<const std::string&>()))
      return *error;
  return "The call's JSON is " + too_deep_message();
}

RawBody bytes_of(const Json& list) {
  RawBody bytes;
  bytes.reserve(list.size());
  for (const auto& b : list) bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
  return bytes;
}

}  // namespace

std::optional<std::string> too_deep_argument_error(std::span<const std::string> path,
                                                   const std::string& command) {
  if (path.empty() || path[0].empty()) return std::nullopt;
  return argument_error(path[0], command, too_deep_message());
}

std::expected<CallText, std::string> read_call_text(std::string_view text) {
  auto parsed = parse_bounded_json(text);
  if (!parsed) return std::unexpected("The call's JSON is not valid: " + parsed.error());
  Json& call = parsed->value;
  if (parsed->too_deep_at) return std::unexpected(too_deep_error(call, *parsed->too_deep_at));
  if (!call.is_object()) return std::unexpected("A call must name a command");
  auto name = call.find("name");
  if (name == call.end() || !name->is_string())
    return std::unexpected("A call must name a command");

  CallText out{std::move(name->get_ref<std::string&>())};
  if (auto bytes = call.find("bytes"); bytes != call.end() && bytes->is_array())
    out.body = bytes_of(*bytes);
  else if (auto args = call.find("args"); args != call.end())
    out.body = std::move(*args);
  return out;
}

}  // namespace velto
