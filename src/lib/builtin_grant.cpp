/*
 * Holds the main window's grant as constant tables. Each facility has one array of command names,
 * and kMainWindowGrant gathers them; main_window_grant hands it out as a span over static storage.
 * is_granted strips the "shell:" prefix from a requested name and looks for the rest, by exact
 * match, in every set of the grant it is given. The names are stored without the prefix, so an
 * entry written with it would never match. The tables are never modified after initialisation, so
 * lookups need no locking.
 */
#include "lib/builtin_grant.h"

#include <algorithm>
#include <array>
#include <string>

namespace velto {

namespace {

using namespace std::string_view_literals;

// Each array's length and element type are deduced from its initialisers. The sv literals make the
// elements std::string_view, which lets each array back the std::span in BuiltinSet directly.
constexpr std::array kApplication = {
    "app.name"sv,        "app.version"sv,           "app.identifier"sv,     "app.shell_version"sv,
    "app.bundle_kind"sv, "app.register_listener"sv, "app.remove_listener"sv};

constexpr std::array kEvents = {"event.listen"sv, "event.unlisten"sv, "event.emit"sv,
                                "event.emit_to"sv};

constexpr std::array kImages = {"image.new"sv, "image.from_bytes"sv, "image.from_path"sv,
                                "image.rgba"sv, "image.size"sv};

constexpr std::array kMenus = {"menu.new"sv,
                               "menu.append"sv,
                               "menu.prepend"sv,
                               "menu.insert"sv,
                               "menu.remove"sv,
                               "menu.remove_at"sv,
                               "menu.items"sv,
                               "menu.get"sv,
                               "menu.popup"sv,
                               "menu.create_default"sv,
                               "menu.set_as_app_menu"sv,
                               "menu.set_as_window_menu"sv,
                               "menu.text"sv,
                               "menu.set_text"sv,
                               "menu.is_enabled"sv,
                               "menu.set_enabled"sv,
                               "menu.set_accelerator"sv,
                               "menu.set_as_windows_menu"sv,
                               "menu.set_as_help_menu"sv,
                               "menu.is_checked"sv,
                               "menu.set_checked"sv,
                               "menu.set_icon"sv};

constexpr std::array kPaths = {
    "path.resolve_directory"sv, "path.resolve"sv, "path.normalize"sv, "path.join"sv,
    "path.dirname"sv,           "path.extname"sv, "path.basename"sv,  "path.is_absolute"sv};

constexpr std::array kResources = {"resources.close"sv};

constexpr std::array kTray = {"tray.new"sv,
                              "tray.get_by_id"sv,
                              "tray.remove_by_id"sv,
                              "tray.set_icon"sv,
                              "tray.set_menu"sv,
                              "tray.set_tooltip"sv,
                              "tray.set_title"sv,
                              "tray.set_visible"sv,
                              "tray.set_temp_dir_path"sv,
                              "tray.set_icon_as_template"sv,
                              "tray.set_show_menu_on_left_click"sv};

constexpr std::array kWebViews = {"webview.list"sv, "webview.position"sv, "webview.size"sv,
                                  "webview.toggle_devtools"sv};

// 25 queries and the maximise toggle; nothing else that changes the window.
constexpr std::array kWindows = {"window.available_monitors"sv,
                                 "window.current_monitor"sv,
                                 "window.primary_monitor"sv,
                                 "window.monitor_from_point"sv,
                                 "window.cursor_position"sv,
                                 "window.list"sv,
                                 "window.inner_position"sv,
                                 "window.outer_position"sv,
                                 "window.inner_size"sv,
                                 "window.outer_size"sv,
                                 "window.is_always_on_top"sv,
                                 "window.is_closable"sv,
                                 "window.is_decorated"sv,
                                 "window.is_enabled"sv,
                                 "window.is_focused"sv,
                                 "window.is_fullscreen"sv,
                                 "window.is_maximizable"sv,
                                 "window.is_maximized"sv,
                                 "window.is_minimizable"sv,
                                 "window.is_minimized"sv,
                                 "window.is_resizable"sv,
                                 "window.is_visible"sv,
                                 "window.scale_factor"sv,
                                 "window.theme"sv,
                                 "window.title"sv,
                                 "window.toggle_maximize"sv};

constexpr std::array kOpener = {"opener.open_url"sv, "opener.reveal_item_in_dir"sv};

// The web view here cannot turn the page's app-region style into a window
// move, so the page's drag regions start the move through this command.
constexpr std::array kDragRegions = {"window.start_dragging"sv};

// There are eleven sets: the nine core facilities, then the opener, then drag regions. The
// facility strings are labels only, because is_granted reads nothing but each set's commands.
const std::array<BuiltinSet, 11> kMainWindowGrant = {{
    {"application", kApplication},
    {"events", kEvents},
    {"images", kImages},
    {"menus", kMenus},
    {"paths", kPaths},
    {"resources", kResources},
    {"tray", kTray},
    {"web views", kWebViews},
    {"windows", kWindows},
    {"opener", kOpener},
    {"drag regions", kDragRegions},
}};

}  // namespace

// The span refers to the namespace-scope array, so it stays valid for the whole program.
std::span<const BuiltinSet> main_window_grant() { return kMainWindowGrant; }

bool is_granted(std::span<const BuiltinSet> grant, std::string_view name) {
  // A name without the prefix is refused before any set is searched. A program command such as
  // "save_setting" is refused this way, and so is "window.title" written without "shell:".
  if (!name.starts_with(kBuiltinPrefix)) return false;
  // For example, "shell:window.title" becomes "window.title", which is found in kWindows.
  // "shell:window.close" is found in no set, so it is refused. A bare "shell:" leaves an empty
  // name, which matches nothing.
  name.remove_prefix(kBuiltinPrefix.size());
  return std::any_of(grant.begin(), grant.end(), [&](const BuiltinSet& set) {
    // The facility part of the name is never compared with set.facility: a name is granted when
    // its whole string appears in any set.
    return std::find(set.commands.begin(), set.commands.end(), name) != set.commands.end();
  });
}

}  // namespace velto
