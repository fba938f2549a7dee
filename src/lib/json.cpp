#include "lib/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>

namespace velto {

std::string dump_json(const OJson& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A number too large for a double, which the JSON reader refuses outright
// and so ends the whole text: it is taken out before the reading, and known
// again by its place among the text's numbers.
struct HugeNumber {
  std::size_t ordinal;
  std::string text;
};

bool too_large_for_double(const std::string& token) {
  // The reader's own conversion does not depend on the locale either.
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  char* end = nullptr;
  const double value = strtod_l(token.c_str(), &end, c_numbers);
  return end == token.c_str() + token.size() && std::isinf(value);
}

// Each number of `text` (outside strings) that would overflow a double is
// replaced in `copy` by a 0 padded with spaces to the same length, so that the
// rest reads as before, the reader's positions included.
std::vector<HugeNumber> take_out_huge_numbers(std::string_view text, std::string& copy) {
  std::vector<HugeNumber> huge;
  std::size_t ordinal = 0;
  const auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    std::string token(text.substr(i, end - i));
    if (too_large_for_double(token)) {
      if (copy.empty()) copy.assign(text);
      copy.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      huge.push_back({ordinal, std::move(token)});
    }
    ++ordinal;
    i = end;
  }
  return huge;
}

// The reader's events turned into a value, with an explicit stack of the
// containers still open instead of the call stack.
class BoundedBuilder {
 public:
  BoundedBuilder(std::size_t max_open, std::vector<HugeNumber> huge)
      : max_open_(max_open), huge_(std::move(huge)) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return number(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skipped_ == 0) open_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

  BoundedJson take() { return {std::move(root_), std::move(unreadable_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    Json* container;  // stays put: nothing is added to its parent while it is open
    std::string key;  // the member being read, for an object; "" in an array
  };

  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& top = open_.back();
    if (top.container->is_array()) {
      top.container->push_back(std::move(v));
      return &top.container->back();
    }
    Json& member = (*top.container)[top.key];
    member = std::move(v);
    return &member;
  }
  bool put(Json&& v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }
  bool number(Json&& v) {
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == numbers_read_) {
      note(path(), "number overflow parsing '" + huge_[next_huge_].text + "'");
      ++next_huge_;
    }
    ++numbers_read_;
    return put(std::move(v));
  }
  // Once per path and in text order; what lies inside a value left out for
  // its depth goes with it.
  void note(std::vector<std::string> at, std::string message) {
    if (skipped_ > 0 || !noted_.insert(at).second) return;
    unreadable_.push_back({std::move(at), std::move(message)});
  }
  // The first kPathKeys member keys that lead from the top to what is read now.
  std::vector<std::string> path() const {
    std::vector<std::string> keys;
    for (const Level& level : open_) {
      if (keys.size() == kPathKeys) break;
      keys.push_back(level.key);
    }
    return keys;
  }
  bool open(Json&& empty) {
    if (skipped_ > 0 || open_.size() >= max_open_) {
      if (skipped_ == 0) note(path(), too_deep_message());
      ++skipped_;
      return true;
    }
    open_.push_back({place(std::move(empty)), {}});
    return true;
  }
  bool close() {
    if (skipped_ > 0)
      --skipped_;
    else
      open_.pop_back();
    return true;
  }

  const std::size_t max_open_;
  const std::vector<HugeNumber> huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_read_ = 0;
  Json root_;
  std::vector<Level> open_;
  std::size_t skipped_ = 0;  // containers open inside the value being left out
  std::vector<Unreadable> unreadable_;
  std::set<std::vector<std::string>> noted_;
  std::string error_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax
// error while parsing value - invalid literal; last read: '...'" without the
// code in brackets and the text read, which can be as long as the input.
std::string reader_message(std::string what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  if (auto last = what.find("; last read:"); last != std::string::npos) what.erase(last);
  return what;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::expected<BoundedJson, BadJson> parse_bounded_json(std::string_view text,
                                                       std::size_t outer_levels) {
  std::string copy;
  BoundedBuilder builder(kMaxNesting + outer_levels, take_out_huge_numbers(text, copy));
  const std::string_view read = copy.empty() ? text : std::string_view(copy);
  if (!Json::sax_parse(read.begin(), read.end(), &builder))
    return std::unexpected(BadJson{reader_message(builder.error())});
  return builder.take();
}

std::string too_deep_message() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

double shortest_double(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double widened = value;
  std::from_chars(buf, end, widened);
  return widened;
}

}  // namespace velto
