#include "image_processing/naming.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::image {

namespace {

struct FormatRow {
  std::string_view name;
  OutputFormat format;
};

constexpr std::array kOutputFormats = {
    FormatRow{"avif", {"avif", "AVIF"}}, FormatRow{"bmp", {"bmp", "BMP"}},
    FormatRow{"dib", {"bmp", "BMP"}},    FormatRow{"exr", {"exr", "EXR"}},
    FormatRow{"gif", {"gif", "GIF"}},    FormatRow{"heic", {"heic", "HEIC"}},
    FormatRow{"heif", {"heic", "HEIC"}}, FormatRow{"j2c", {"j2c", "J2C"}},
    FormatRow{"j2k", {"j2k", "J2K"}},    FormatRow{"jp2", {"jp2", "JP2"}},
    FormatRow{"jpc", {"jp2", "JP2"}},    FormatRow{"jpg", {"jpg", "JPEG"}},
    FormatRow{"jpeg", {"jpg", "JPEG"}},  FormatRow{"miff", {"miff", "MIFF"}},
    FormatRow{"mng", {"mng", "MNG"}},    FormatRow{"pbm", {"pbm", "PBM"}},
    FormatRow{"pgm", {"pgm", "PGM"}},    FormatRow{"png", {"png", "PNG"}},
    FormatRow{"pnm", {"pnm", "PNM"}},    FormatRow{"ppm", {"ppm", "PPM"}},
    FormatRow{"psd", {"psd", "PSD"}},    FormatRow{"svg", {"svg", "SVG"}},
    FormatRow{"tga", {"tga", "TGA"}},    FormatRow{"tif", {"tiff", "TIFF"}},
    FormatRow{"tiff", {"tiff", "TIFF"}}, FormatRow{"webp", {"webp", "WEBP"}},
    FormatRow{"xbm", {"xbm", "XBM"}},    FormatRow{"xpm", {"xpm", "XPM"}},
    FormatRow{"xwd", {"xwd", "XWD"}},
};
constexpr OutputFormat kDefaultFormat{"jpg", "JPEG"};

constexpr std::array<std::string_view, 9> kQualityFormats = {"JPEG", "PNG", "WEBP", "AVIF", "HEIC",
                                                             "JP2",  "J2K", "J2C",  "TIFF"};

// The largest resolution, in pixels per inch, that a format's header holds;
// a larger one would wrap or be dropped. JFIF's density and PSD's 16.16
// fixed-point field have 16 bits of whole dots per inch. PNG's pHYs and
// BMP's header hold pixels per metre in 31 bits (PNG's integers stop at
// 2^31 - 1, BMP's are signed): (2^31 - 1) x 0.0254, rounded down. TIFF's
// rational has a 32-bit numerator and the value goes to the encoder as a
// float: the largest float below 2^32. MIFF writes the number as text, and
// the other formats store no resolution.
constexpr double kSixteenBitDpi = 65535;
constexpr double kPerMetreDpi = 54546084;
constexpr double kTiffDpi = 4294967040;
constexpr std::array<std::pair<std::string_view, double>, 5> kResolutionLimits = {{
    {"JPEG", kSixteenBitDpi},
    {"PSD", kSixteenBitDpi},
    {"PNG", kPerMetreDpi},
    {"BMP", kPerMetreDpi},
    {"TIFF", kTiffDpi},
}};

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// Splits a path into its normal components the way the file system reads
// it: empty and "." parts vanish, ".." stays (it names no file).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// (stem, extension) of a file name: split at the last dot, unless the dot
// is the first character.
std::pair<std::string, std::optional<std::string>> split_at_dot(const std::string& name) {
  if (name == "..") return {name, std::nullopt};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

OutputFormat output_format_for(std::string_view output_format) {
  const std::string lower = unicode_lower(output_format);
  for (const auto& row : kOutputFormats)
    if (row.name == lower) return row.format;
  return kDefaultFormat;
}

bool is_quality_format(std::string_view magick_name) {
  for (auto name : kQualityFormats)
    if (name == magick_name) return true;
  return false;
}

double output_resolution(std::string_view magick_name, double dpi) {
  if (!(dpi > 0)) return 72.0;  // NaN fails the test too
  for (auto [name, limit] : kResolutionLimits)
    if (name == magick_name) return std::min(dpi, limit);
  return dpi;
}

std::optional<std::string> path_file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::optional<std::string> path_stem(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).first;
}

std::optional<std::string> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  return split_at_dot(*name).second;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    U8_NEXT(text.data(), i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// "{", one or more "#", ":", one or more decimal digits (any Unicode
// decimal digits: ICU's \d is Unicode's Nd), "}".
constexpr const char* kCounterToken = "\\{(#+):(\\d+)\\}";

std::string counter_text(std::size_t hashes, const std::string& digits, std::uint64_t index) {
  constexpr std::size_t kMaxWidth = 65535;
  const std::size_t width = std::min(hashes, kMaxWidth);
  std::uint64_t start = 1;
  std::uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec == std::errc() && end == digits.data() + digits.size()) start = parsed;
  std::string number = std::to_string(start + index);  // wraps modulo 2^64
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return number;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(text, at, hit - at).append(to);
  out.append(text, at);
  return out;
}

std::string replace_counter(const std::string& text, std::uint64_t index) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(
      new icu::RegexMatcher(icu::UnicodeString(kCounterToken), input, 0, status));
  if (U_FAILURE(status) || !matcher->find()) return replace_all(text, "{index}", "1");
  std::string digits;
  matcher->group(2, status).toUTF8String(digits);
  const auto hashes = static_cast<std::size_t>(matcher->end(1, status) - matcher->start(1, status));
  // Every token takes the first one's counter; the counter text is digits
  // only, so it needs no escaping as a replacement.
  const std::string counter = counter_text(hashes, digits, index);
  std::string out;
  matcher->replaceAll(icu::UnicodeString::fromUTF8(counter), status).toUTF8String(out);
  if (U_FAILURE(status)) return text;
  return out;
}

