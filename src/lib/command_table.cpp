// Every command the page can call, in the order names are compared. A row
// without a handler is a command that is not built yet: its name is answered
// as unknown.
#include "lib/args.h"
#include "lib/desktop_commands.h"
#include "lib/dispatcher.h"
#include "lib/quick_commands.h"

namespace velto {

using namespace commands;
using enum Mode;

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"get_image_files_in_folder", Task, {}},
      {"scan_folder_fast", Task, {}},
      {"get_image_file_info", Task, {}},
      {"get_file_metadata", Task, {}},
      {"process_image", Task, {}},
      {"process_images_batch", Task, {}},
      {"open_folder_dialog", Task, handler(&open_folder_dialog, OptionalText{"defaultPath"})},
      {"open_file_dialog", Task, handler(&open_file_dialog)},
      {"open_output_folder", Task, handler(&open_output_folder, Text{"path"})},
      {"open_url_in_browser", Task, handler(&open_url_in_browser, Text{"url"})},
      {"minimize_window", Inline, handler(&minimize_window)},
      {"toggle_maximize", Inline, handler(&toggle_maximize)},
      {"close_window", Inline, handler(&close_window)},
      {"is_window_maximized", Inline, handler(&is_window_maximized)},
      {"start_http_server", Task, {}},
      {"get_server_qr_code", Task, {}},
      {"get_uploaded_files", Task, {}},
      {"stop_http_server", Task, {}},
      {"read_file_as_base64", Task, {}},
      {"get_system_fonts", Inline, handler(&get_system_fonts)},
      {"generate_thumbnail_base64", Task, {}},
      {"generate_thumbnail_file", Task, {}},
      {"generate_preview_image", Task, {}},
      {"save_processing_settings", Task, {}},
      {"get_processing_settings", Task, {}},
      {"get_settings_overview", Task, {}},
      {"get_setting_detail", Task, {}},
      {"save_setting", Task, {}},
      {"delete_setting", Task, {}},
      {"save_processing_log", Task, {}},
      {"save_processing_log_item", Task, {}},
      {"get_processing_logs", Task, {}},
      {"get_processing_log_items", Task, {}},
      {"get_processing_log_items_paginated", Task, {}},
      {"get_processing_log_items_count", Task, {}},
      {"delete_processing_log", Task, {}},
      {"get_processing_logs_count", Task, {}},
      {"save_file_items", Task, {}},
      {"get_file_items_paginated", Task, {}},
      {"get_file_item_by_path", Task, {}},
      {"update_file_processing_status", Task, {}},
      {"clear_file_items", Task, {}},
      {"delete_file_items", Task, {}},
      {"get_or_generate_thumbnail_name", Task, {}},
      {"get_platform_info", Inline, handler(&get_platform_info)},
      {"check_dir_exists", Inline, handler(&check_dir_exists, Text{"path"})},
      {"get_all_file_items", Task, {}},
      {"reset_batch_counter", Inline, handler(&reset_batch_counter)},
      {"cancel_processing", Inline, handler(&cancel_processing)},
      {"reset_cancel_flag", Inline, handler(&reset_cancel_flag)},
  };
  return table;
}

}  // namespace velto
