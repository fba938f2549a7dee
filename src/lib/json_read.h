// Strict reading of JSON values into C++ values, with the JSON reader's
// messages ("invalid type: string \"0\", expected i64"). No conversion happens
// between kinds: an integer type takes only a JSON integer written without a
// fraction or exponent and within its range, null is accepted only by
// std::optional, and floats take any number (narrowed to the nearest float).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/json.h"

namespace velto {

template <class T>
using Read = std::expected<T, std::string>;

template <class T>
struct JsonReader;  // specialised per type below and by records

template <class T>
Read<T> read_json(const Json& value) {
  return JsonReader<T>::read(value);
}

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else return "f64";
}

template <>
struct JsonReader<bool> {
  static Read<bool> read(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonReader<std::string> {
  static Read<std::string> read(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type(v, "a string"));
  }
};

// A text read in place: it lives as long as the JSON value it was read from.
template <>
struct JsonReader<std::string_view> {
  static Read<std::string_view> read(const Json& v) {
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
    return std::unexpected(invalid_type(v, "a string"));
  }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct JsonReader<T> {
  static Read<T> read(const Json& v) {
    constexpr auto name = type_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " +
                             std::string(name));
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max())
          return static_cast<T>(n);
      } else {
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max())
          return static_cast<T>(n);
      }
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " +
                             std::string(name));
    }
    return std::unexpected(invalid_type(v, name));
  }
};

// A float takes the float nearest to the number: beyond the type's range that
// is its largest value of the same sign (a plain conversion of such a double
// is undefined).
template <std::floating_point T>
struct JsonReader<T> {
  static Read<T> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, type_name<T>()));
    const double number = v.get<double>();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (number > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
      if (number < std::numeric_limits<T>::lowest()) return std::numeric_limits<T>::lowest();
    }
    return static_cast<T>(number);
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = read_json<T>(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = read_json<T>(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

}  // namespace velto