std::string two_digits(unsigned value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

std::string replace_dates(std::string text, std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  text = replace_all(std::move(text), "{year}", std::to_string(static_cast<int>(date.year())));
  text = replace_all(std::move(text), "{month}", two_digits(static_cast<unsigned>(date.month())));
  return replace_all(std::move(text), "{day}", two_digits(static_cast<unsigned>(date.day())));
}

}  // namespace

std::string apply_rename_pattern(std::string_view pattern, std::string_view stem,
                                 std::string_view extension, std::uint64_t index,
                                 std::chrono::system_clock::time_point now) {
  std::string text = replace_all(std::string(pattern), "{original_name}", stem);
  text = replace_all(std::move(text), "{original_ext}", extension);
  text = replace_counter(text, index);
  text = replace_dates(std::move(text), now);
  for (std::string_view token :
       {"{camera}", "{lens}", "{aperture}", "{shutter}", "{iso}", "{focal_length}"})
    text = replace_all(std::move(text), token, "Unknown");
  return text;
}

OutputName output_name(std::string_view input_path, const ProcessingSettings& settings,
                       std::uint64_t index, std::chrono::system_clock::time_point now) {
  auto stem = path_stem(input_path);
  if (!stem || !is_valid_utf8(*stem)) stem = "image";
  auto extension = path_extension(input_path);
  if (!extension || !is_valid_utf8(*extension)) extension = "";
  const OutputFormat format = output_format_for(settings.output_format);
  std::string name = *stem;
  if (settings.rename_enabled && !settings.rename_pattern.empty())
    name = apply_rename_pattern(settings.rename_pattern, *stem, *extension, index, now);
  return {name + "." + std::string(format.extension), format.magick_name};
}

namespace {
std::mutex clock_mutex;
std::optional<std::chrono::system_clock::time_point> fixed_clock;
}  // namespace

std::chrono::system_clock::time_point naming_now() {
  std::lock_guard lock(clock_mutex);
  return fixed_clock.value_or(std::chrono::system_clock::now());
}

void set_naming_clock_for_tests(std::optional<std::chrono::system_clock::time_point> fixed) {
  std::lock_guard lock(clock_mutex);
  fixed_clock = fixed;
}

}  // namespace velto::image
