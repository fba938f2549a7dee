// The store's one clock and its timestamp text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velto::store {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// UTC in RFC 3339 form with "+00:00": 2024-05-06T07:08:09+00:00, with a
// fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string timestamp_text(std::chrono::system_clock::time_point when);

// The current time as timestamp_text.
std::string now_text();

// UTC with milliseconds and the letter Z, as the page writes a run's start and
// end times: 2024-05-06T07:08:09.250Z.
std::string page_time_text(std::chrono::system_clock::time_point when);

// The current time as page_time_text.
std::string now_page_time_text();

// The current time as timestamp_text, for many rows written one after
// another: the text up to the seconds is made again only when the second
// changes, so each row can take its own time at little cost.
class TimestampTexts {
 public:
  const std::string& now();

 private:
  std::int64_t second_ = -1;
  std::string text_;
  std::size_t prefix_ = 0;  // length of the text up to the seconds
};

// For tests: the clock that now_text() reads (empty restores the system clock).
void set_clock_for_tests(Clock clock);

}  // namespace velto::store
