// multipart/form-data bodies (RFC 7578, framing of RFC 2046) read as they
// arrive: the reader takes the body in whatever pieces the network gives and
// hands each part's head and data to a sink, so nothing depends on where a
// read ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http_server {

// A header value of the form `value *( ";" name "=" ( token / quoted-string ) )`,
// as Content-Type and Content-Disposition use it. Parameter names are kept in
// lower case (they compare without case); a quoted value has its escapes
// removed.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that lower-case name.
  const std::string* param(std::string_view name) const;
};

// Nothing when the text does not follow that form.
std::optional<HeaderValue> parse_header_value(std::string_view text);

// The boundary of a multipart/form-data content type; nothing when the type
// is another one or names no boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// What a part's Content-Disposition declares.
struct PartHead {
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // Each returns false to end the reading there.
  virtual bool part_begin(const PartHead& head) = 0;
  virtual bool part_data(std::string_view data) = 0;
  virtual bool part_end() = 0;  // the part's data is whole
};

class MultipartReader {
 public:
  MultipartReader(std::string_view boundary, MultipartSink& sink);

  // Takes the next bytes of the body. False once the reading has ended: the
  // body is malformed or the sink asked to stop; later bytes are ignored.
  bool feed(std::string_view bytes);

  // The closing delimiter has been read.
  bool complete() const { return state_ == State::Done; }

  // Why the reading ended before the closing delimiter, when the body was
  // at fault: a short text for the client; empty otherwise.
  const std::string& malformed() const { return malformed_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Done, Ended };

  std::size_t consume(std::string_view input);
  std::size_t scan_for_delimiter(std::string_view input);
  std::size_t after_delimiter(std::string_view input);
  std::size_t headers(std::string_view input);
  std::size_t held_back(std::string_view input) const;
  std::size_t malformed_by(std::string why);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartSink& sink_;
  State state_ = State::Preamble;
  std::string held_;  // bytes that need more input before they can be read
  std::string head_;  // the part's header block so far, from the CRLF before it
  std::string malformed_;
};

}  // namespace velto::http_server
