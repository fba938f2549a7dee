/*
 * Turns time points into the two UTC text forms the store writes, and reads the current time from
 * one source that tests can replace. current_time takes the mutex on every read, so a clock being
 * swapped by set_clock_for_tests on another thread is never called half-replaced. now_text,
 * now_page_time_text and TimestampTexts::now all read the time through it. TimestampTexts keeps
 * the text of the last whole second and, within that second, only swaps the fraction.
 */
#include "store/clock.h"

#include <cstdio>
#include <mutex>

namespace velto::store {

namespace {

std::mutex clock_mutex;
Clock test_clock;

// Picks the shortest of 3, 6 or 9 digits that shows the nanoseconds exactly: 250'000'000 gives
// ".250", 1'500'000 gives ".001500", 1'500 gives ".000001500", and 0 gives no fraction at all.
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  if (nanos % 1'000'000 == 0)
    std::snprintf(buf, sizeof buf, ".%03lld", (long long)(nanos / 1'000'000));
  else if (nanos % 1'000 == 0)
    std::snprintf(buf, sizeof buf, ".%06lld", (long long)(nanos / 1'000));
  else
    std::snprintf(buf, sizeof buf, ".%09lld", (long long)nanos);
  return buf;
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto nanos_total = duration_cast<nanoseconds>(when.time_since_epoch());
  auto day = floor<days>(nanos_total);
  year_month_day date{sys_days{day}};
  hh_mm_ss time{nanos_total - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), (long long)time.hours().count(),
                (long long)time.minutes().count(), (long long)time.seconds().count());
  return buf + fraction_text(time.subseconds().count()) + "+00:00";
}

std::string page_time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring to milliseconds drops any finer part rather than rounding it, and the three-digit
  // fraction is written even when it is zero, as in ".000Z".
  auto millis_total = floor<milliseconds>(when.time_since_epoch());
  auto day = floor<days>(millis_total);
  year_month_day date{sys_days{day}};
  hh_mm_ss time{millis_total - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), (long long)time.hours().count(),
                (long long)time.minutes().count(), (long long)time.seconds().count(),
                (long long)time.subseconds().count());
  return buf;
}

namespace {

std::chrono::system_clock::time_point current_time() {
  std::lock_guard lock(clock_mutex);
  return test_clock ? test_clock() : std::chrono::system_clock::now();
}

}  // namespace

std::string now_text() { return timestamp_text(current_time()); }

std::string now_page_time_text() { return page_time_text(current_time()); }

const std::string& TimestampTexts::now() {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(current_time().time_since_epoch()).count();
  // A time before the epoch gets second -1, which the check below always treats as new, so such
  // times are formatted in full every call.
  const std::int64_t second = nanos >= 0 ? nanos / 1'000'000'000 : -1;
  if (second < 0 || second != second_) {
    text_ = timestamp_text(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(nanos))));
    second_ = second;
    // prefix_ ends right after the seconds whether or not a fraction was written: in
    // "2024-05-06T07:08:09.250+00:00" the cut is at the dot, at index 19.
    prefix_ = text_.find('+');
    if (auto dot = text_.rfind('.', prefix_); dot != std::string::npos) prefix_ = dot;
    return text_;
  }
  // Same second as last time: cut back to the seconds and append the new fraction and offset. The
  // returned reference changes on the next call.
  text_.resize(prefix_);
  text_ += fraction_text(nanos % 1'000'000'000);
  text_ += "+00:00";
  return text_;
}

void set_clock_for_tests(Clock clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

}  // namespace velto::store
