/*
 * Opens a path or URL with the desktop's default handler through GIO. open chooses between the two
 * by checking whether the text exists on disk and whether it has a scheme. open_path turns a path
 * into a file URI, while open_url checks that the text is a valid URI. Both then hand the URI to
 * launch, which turns any GError into message text and frees it.
 */
#include "platform/gio/opener.h"

#include <gio/gio.h>

#include <memory>

namespace velto::platform::gio {

namespace {

std::expected<void, std::string> launch(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  // A missing or empty GError message is replaced by a text naming the URI.
  std::string text = error && error->message && *error->message
                         ? error->message
                         : "no application could open " + std::string(uri);
  if (error) g_error_free(error);
  return std::unexpected(text);
}

std::expected<void, std::string> open_path(const std::string& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         &g_object_unref);
  // The GFile and the URI string are both released when the unique_ptrs go out of scope, after
  // launch has returned.
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), &g_free);
  return launch(uri.get());
}

std::expected<void, std::string> open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error)) {
    std::string text = error ? error->message : "not a URL";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return launch(url.c_str());
}

}  // namespace

std::expected<void, std::string> open(const std::string& path_or_url) {
  if (path_or_url.empty()) return std::unexpected("the path is empty");
  // A file called "notes:2024" in the working directory is still a file.
  const bool exists = g_file_test(path_or_url.c_str(), G_FILE_TEST_EXISTS);
  if (!exists && g_uri_peek_scheme(path_or_url.c_str()) != nullptr) return open_url(path_or_url);
  return open_path(path_or_url);
}

}  // namespace velto::platform::gio
