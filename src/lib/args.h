// Argument kinds of the command table and the binding of a handler function
// to its keyed arguments.
//
//   handler(&check_dir_exists, Text{"path"})
//
// gives a Handler that reads `path` as text and calls
// check_dir_exists(context, path). Arguments are read in order and the first
// failure decides the error.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "lib/dispatcher.h"
#include "lib/json_read.h"
#include "lib/record.h"

namespace velto {

// A JSON value of a given C++ type, required.
template <class T>
struct Required {
  const char* key;
  using value_type = T;
  static constexpr bool optional = false;
};

// Missing or null means none.
template <class T>
struct Optional {
  const char* key;
  using value_type = std::optional<T>;
  static constexpr bool optional = true;
};

using Text = Required<std::string>;
using OptionalText = Optional<std::string>;
using TextList = Required<std::vector<std::string>>;
using I64 = Required<std::int64_t>;
using U64 = Required<std::uint64_t>;
using OptionalU64 = Optional<std::uint64_t>;
using U16 = Required<std::uint16_t>;
template <class T>
using RecordArg = Required<T>;

// The managed upload-server slot: read from the context, never from JSON.
struct StateSlot {
  using value_type = std::shared_ptr<http_server::AppStateSlot>;
};

std::string argument_error(const std::string& key, const std::string& command,
                           const std::string& message);

template <class Kind>
Read<typename Kind::value_type> read_argument(const Kind& kind, const CallBody& body,
                                              const std::string& command, CommandContext& context) {
  using V = typename Kind::value_type;
  if constexpr (std::is_same_v<Kind, StateSlot>) {
    return context.state;
  } else {
    const std::string key = kind.key;
    if (std::holds_alternative<RawBody>(body))
      return std::unexpected(argument_error(key, command,
                                            "command " + command + " expected a value for key " +
                                                key + " but the IPC call used a bytes payload"));
    const Json& args = std::get<Json>(body);
    const Json* member = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) member = &*it;
    }
    if (member == nullptr) {
      if constexpr (Kind::optional)
        return V{};
      else
        return std::unexpected(
            argument_error(key, command, "command " + command + " missing required key " + key));
    }
    if (auto unreadable = context.unreadable.find(key); unreadable != context.unreadable.end())
      return std::unexpected(argument_error(key, command, unreadable->second));
    auto value = read_json<V>(*member);
    if (!value) return std::unexpected(argument_error(key, command, value.error()));
    return std::move(*value);
  }
}

template <class Fn, class... Kinds>
Handler handler(Fn fn, Kinds... kinds) {
  return [fn, kinds...](const CallBody& body, const std::string& command,
                        CommandContext& context) -> Outcome {
    std::tuple<typename Kinds::value_type...> values;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
               auto r = read_argument(std::get<I>(std::tie(kinds...)), body, command, context);
               if (!r) {
                 error = std::move(r.error());
                 return true;
               }
               std::get<I>(values) = std::move(*r);
               return false;
             })() ||
             ...);
    }
    (std::index_sequence_for<Kinds...>{});
    if (error) return std::unexpected(std::move(*error));
    return std::apply([&](auto&... v) { return fn(context, std::move(v)...); }, values);
  };
}

}  // namespace velto
