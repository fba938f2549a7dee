// The commands through which the page uses the desktop: the folder picker,
// the multi-file picker with its image-type filters, and the default handler
// for a folder or a URL. Each runs as a task; a picker holds its worker
// thread until the user closes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"

namespace velto::commands {

// The file picker's list of types, in the order it shows them.
const std::vector<FileFilter>& image_file_filters();

Outcome open_folder_dialog(CommandContext& context, std::optional<std::string> default_path);
Outcome open_file_dialog(CommandContext& context);
Outcome open_output_folder(CommandContext& context, std::string path);
Outcome open_url_in_browser(CommandContext& context, std::string url);

}  // namespace velto::commands
