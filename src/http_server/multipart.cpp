#include "http_server/multipart.h"

#include <algorithm>
#include <cctype>

namespace velto::http_server {

namespace {

// A part's header block longer than this makes the body malformed.
constexpr std::size_t kHeadLimit = 16 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool is_special(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !is_special(c);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A quoted-string whose opening quote is already taken; nothing when it does
// not close. With `escapes`, a backslash escapes a special character.
std::optional<std::string> take_quoted(std::string_view& text, bool escapes) {
  std::string value;
  while (!text.empty()) {
    char c = text.front();
    text.remove_prefix(1);
    if (c == '"') return value;
    // Browsers send a Windows path's backslashes unescaped, so a backslash
    // escapes only a special character (a quote, a backslash, ...).
    if (escapes && c == '\\' && !text.empty() && is_special(text.front())) {
      c = text.front();
      text.remove_prefix(1);
    }
    value += c;
  }
  return std::nullopt;
}

// What may follow a quoted value: blanks, then the next semicolon or the end.
bool ends_param(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == ';';
}

// One `name = value` after its semicolon; false when it is malformed.
bool take_param(std::string_view& text, HeaderValue& out) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  if (n == 0) return false;
  std::string name = lower(text.substr(0, n));
  text = trim(text.substr(n));
  if (text.empty() || text.front() != '=') return false;
  text = trim(text.substr(1));
  std::string value;
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    // Browsers escape nothing in a file name (a quote becomes %22), so one
    // ending in a backslash reads as an escaped quote that never closes; the
    // value is then read again with its backslashes as they stand.
    std::string_view rest = text;
    auto quoted = take_quoted(rest, true);
    if (!quoted || !ends_param(rest)) {
      rest = text;
      quoted = take_quoted(rest, false);
      if (!quoted || !ends_param(rest)) return false;
    }
    value = std::move(*quoted);
    text = trim(rest);
  } else {
    const auto end = std::min(text.find(';'), text.size());
    value = trim(text.substr(0, end));
    text.remove_prefix(end);
  }
  out.params.emplace_back(std::move(name), std::move(value));
  return true;
}

std::optional<PartHead> parse_part_head(std::string_view block) {
  // Header fields, with obsolete continuation lines joined to their field.
  std::vector<std::string> fields;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (!line.empty() && is_space(line.front()) && !fields.empty())
      fields.back().append(" ").append(trim(line));
    else
      fields.emplace_back(line);
  }
  PartHead head;
  bool seen = false;
  for (const std::string& field : fields) {
    const auto colon = field.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view field_name = trim(std::string_view(field).substr(0, colon));
    if (field_name.empty()) return std::nullopt;
    if (seen || !same_ignoring_case(field_name, "content-disposition")) continue;
    seen = true;
    const auto disposition = parse_header_value(std::string_view(field).substr(colon + 1));
    if (!disposition) return std::nullopt;
    if (const std::string* name = disposition->param("name")) head.name = *name;
    if (const std::string* filename = disposition->param("filename")) head.filename = *filename;
  }
  return head;
}

}  // namespace

const std::string* HeaderValue::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

