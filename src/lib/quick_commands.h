// The commands the dispatcher runs at once on the calling thread: the main
// window's title-bar operations, the platform, folder and font queries, and
// the run-control values of the image pipeline.
#pragma once

#include <string>

#include "lib/dispatcher.h"

namespace velto::commands {

Outcome minimize_window(CommandContext& context);
Outcome toggle_maximize(CommandContext& context);
Outcome close_window(CommandContext& context);
Outcome is_window_maximized(CommandContext& context);
Outcome get_system_fonts(CommandContext& context);
Outcome get_platform_info(CommandContext& context);
Outcome check_dir_exists(CommandContext& context, std::string path);
Outcome reset_batch_counter(CommandContext& context);
Outcome cancel_processing(CommandContext& context);
Outcome reset_cancel_flag(CommandContext& context);

}  // namespace velto::commands
