// Every command the page can call, in the order names are compared. A row
// without a handler is a command that is not built yet: its name is answered
// as unknown.
#include "http_server/http_server.h"
#include "lib/args.h"
#include "lib/desktop_commands.h"
#include "lib/dispatcher.h"
#include "lib/quick_commands.h"
#include "lib/run_files.h"
#include "image_processing/image_processing.h"
#include "store/store.h"

namespace velto {

using namespace commands;
using enum Mode;

// Each row binds a command name to the place it runs and to a handler. `handler` builds the
// handler from a function and the argument readers that follow it, such as Text{"folderPath"} for
// a string member or StateSlot{} for the window's upload-server slot. The readers line up, in
// order, with the parameters that follow the context in the named function, as
// open_folder_dialog's OptionalText does. The quoted strings are the member names the page must
// send, spelled exactly, and they differ between rows ("filePath" versus "filepath"), so a rename
// on either side must change both.
const std::vector<CommandEntry>& command_table() {
  // The table is built once, on the first call, as a function-local static, which C++ initialises
  // thread-safely. invoke_in searches it front to back, so if two rows shared a name only the
  // first would ever run. Inline rows run at once on the caller's thread. Task rows are posted to
  // the worker pool. Because cancel_processing and reset_cancel_flag are Inline, they still take
  // effect while every pool thread is busy with long processing tasks.
  static const std::vector<CommandEntry> table = {
      {"get_image_files_in_folder", Task,
       handler(&image::get_image_files_in_folder, Text{"folderPath"})},
      {"scan_folder_fast", Task,
       handler(&image::scan_folder_fast, Text{"folderPath"})},
      {"get_image_file_info", Task,
       handler(&image::get_image_file_info, Text{"filePath"})},
      {"get_file_metadata", Task,
       handler(&image::get_file_metadata, Text{"filePath"})},
      {"process_image", Task, process_image_handler()},
      {"process_images_batch", Task,
       handler(&image::process_images_batch, TextList{"inputPaths"},
               RecordArg<image::ProcessingSettings>{"settings"})},
      {"open_folder_dialog", Task, handler(&open_folder_dialog, OptionalText{"defaultPath"})},
      {"open_file_dialog", Task, handler(&open_file_dialog)},
      {"open_output_folder", Task, handler(&open_output_folder, Text{"path"})},
      {"open_url_in_browser", Task, handler(&open_url_in_browser, Text{"url"})},
      {"minimize_window", Inline, handler(&minimize_window)},
      {"toggle_maximize", Inline, handler(&toggle_maximize)},
      {"close_window", Inline, handler(&close_window)},
      {"is_window_maximized", Inline, handler(&is_window_maximized)},
      {"start_http_server", Task, handler(&http_server::start_http_server, U16{"port"}, StateSlot{})},
      {"get_server_qr_code", Task, handler(&http_server::get_server_qr_code, StateSlot{})},
      {"get_uploaded_files", Task, handler(&http_server::get_uploaded_files, StateSlot{})},
      {"stop_http_server", Task, handler(&http_server::stop_http_server, StateSlot{})},
      {"read_file_as_base64", Task,
       handler(&image::read_file_as_base64, Text{"filePath"})},
      {"get_system_fonts", Inline, handler(&get_system_fonts)},
      {"generate_thumbnail_base64", Task,
       handler(&image::generate_thumbnail_base64, Text{"filePath"}, U64{"maxSize"})},
      {"generate_thumbnail_file", Task,
       handler(&image::generate_thumbnail_file, Text{"filePath"}, U64{"size"})},
      {"generate_preview_image", Task,
       handler(&image::generate_preview_image, Text{"filePath"},
               RecordArg<image::ProcessingSettings>{"settings"})},
      {"save_processing_settings", Task, handler(&store::save_processing_settings, RecordArg<image::ProcessingSettings>{"settings"})},
      {"get_processing_settings", Task, handler(&store::get_processing_settings)},
      {"get_settings_overview", Task, handler(&store::get_settings_overview)},
      {"get_setting_detail", Task, handler(&store::get_setting_detail, I64{"settingId"})},
      {"save_setting", Task, handler(&store::save_setting, RecordArg<store::SettingDetail>{"setting"})},
      {"delete_setting", Task, handler(&store::delete_setting, I64{"settingId"})},
      {"save_processing_log", Task, handler(&store::save_processing_log, RecordArg<store::ProcessingLog>{"log"})},
      {"save_processing_log_item", Task, handler(&store::save_processing_log_item, RecordArg<store::ProcessingLogItem>{"item"})},
      {"get_processing_logs", Task, handler(&store::get_processing_logs, I64{"offset"}, I64{"limit"})},
      {"get_processing_log_items", Task, handler(&store::get_processing_log_items, I64{"logId"})},
      {"get_processing_log_items_paginated", Task, handler(&store::get_processing_log_items_paginated, I64{"logId"}, I64{"offset"}, I64{"limit"})},
      {"get_processing_log_items_count", Task, handler(&store::get_processing_log_items_count, I64{"logId"})},
      {"delete_processing_log", Task, handler(&store::delete_processing_log, I64{"logId"})},
      {"get_processing_logs_count", Task, handler(&store::get_processing_logs_count)},
      {"save_file_items", Task, handler(&store::save_file_items, RecordArg<std::vector<store::FileItemInput>>{"items"})},
      {"get_file_items_paginated", Task, handler(&store::get_file_items_paginated, U64{"page"}, U64{"perPage"})},
      {"get_file_item_by_path", Task, handler(&store::get_file_item_by_path, Text{"filepath"})},
      {"update_file_processing_status", Task, handler(&store::update_file_processing_status, Text{"filepath"}, Text{"status"}, OptionalText{"error"})},
      {"clear_file_items", Task, handler(&store::clear_file_items)},
      {"delete_file_items", Task, handler(&store::delete_file_items, TextList{"filepaths"})},
      {"get_or_generate_thumbnail_name", Task, handler(&store::get_or_generate_thumbnail_name, Text{"filepath"})},
      {"get_platform_info", Inline, handler(&get_platform_info)},
      {"check_dir_exists", Inline, handler(&check_dir_exists, Text{"path"})},
      {"get_all_file_items", Task, handler(&store::get_all_file_items)},
      {"reset_batch_counter", Inline, handler(&reset_batch_counter)},
      {"cancel_processing", Inline, handler(&cancel_processing)},
      {"reset_cancel_flag", Inline, handler(&reset_cancel_flag)},
  };
  // The function returns a reference to the static table. invoke_in's posted task captures a
  // reference to its row, so this storage must outlive every call, and it does.
  return table;
}

}  // namespace velto
