// JSON types used across the program.
//
// Arguments arrive as `Json`, whose objects keep their keys in byte order (the
// order in which records read their members). Answers and records are written
// as `OJson`, which keeps the order in which fields were inserted.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// What a command gives back: a JSON answer or a plain error text.
using Outcome = std::expected<OJson, std::string>;

// How deeply a value read from a caller's text may nest. No command takes more
// than a few levels, while copying, comparing, writing and destroying a value
// recurse once per level: a bound here keeps the caller away from our stack.
inline constexpr std::size_t kMaxNesting = 64;

// How many member keys of a path to a value are kept: the call's member and
// the argument's key.
inline constexpr std::size_t kPathKeys = 2;

// A value that the reader could not take whole: a container nested deeper
// than kMaxNesting (left out) or a number too large for a double (read as
// 0). `path` holds the first kPathKeys member keys of the path that leads to
// it from the top ("" for an element of an array); `message` says what it was.
struct Unreadable {
  std::vector<std::string> path;
  std::string message;
};

// JSON text read without recursion. Nesting counts from the value that
// `outer_levels` containers down holds: a call that wraps its arguments in
// one object reads them with outer_levels 1, so that they may nest as deep as
// when they are read on their own. `unreadable` lists, in text order, what
// was left out of the value read, once per path with its first fault: a
// member read again replaces the earlier value, faults and all. The whole
// text is read, a NUL byte included.
struct BoundedJson {
  Json value;
  std::vector<Unreadable> unreadable;
};

// Text that is not JSON: the reader's message (where and what, without the
// text read).
struct BadJson {
  std::string message;
};

std::expected<BoundedJson, BadJson> parse_bounded_json(std::string_view text,
                                                       std::size_t outer_levels = 0);

// "nested deeper than 64 levels"
std::string too_deep_message();

// Serialises without throwing: invalid UTF-8 becomes U+FFFD.
std::string dump_json(const OJson& value);
std::string dump_json(const Json& value);

// The JSON reader's way of naming a value it did not expect, for example
// `string "0"`, `integer `70000``, `floating point `1.5``, `null`, `map`.
std::string describe_value(const Json& value);

// "invalid type: {value}, expected {what}"
std::string invalid_type(const Json& value, std::string_view expected);

// A float written with the shortest text that reads back as the same float,
// widened to double so that the JSON writer prints 0.1 rather than
// 0.10000000149011612.
double shortest_double(float value);

}  // namespace velto
