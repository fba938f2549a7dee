// JSON types used across the program.
//
// Arguments arrive as `Json`, whose objects keep their keys in byte order (the
// order in which records read their members). Answers and records are written
// as `OJson`, which keeps the order in which fields were inserted.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// JSON text read without recursion. A value that would open a container deeper
// than kMaxNesting is left out; `too_deep_at` then holds, once each, the first
// kPathKeys member keys of the paths that lead to such values from the top
// ("" for an element of an array).
struct BoundedJson {
  Json value;
  std::vector<std::vector<std::string>> too_deep_at;
};

// Text that could not be read: the reader's message (where and what, without
// the text read), and for a number too large for a double, the first
// kPathKeys member keys of the path to it and the value as read up to there.
struct BadJson {
  std::string message;
  std::optional<std::vector<std::string>> number_out_of_range_at;
  Json read_so_far;
};

std::expected<BoundedJson, BadJson> parse_bounded_json(std::string_view text);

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
