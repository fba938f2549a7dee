// Opening a folder or a URL with the desktop's default handler through GIO,
// never through a shell command line. Needs no display of its own, so the
// command-line tool uses it too.
#pragma once

#include <expected>
#include <string>

namespace velto::platform::gio {

// A local path (relative ones against the working directory), opened as a
// file URI.
std::expected<void, std::string> open_path(const std::string& path);

// A URL, passed to the handler of its scheme.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace velto::platform::gio
