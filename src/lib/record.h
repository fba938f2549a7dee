// Records: plain structs described once by their JSON keys, read and written
// the way the page and the database expect.
//
// Reading an object takes its members in ascending byte order of their keys,
// so the first bad value in that order decides the error; unknown keys are
// skipped; afterwards the first missing field in field order is reported
// ("missing field `x`"), except std::optional fields, which count as null when
// missing. An array is read as the fields in order and must have exactly as
// many elements. Writing keeps the field order.
//
//   struct Point { std::uint32_t x; float y; };
//   template <> struct RecordSpec<Point> {
//     static constexpr std::string_view name = "Point";
//     static constexpr auto fields = std::tuple{field("x", &Point::x), field("y", &Point::y)};
//   };
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/json_read.h"

namespace velto {

template <class Struct, class Member>
struct FieldSpec {
  std::string_view key;
  Member Struct::*member;
  using type = Member;
};

template <class Struct, class Member>
constexpr FieldSpec<Struct, Member> field(std::string_view key, Member Struct::*member) {
  return {key, member};
}

template <class T>
struct RecordSpec;  // specialised by each record

template <class T>
concept Record = requires { RecordSpec<T>::fields; RecordSpec<T>::name; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
OJson write_value(const T& value);

template <class T>
OJson write_value(const T& value) {
  if constexpr (Record<T>) {
    OJson out = OJson::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = write_value(value.*(f.member))), ...); },
               RecordSpec<T>::fields);
    return out;
  } else if constexpr (is_optional<T>::value) {
    return value ? write_value(*value) : OJson(nullptr);
  } else if constexpr (std::is_same_v<T, float>) {
    return OJson(shortest_double(value));
  } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
    OJson out = OJson::array();
    for (const auto& element : value) out.push_back(write_value(element));
    return out;
  } else {
    return OJson(value);
  }
}

template <Record T>
OJson write_record(const T& value) {
  return write_value(value);
}

namespace detail {

template <Record T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordSpec<T>::fields)>>;

template <Record T>
Read<T> read_record_object(const Json& v) {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr std::size_t n = field_count<T>;
  T out{};
  bool seen[n] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {  // Json objects iterate in byte order
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == it.key()
                  ? (([&] {
                       using M = typename std::decay_t<decltype(std::get<I>(fields))>::type;
                       auto r = read_json<M>(it.value());
                       if (r) out.*(std::get<I>(fields).member) = std::move(*r);
                       else error = r.error();
                       seen[I] = true;
                     })(),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (error) return std::unexpected(*error);
  }
  std::optional<std::string> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             using M = typename std::decay_t<decltype(std::get<I>(fields))>::type;
             if (!seen[I] && !is_optional<M>::value) {
               missing = "missing field `" + std::string(std::get<I>(fields).key) + "`";
               return true;
             }
             return false;
           })() ||
           ...);
  }(std::make_index_sequence<n>{});
  if (missing) return std::unexpected(*missing);
  return out;
}

template <Record T>
Read<T> read_record_array(const Json& v) {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr std::size_t n = field_count<T>;
  T out{};
  std::optional<std::string> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             using M = typename std::decay_t<decltype(std::get<I>(fields))>::type;
             if (I >= v.size()) {
               // Elements are read in order, so a bad element before the end wins.
               error = "invalid length " + std::to_string(v.size()) + ", expected struct " +
                       std::string(RecordSpec<T>::name) + " with " + std::to_string(n) +
                       " elements";
               return true;
             }
             auto r = read_json<M>(v[I]);
             if (!r) {
               error = r.error();
               return true;
             }
             out.*(std::get<I>(fields).member) = std::move(*r);
             return false;
           })() ||
           ...);
  }(std::make_index_sequence<n>{});
  if (error) return std::unexpected(*error);
  if (v.size() > n)
    return std::unexpected("invalid length " + std::to_string(v.size()) +
                           ", expected fewer elements in array");
  return out;
}

}  // namespace detail

template <Record T>
struct JsonReader<T> {
  static Read<T> read(const Json& v) {
    if (v.is_object()) return detail::read_record_object<T>(v);
    if (v.is_array()) return detail::read_record_array<T>(v);
    return std::unexpected(invalid_type(v, "struct " + std::string(RecordSpec<T>::name)));
  }
};

template <Record T>
Read<T> read_record(const Json& v) {
  return read_json<T>(v);
}

}  // namespace velto