std::optional<HeaderValue> parse_header_value(std::string_view text) {
  HeaderValue out;
  const auto semicolon = std::min(text.find(';'), text.size());
  out.value = trim(text.substr(0, semicolon));
  text.remove_prefix(semicolon);
  while (!text.empty()) {
    text = trim(text.substr(1));  // past the semicolon
    if (text.empty() || text.front() == ';') continue;
    if (!take_param(text, out)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> form_boundary(std::string_view content_type) {
  const auto type = parse_header_value(content_type);
  if (!type || !same_ignoring_case(type->value, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = type->param("boundary");
  if (boundary == nullptr || boundary->empty()) return std::nullopt;
  return *boundary;
}

// The body's opening dash-boundary has no line break before it; the CRLF held
// from the start lets it be found like every later delimiter.
MultipartReader::MultipartReader(std::string_view boundary, MultipartSink& sink)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), held_("\r\n") {}

bool MultipartReader::feed(std::string_view input) {
  // Bytes are read where they lie; only what must wait for more input (the
  // start of a delimiter at the end of a read) is copied, a few at a time.
  while (!input.empty() && state_ != State::Ended) {
    if (held_.empty()) {
      input.remove_prefix(consume(input));
      if (state_ != State::Ended) held_.assign(input);
      break;
    }
    const std::size_t take = std::min(input.size(), delimiter_.size() + 2);
    held_.append(input.substr(0, take));
    input.remove_prefix(take);
    held_.erase(0, consume(held_));
  }
  return state_ != State::Ended;
}

// Reads as far as `input` allows; answers how many bytes were used. Every
// state uses at least one byte of an input of delimiter_.size() + 2 bytes, so
// what is left over is always short.
std::size_t MultipartReader::consume(std::string_view input) {
  std::size_t used = 0;
  while (used < input.size() && state_ != State::Ended) {
    const std::string_view rest = input.substr(used);
    std::size_t n = 0;
    switch (state_) {
      case State::Preamble:
      case State::Data:
        n = scan_for_delimiter(rest);
        break;
      case State::AfterDelimiter:
        n = after_delimiter(rest);
        break;
      case State::Headers:
        n = headers(rest);
        break;
      case State::Done:  // the epilogue is not read
      case State::Ended:
        n = rest.size();
        break;
    }
    if (n == 0) break;
    used += n;
  }
  return state_ == State::Ended ? input.size() : used;
}

std::size_t MultipartReader::scan_for_delimiter(std::string_view input) {
  const bool in_part = state_ == State::Data;
  const auto found = input.find(delimiter_);
  const std::size_t data =
      found == std::string_view::npos ? input.size() - held_back(input) : found;
  if (in_part && data > 0 && !sink_.part_data(input.substr(0, data))) {
    state_ = State::Ended;
    return 0;
  }
  if (found == std::string_view::npos) return data;
  if (in_part && !sink_.part_end()) {
    state_ = State::Ended;
    return 0;
  }
  state_ = State::AfterDelimiter;
  return found + delimiter_.size();
}

std::size_t MultipartReader::malformed_by(std::string why) {
  malformed_ = std::move(why);
  state_ = State::Ended;
  return 0;
}

// The longest end of `input` that could begin a delimiter.
std::size_t MultipartReader::held_back(std::string_view input) const {
  const std::string_view delimiter = delimiter_;
  for (std::size_t k = std::min(input.size(), delimiter.size() - 1); k > 0; --k)
    if (input.substr(input.size() - k) == delimiter.substr(0, k)) return k;
  return 0;
}

// After a delimiter: "--" closes the body; otherwise optional padding and a
// line break open the next part's header block.
std::size_t MultipartReader::after_delimiter(std::string_view input) {
  if (is_space(input[0])) return 1;
  if (input.size() < 2) return 0;
  if (input[0] == '-' && input[1] == '-') {
    state_ = State::Done;
  } else if (input[0] == '\r' && input[1] == '\n') {
    state_ = State::Headers;
    head_ = "\r\n";
  } else {
    return malformed_by("a boundary line is followed by something other than a line break");
  }
  return 2;
}

// Gathers the header block up to its empty line, from the line break that
// ended the delimiter's line, so that a part without headers is seen too.
std::size_t MultipartReader::headers(std::string_view input) {
  const std::size_t before = head_.size();
  head_.append(input.substr(0, kHeadLimit + 4 - before));
  const auto end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
  if (end == std::string::npos) {
    if (head_.size() < kHeadLimit + 4) return head_.size() - before;
    return malformed_by("a part's headers are longer than 16 KiB");
  }
  const auto head = parse_part_head(end < 2 ? "" : std::string_view(head_).substr(2, end - 2));
  if (!head)
    return malformed_by(
        "a part's headers cannot be read (a \" in a quoted file name must be sent as \\\" or %22)");
  head_.clear();
  state_ = State::Data;
  if (!sink_.part_begin(*head)) {
    state_ = State::Ended;
    return 0;
  }
  return end + 4 - before;
}

}  // namespace velto::http_server
