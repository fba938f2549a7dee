/*
 * Serves the page's embedded files. find_asset trims one trailing slash and percent-decodes the
 * request path through decode_path. It then tries each candidate key against the table through
 * load, which matches the key exactly, Brotli-decompresses the entry with brotli_decompress and
 * labels it with content_type_for. decode_path passes its bytes to valid_utf8, which round-trips
 * them through the JSON writer and parser so that invalid sequences become U+FFFD. A candidate
 * that is missing or fails to decompress falls through to the next one, ending at "/index.html".
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "lib/json.h"

namespace velto::assets {

namespace {

// Returns the value of one hex digit of either case, or -1 for anything else; a -1 makes
// decode_path keep the '%' as a literal byte, so "%zz" stays "%zz".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces invalid UTF-8 with U+FFFD through the JSON writer's replacing mode.
std::string valid_utf8(std::string bytes) {
  const std::string quoted = dump_json(OJson(std::move(bytes)));
  return Json::parse(quoted).get<std::string>();
}

// The first entry whose key equals `key` wins, so of two entries with the same key only the
// earlier one is ever served. The content type comes from the key that matched, not from the
// original request path.
std::optional<Asset> load(std::span<const AssetEntry> table, std::string_view key) {
  auto entry =
      std::find_if(table.begin(), table.end(), [&](const AssetEntry& e) { return e.key == key; });
  if (entry == table.end()) return std::nullopt;
  auto body = brotli_decompress({entry->data, entry->size});
  if (!body) return std::nullopt;
  return Asset{std::string(key), content_type_for(key), std::move(*body)};
}

}  // namespace

std::string decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Two characters must follow the '%': for "%41" (size 3) at i = 0, 2 < 3 holds, but for a
    // trailing "%4" (size 2), 2 < 2 fails and the '%' is copied as is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        // For example, "%2F" gives 2*16 + 15 = 47, which is '/', so an encoded slash becomes a
        // real separator in the key that is looked up.
        bytes.push_back(static_cast<char>(high * 16 + low));
        // Skips the two hex digits; the loop's ++i then moves past the second one.
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  return valid_utf8(std::move(bytes));
}

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = key.substr(dot);
    for (const auto& [suffix, type] : types)
      if (suffix == extension) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends too early
  }
}

std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = decode_path(request_path);
  if (path.empty()) path = "/index.html";
  for (const std::string& key : {path, path + ".html", path + "/index.html"})
    if (auto asset = load(table, key)) return asset;
  return load(table, "/index.html");
}

}  // namespace velto::assets
