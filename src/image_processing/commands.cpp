// The image commands whose work runs in an image worker: each checks what it
// can without decoding, hands the decoding to a worker and answers with what
// the worker made.
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "image_processing/image_processing.h"
#include "image_processing/wand.h"
#include "image_processing/workers/worker_requests.h"
#include "store/store.h"

namespace velto::image {

namespace fs = std::filesystem;

namespace {

// Prefix for thumbnail-file and preview results; generate_thumbnail_base64 returns the bare base64
// without it.
constexpr const char* kDataUrl = "data:image/jpeg;base64,";
// Thumbnails hold sRGB pixels; a cached one of the plain ".jpg" name may
// still hold the source's own numbers, and is made again.
constexpr const char* kThumbSuffix = "-srgb.jpg";

// A name is accepted only as a single path component: not empty, not "." or "..", with no slash or
// NUL. Joined under the thumbnail directory, it therefore stays inside that directory.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !has_nul(name);
}

// Written beside the target and renamed, so that a reader never sees half a file.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes) {
  // The random suffix makes it unlikely that two writes of the same path share one temporary file.
  const fs::path temp = path.string() + ".part-" + std::to_string(std::random_device{}());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out)
      return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check means a failure to flush the buffered bytes is caught too. The
    // partial temporary file is then removed.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
  }
  std::error_code ec;
  // The rename replaces any existing target. On failure the temporary file is removed, so none is
  // left beside the target.
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(os_error_text(ec));
  }
  return {};
}

// The file is checked before a worker is started. Worker errors are passed on unchanged, and only
// a successful result is written as a record.
Outcome info_record(const std::string& path, bool metadata) {
  if (auto problem = file_problem(path)) return std::unexpected(*problem);
  auto info = image_info_in_worker(path, metadata);
  if (!info) return std::unexpected(info.error());
  return write_record(*info);
}

}  // namespace

Outcome get_image_file_info(CommandContext&, std::string file_path) {
  return info_record(file_path, false);
}

Outcome get_file_metadata(CommandContext&, std::string file_path) {
  return info_record(file_path, true);
}

// Unlike generate_thumbnail_file, this makes no file checks and no cache lookup, and gives no
// data-URL prefix.
Outcome generate_thumbnail_base64(CommandContext&, std::string file_path, std::uint64_t max_size) {
  auto bytes = thumbnail_in_worker(file_path, max_size);
  if (!bytes) return std::unexpected(bytes.error());
  return OJson(base64(*bytes));
}

Outcome generate_thumbnail_file(CommandContext&, std::string file_path, std::uint64_t size) {
  // The cheap local checks come first, so an unusable file fails before the thumbnail store is
  // opened.
  if (magick_environment_missing()) return std::unexpected(kMagickMissingText);
  if (auto problem = file_problem(file_path)) return std::unexpected(*problem);
  if (auto cause = unreadable_cause(file_path))
    return std::unexpected("Failed to open image for thumbnail: " + *cause);
  auto thumbs = store::get_thumbs_dir();
  if (!thumbs) return std::unexpected(thumbs.error());
  auto db = store::connect();
  if (!db) return std::unexpected(db.error());
  auto name = store::ensure_thumbnail_name(*db, file_path);
  if (!name) return std::unexpected("Failed to get thumbnail name: " + name.error());
  if (!is_plain_name(*name))
    return std::unexpected("Failed to get thumbnail name: not a plain file name");
  const fs::path thumb = *thumbs / (*name + kThumbSuffix);
  std::error_code ec;
  // An existing thumbnail is returned as is, without a worker. If the existence check fails, ec is
  // set, exists returns false, and the thumbnail is made again.
  if (fs::exists(thumb, ec)) {
    auto cached = read_whole_file(thumb.string());
    if (!cached)
      return std::unexpected("Failed to read existing thumbnail file: " + cached.error());
    return OJson(kDataUrl + base64(*cached));
  }
  auto bytes = thumbnail_in_worker(file_path, size);
  if (!bytes) return std::unexpected(bytes.error());
  // The thumbnail this file had before thumbnails were shown in sRGB.
  fs::remove(*thumbs / (*name + ".jpg"), ec);
  if (!fs::exists(thumb.parent_path(), ec)) {
    fs::create_directories(thumb.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create thumbnail directory: " + os_error_text(ec));
  }
  if (auto written = write_file(thumb, *bytes); !written)
    return std::unexpected("Failed to save thumbnail to " + thumb.string() + ": " +
                           written.error());
  // The rename reported success, but the file is checked once more so a missing thumbnail is
  // reported by name.
  if (!fs::exists(thumb, ec))
    return std::unexpected("Thumbnail file was not created at: " + thumb.string());
  // The bytes just made are returned, rather than the file being read back.
  return OJson(kDataUrl + base64(*bytes));
}

Outcome generate_preview_image(CommandContext&, std::string file_path, ProcessingSettings s) {
  auto bytes = preview_in_worker(file_path, s);
  if (!bytes) return std::unexpected(bytes.error());
  return OJson(kDataUrl + base64(*bytes));
}

}  // namespace velto::image
