// Files dragged onto the window from outside: the web view never sees them
// (so a drop cannot make it navigate); the page gets the shell's events
// "velto://drag-enter", "velto://drag-over", "velto://drag-drop" and
// "velto://drag-leave" instead. Drags that start inside the page are left to
// the web view.
#pragma once

#include <string>
#include <vector>

#include "platform/gtk/shell_state.h"

namespace velto::platform::gtk {

void intercept_file_drops(ShellState& shell);

// Local paths of a text/uri-list's file URIs; other URIs are skipped.
std::vector<std::string> paths_from_uris(const char* const* uris);

}  // namespace velto::platform::gtk
