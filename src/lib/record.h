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

#include <algorithm>
#include <array>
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

// The fields' indices in ascending byte order of their keys: the order in
// which a Json object gives its members, so that the two are matched in one
// walk.
template <Record T>
constexpr auto fields_by_key() {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr std::size_t n = field_count<T>;
  std::array<std::string_view, n> keys{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((keys[I] = std::get<I>(fields).key), ...);
  }(std::make_index_sequence<n>{});
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::array<std::pair<std::string_view, std::size_t>, n> sorted{};
  for (std::size_t i = 0; i < n; ++i) sorted[i] = {keys[order[i]], order[i]};
  return sorted;
}

template <Record T>
Read<T> read_record_object(const Json& v) {
  constexpr auto& fields = RecordSpec<T>::fields;
  constexpr std::size_t n = field_count<T>;
  static constexpr auto by_key = fields_by_key<T>();
  T out{};
  bool seen[n] = {};
  std::size_t next = 0;  // the first field in key order not yet passed
  for (auto it = v.begin(); it != v.end(); ++it) {  // Json objects iterate in byte order
    const std::string_view key = it.key();
    while (next < n && by_key[next].first < key) ++next;
    if (next == n) break;
    if (by_key[next].first != key) continue;  // a member no field reads
    const std::size_t index = by_key[next++].second;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (([&] {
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
