// The page's files carried inside the executable, Brotli-compressed, and the
// lookup that maps a request path of the page's origin to one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::assets {

// One file of the front end's build. `key` is its path from the origin's
// root ("/index.html", "/assets/index-abc.js").
struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

struct Asset {
  std::string key;  // the entry that answered
  std::string content_type;
  std::string body;  // decompressed
};

// The table generated at build time from the front end's output. Defined in
// the generated source linked into the program.
std::span<const AssetEntry> embedded_assets();

// Percent-decodes a path; byte sequences that are not UTF-8 become U+FFFD.
std::string decode_path(std::string_view path);

// The content type that belongs to a key's extension.
std::string content_type_for(std::string_view key);

// Decompresses Brotli data; nothing when it is not a valid stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// Finds the file for a request path: the path itself, then with ".html",
// then with "/index.html", then "/index.html". An entry that does not
// decompress counts as missing. Nothing when not even "/index.html" answers.
std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view request_path);

}  // namespace velto::assets
