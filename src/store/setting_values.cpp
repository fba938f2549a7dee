/*
 * Converts the processing settings to and from the key/value text rows kept for profiles. Each
 * direction walks the RecordSpec field tuple of image::ProcessingSettings, so a field's key and
 * member pointer drive both. Encoding picks an overload by member type: bools become true or
 * false, strings pass through, floats go to fixed notation, and unsigned integers go to decimal.
 * Decoding starts from default_settings and overwrites a field only when its key is present and
 * its text parses strictly for the member's type, so missing or malformed rows fall back to
 * defaults and never fail.
 */
#include "store/setting_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velto::store {

namespace {

template <class F>
std::string float_text(F value) {
  // NaN and the infinities get their own words. is_decimal_number rejects these words, so such a
  // stored value decodes to the field's default.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[512];  // the longest fixed double, 1.8e308, has 309 digits
  // Fixed format with no precision gives the shortest text that reads back to the same value, with
  // no exponent: 72.0 becomes "72" and 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string encode(bool value) { return value ? "true" : "false"; }
std::string encode(const std::string& value) { return value; }
std::string encode(double value) { return float_text(value); }
std::string encode(float value) { return float_text(value); }
// Any unsigned member is widened to uint64 before to_string, so 1920 encodes as "1920" whatever
// the member's width.
template <class T>
requires std::is_unsigned_v<T> std::string encode(T value) {
  return std::to_string(static_cast<std::uint64_t>(value));
}

// Only the exact lowercase words count; "True" or "1" gives nullopt.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading plus is dropped, and a second sign or a minus then fails: "+85" parses, while
  // "++85" and "-85" do not.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and must fit T. "85%" stops early, and a value beyond T's
  // range sets an error; both give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number: optional sign, digits with an optional fraction (either
// side of the point may be empty, not both), optional exponent. No "inf" or
// "nan", no blanks.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, while "." alone
  // fails.
  if (whole + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs digits: "1e" fails and "1e-3" passes.
    if (digits() == 0) return false;
  }
  return i == text.size();
}

template <class F>
std::optional<F> parse_float(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  // from_chars does not accept a leading plus for floating types, so it is stripped after the
  // check has allowed it.
  if (text.front() == '+') text.remove_prefix(1);
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse(const std::string& text) {
  if constexpr (std::is_same_v<T, bool>)
    return parse_bool(text);
  else if constexpr (std::is_same_v<T, std::string>)
    return text;
  else if constexpr (std::is_floating_point_v<T>)
    return parse_float<T>(text);
  else
    return parse_unsigned<T>(text);
}

}  // namespace

image::ProcessingSettings default_settings() {
  image::ProcessingSettings s;
  s.resize_enabled = true;
  s.resize_preset = "custom";
  s.resize_width = 1920;
  s.resize_height = 1080;
  s.resize_mode = "fit";
  s.resize_filter = "Lanczos";
  s.dpi = 72.0;
  s.watermark_enabled = false;
  s.watermark_type = "text";
  s.watermark_text = "COPYRIGHT";
  s.watermark_font_family = "Arial";
  s.watermark_font_size = 24.0f;
  s.watermark_color = "#FFFFFF";
  s.watermark_position = "bottom-right";
  s.watermark_opacity = 70.0f;
  s.watermark_rotation = 0.0f;
  s.watermark_image_path = "";
  s.output_format = "jpg";
  s.output_quality = 85;
  s.output_folder = "./output";
  s.remove_exif = false;
  s.rename_enabled = false;
  s.rename_pattern = "{original_name}";
  s.overwrite_existing = false;
  s.open_output_folder_after_process = true;
  s.clear_list_after_process = false;
  return s;
}

// The fold expression emplaces one pair per field in the tuple's order, so row i always belongs to
// field i.
std::vector<std::pair<std::string, std::string>> encode_settings(
    const image::ProcessingSettings& settings) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::apply(
      [&](const auto&... f) {
        (rows.emplace_back(std::string(f.key), encode(settings.*(f.member))), ...);
      },
      RecordSpec<image::ProcessingSettings>::fields);
  return rows;
}

image::ProcessingSettings decode_settings(const std::map<std::string, std::string>& rows) {
  // Starting from the defaults means a missing row leaves its field as default_settings sets it.
  image::ProcessingSettings settings = default_settings();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::type;
              auto row = rows.find(std::string(f.key));
              if (row == rows.end()) return;
              // A text that fails to parse is skipped and the default stays, so "wide" stored for
              // an unsigned field leaves that field's default.
              if (auto value = parse<M>(row->second)) settings.*(f.member) = *value;
            }(),
            ...);
      },
      RecordSpec<image::ProcessingSettings>::fields);
  return settings;
}

std::string encode_number(double value) { return float_text(value); }
std::string encode_number(float value) { return float_text(value); }

}  // namespace velto::store
