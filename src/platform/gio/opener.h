// Opening a folder or a URL with the desktop's default handler through GIO,
// never through a shell command line. Needs no display of its own, so the
// command-line tool uses it too.
#pragma once

#include <expected>
#include <string>

namespace velto::platform::gio {

// A path that names an existing file or folder opens as that (relative ones
// against the working directory); otherwise a text with a URI scheme goes to
// the handler of its scheme, and anything else is taken as a path, which then
// fails as one that does not exist.
std::expected<void, std::string> open(const std::string& path_or_url);

}  // namespace velto::platform::gio
