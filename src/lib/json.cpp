#include "lib/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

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
// again by its place among the text's numbers. The reader reads each number
// before it as a value (it stops at the first number where no value may
// stand), so both count the same numbers.
struct HugeNumber {
  std::size_t ordinal;
  std::string text;
};

// The JSON reader's own tokenizer: what is taken below for a number, a string
// or the end of the text is exactly what the reader takes for one.
using Tokens = nlohmann::detail::lexer<
    Json, nlohmann::detail::iterator_input_adapter<std::string_view::const_iterator>>;
using Token = Tokens::token_type;

// What the reader must see in `copy` instead of `text` to read all of it:
//  - each number too large for a double becomes a zero of the same length
//    that begins as the number does, with its '-' or with a digit ("-1e999"
//    becomes "-0e000", "1E+400" becomes "0e0000"). The reader's positions
//    stay those of the text and so do its tokens: the token before ends
//    where it did, since the same kind of character follows it, and the zero
//    ends where the number did, since after an exponent's digits only a digit
//    goes on and no digit followed the number. A zero where no value may
//    stand is refused there as the number would be;
//  - a NUL byte outside a string, which the reader takes for the end of the
//    text, becomes a byte that the reader refuses there instead.
// Scanning stops at the first byte that begins no token: the reader stops
// there or earlier.
std::vector<HugeNumber> prepare_for_reading(std::string_view text, std::string& copy) {
  std::vector<HugeNumber> huge;
  const auto change = [&](std::size_t at, std::string_view with) {
    if (copy.empty()) copy.assign(text);
    copy.replace(at, with.size(), with);
  };
  Tokens tokens(nlohmann::detail::input_adapter(text.begin(), text.end()));
  for (std::size_t ordinal = 0;;) {
    const Token token = tokens.scan();
    // Just past the token: a number's last character, or the byte that
    // ended the text.
    const std::size_t end = tokens.get_position().chars_read_total;
    if (token == Token::end_of_input) {
      if (end <= text.size()) change(end - 1, "\x01");
      break;
    }
    if (token == Token::parse_error) break;
    if (token != Token::value_float && token != Token::value_integer &&
        token != Token::value_unsigned)
      continue;
    if (token == Token::value_float && !std::isfinite(tokens.get_number_float())) {
      std::string number = tokens.get_token_string();
      const std::size_t sign = number.starts_with('-') ? 1 : 0;
      change(end - number.size(),
             std::string(number, 0, sign) + "0e" + std::string(number.size() - sign - 2, '0'));
      huge.push_back({ordinal, std::move(number)});
    }
    ++ordinal;
  }
  return huge;
}

// How many member keys of a path are kept below the container `depth` levels
// down from the top: a fault's path holds the first kPathKeys keys from the top.
std::size_t keys_kept(std::size_t depth) { return depth < kPathKeys ? kPathKeys - depth : 0; }

// A value that could not be read whole, with the path to it from a container
// and its place in the text.
struct Fault {
  std::string message;
  std::size_t order;
};
using Faults = std::map<std::vector<std::string>, Fault>;

// Keeps the earlier of two faults on one path.
void add_fault(Faults& faults, std::vector<std::string> path, Fault fault) {
  auto [at, added] = faults.try_emplace(std::move(path), fault);
  if (!added && fault.order < at->second.order) at->second = std::move(fault);
}

// The reader's events turned into a value, with an explicit stack of the
// containers still open instead of the call stack. A member read again
// replaces the earlier value, and what could not be read in that value goes
// with it.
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

  BoundedJson take() {
    std::vector<std::pair<std::size_t, Unreadable>> found;
    for (auto& [path, fault] : root_faults_)
      found.push_back({fault.order, {path, std::move(fault.message)}});
    std::ranges::sort(found, {}, &std::pair<std::size_t, Unreadable>::first);
    BoundedJson out{std::move(root_), {}};
    for (auto& [order, unreadable] : found) out.unreadable.push_back(std::move(unreadable));
    return out;
  }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    Json* container;  // stays put: nothing is added to its parent while it is open
    std::string key;  // the member being read, for an object; "" in an array
    // What could not be read in each member read so far ("" for all the
    // elements of an array), by path from here.
    std::map<std::string, Faults> faults;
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
  // A value begins where the top container reads now: an object's member
  // read again loses the earlier value's faults.
  void begin_value() {
    if (open_.empty())
      root_faults_.clear();
    else if (open_.back().container->is_object())
      open_.back().faults.erase(open_.back().key);
  }
  bool put(Json&& v, std::string fault = {}) {
    if (skipped_ > 0) return true;
    begin_value();
    if (!fault.empty()) note(std::move(fault));
    place(std::move(v));
    return true;
  }
  bool number(Json&& v) {
    std::string fault;
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == numbers_read_) {
      fault = "number overflow parsing '" + huge_[next_huge_].text + "'";
      v = 0.0;
      ++next_huge_;
    }
    ++numbers_read_;
    return put(std::move(v), std::move(fault));
  }
  // A fault of the value read now, where the top container reads.
  void note(std::string message) {
    Fault fault{std::move(message), faults_noted_++};
    if (open_.empty()) {
      add_fault(root_faults_, {}, std::move(fault));
      return;
    }
    Level& top = open_.back();
    std::vector<std::string> path;
    if (keys_kept(open_.size() - 1) > 0) path.push_back(top.key);
    add_fault(top.faults[top.key], std::move(path), std::move(fault));
  }
  bool open(Json&& empty) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    begin_value();
    if (open_.size() >= max_open_) {
      note(too_deep_message());
      ++skipped_;
      return true;
    }
    open_.push_back({place(std::move(empty)), {}, {}});
    return true;
  }
  // A container's faults become those of the member that holds it.
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    std::map<std::string, Faults> inside = std::move(open_.back().faults);
    open_.pop_back();
    Faults* into = &root_faults_;
    std::vector<std::string> prefix;
    std::size_t kept = kPathKeys;
    if (!open_.empty()) {
      Level& parent = open_.back();
      into = &parent.faults[parent.key];
      prefix.push_back(parent.key);
      kept = keys_kept(open_.size() - 1);
    }
    for (auto& [member, faults] : inside) {
      for (auto& [path, fault] : faults) {
        std::vector<std::string> whole = prefix;
        whole.insert(whole.end(), path.begin(), path.end());
        whole.resize(std::min(whole.size(), kept));
        add_fault(*into, std::move(whole), std::move(fault));
      }
    }
    return true;
  }

  const std::size_t max_open_;
  const std::vector<HugeNumber> huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_read_ = 0;
  std::size_t faults_noted_ = 0;
  Json root_;
  Faults root_faults_;
  std::vector<Level> open_;
  std::size_t skipped_ = 0;  // containers open inside the value being left out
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
  BoundedBuilder builder(kMaxNesting + outer_levels, prepare_for_reading(text, copy));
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
