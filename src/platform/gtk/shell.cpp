// The GTK and WebKitGTK backend of the desktop shell: the window "main", its
// web view serving the embedded page from the velto://localhost origin, and
// the event loop.
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "lib/assets.h"
#include "platform/gtk/app_handle.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/file_drop.h"
#include "platform/gtk/gobject_ptr.h"

namespace velto::platform::gtk {

namespace {

// Automation is on only when the variable is exactly "1"; any other value, such as "true", leaves
// it off.
bool automation_requested() {
  const char* value = std::getenv("VELTO_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The page's files, looked up in the asset table for every request.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // Stays null when the URI cannot be parsed or has no host; the comparison below then fails and
  // the request gets "Not found".
  GCharPtr host(nullptr);
  if (GUri* uri =
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    host.reset(g_strdup(g_uri_get_host(uri)));
    g_uri_unref(uri);
  }
  auto asset =
      g_strcmp0(host.get(), "localhost") == 0
          ? assets::find_asset(shell.context.assets, webkit_uri_scheme_request_get_path(request))
          : std::nullopt;
  if (!asset) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // g_bytes_new copies the body; the stream keeps its own reference, so dropping this one right
  // away is fine.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // The page's fetch() sees only HTTP headers, not the response's type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  // The explicit Content-Type header is what fetch() reads; set_content_type alone would not reach
  // it.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the page's own origin is ever shown; new windows are never opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as responses, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // about:blank stays allowed alongside the page's own URIs; every other target, external links
  // included, is ignored.
  if (is_page_uri(uri) || g_strcmp0(uri, "about:blank") == 0)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // A committed load is a new document, whose listeners must register again before events reach
  // it.
  if (event == WEBKIT_LOAD_COMMITTED && shell.bridge) shell.bridge->forget_listeners();
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;
}

void keep_zoom_fixed(WebKitWebView* view, GParamSpec*, gpointer) {
  // Any zoom change, from keys or gestures, is undone at once; connected only when zoom is
  // disabled.
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

bool is_second_press(GtkWidget* widget, const PointerPress& previous, const PointerPress& press) {
  // Fallbacks if the settings cannot supply values: 400 ms and 5 px.
  gint double_time = 400, double_distance = 5;
  g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &double_time,
               "gtk-double-click-distance", &double_distance, nullptr);
  // A press already counted as a double cannot start another, so clicks pair up: presses at 1000,
  // 1300 and 1500 ms at the same spot give single, double, single.
  return !previous.double_press && previous.button == press.button &&
         press.time - previous.time <= static_cast<guint32>(double_time) &&
         std::abs(press.x_root - previous.x_root) <= double_distance &&
         std::abs(press.y_root - previous.y_root) <= double_distance;
}

gboolean remember_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  PointerPress press{event->button, static_cast<gint>(event->x_root),
                     static_cast<gint>(event->y_root), event->time};
  // Stored for the page's later use; returning FALSE lets the web view still get the press.
  press.double_press = is_second_press(widget, shell.last_press, press);
  shell.last_press = press;
  return FALSE;
}

void on_view_resized(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  if (allocation->width == shell.inner_width && allocation->height == shell.inner_height) return;
  // The first allocation only records the size: the page gets no resize event for the window
  // appearing.
  const bool first = shell.inner_width == 0;
  shell.inner_width = allocation->width;
  shell.inner_height = allocation->height;
  if (!first)
    shell.app->emit("velto://resized",
                    OJson{{"width", allocation->width}, {"height", allocation->height}});
}

// A report of a state carries out the oldest pending request that asked for
// it, and every request before that one (reports of those were coalesced).
// A report that no pending request asked for is one made before them.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    auto& pending = shell.maximize_pending;
    // E.g. pending [true, false, true] and a report of "not maximized": the match is at index 1,
    // both first entries are erased, [true] remains.
    auto done = std::find(pending.begin(), pending.end(), maximized);
    if (done != pending.end()) pending.erase(pending.begin(), done + 1);
  }
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // Routed through gtk_window_close, so a script's window.close() goes through delete-event and
  // request_close like a window manager close.
  if (shell.window) gtk_window_close(shell.window);
}

gboolean close_deadline_passed(gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // Cleared first so on_window_destroyed, run by the destroy below, does not remove the source
  // that is already ending.
  shell.close_deadline = 0;
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  return G_SOURCE_REMOVE;
}

// The window manager's close (Alt+F4, a taskbar's close): the window stays
// until request_close lets it go.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE stops GTK's default destruction; request_close decides when the window goes.
  request_close(*static_cast<ShellState*>(data));
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // A pending deadline must not fire for a window that no longer exists.
  if (shell.close_deadline != 0) g_source_remove(std::exchange(shell.close_deadline, 0));
  // Nulling these makes later request_close and on_view_close calls do nothing.
  shell.window = nullptr;
  shell.view = nullptr;
  // Ends the loop, so run() continues past gtk_main().
  gtk_main_quit();
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  // An automation session drives the existing view instead of opening a new one.
  return static_cast<ShellState*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

std::string web_data_dir(const std::string& identifier) {
  // With the default XDG layout this is ~/.local/share/<identifier>; cookies, storage and cache
  // live there.
  GCharPtr dir(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
  return dir.get();
}

WebKitWebContext* make_web_context(ShellState& shell, bool automation) {
  const std::string dir = web_data_dir(shell.context.identifier);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  // Every request of the page's scheme is served from the asset table by serve_page_file.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled so the page gets a secure context and can fetch() its own
  // files.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  return context;
}

struct FeatureListUnref {
  void operator()(WebKitFeatureList* list) const {
    if (list) webkit_feature_list_unref(list);
  }
};

// Without it the web process composites the whole window for every frame in
// which anything on the page moves. Without a GPU that is software GL: a 16 px
// spinner then keeps more than a core busy and slows the run it stands for.
// With it only the changed part of the window is composited again. A WebKit
// that does not know the feature keeps its own default.
constexpr const char* kDamageCompositingFeature = "UseDamagingInformationForCompositing";

void composite_only_damage(WebKitSettings* settings) {
  std::unique_ptr<WebKitFeatureList, FeatureListUnref> features(webkit_settings_get_all_features());
  // Searches WebKit's feature list by identifier, so a WebKit that lacks the feature is left as it
  // is.
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), kDamageCompositingFeature) == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
}

WebKitSettings* make_settings(const WindowConfig& config) {
  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", config.developer_tools,
                                        "javascript-can-open-windows-automatically", FALSE,
                                        "enable-back-forward-navigation-gestures", FALSE, nullptr);
  composite_only_damage(settings);
  return settings;
}

void make_web_view(ShellState& shell) {
  const bool automation = automation_requested();
  GObjectPtr<WebKitWebContext> context(make_web_context(shell, automation));
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  GObjectPtr<WebKitSettings> settings(make_settings(shell.context.window));
  // The bridge must exist and be attached to the content manager before the view is created with
  // that manager.
  shell.bridge = std::make_unique<Bridge>(shell);
  shell.bridge->attach(content.get());
  shell.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(),
      "settings", settings.get(), "is-controlled-by-automation", automation, nullptr));

  GtkWidget* widget = GTK_WIDGET(shell.view);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(refuse_context_menu), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
  if (!shell.context.window.zoom)
    g_signal_connect(shell.view, "notify::zoom-level", G_CALLBACK(keep_zoom_fixed), &shell);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(remember_press), &shell);
  g_signal_connect(widget, "size-allocate", G_CALLBACK(on_view_resized), &shell);
  // Without file_drop, outside drags reach the web view unchanged.
  if (shell.context.window.file_drop) intercept_file_drops(shell);
  gtk_widget_set_size_request(widget, shell.context.window.min_width,
                              shell.context.window.min_height);
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  // The buffer must hold exactly width × height RGBA pixels, e.g. 4096 bytes for 32×32; otherwise
  // the window keeps its default icon.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         icon.width, icon.height, icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
}

// Frameless, but with the toolkit's own resize edges and shadow: an empty
// title bar of no height replaces the system's.
void drop_title_bar(GtkWindow* window) {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(
      css.get(),
      "* { min-height: 0; padding: 0; margin: 0; border: 0; background: none; "
      "box-shadow: none; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Zero height keeps the client-side decoration, with its resize edges and shadow, while showing
  // no title bar.
  gtk_widget_set_size_request(bar, -1, 0);
  gtk_window_set_titlebar(window, bar);
}

void make_window(ShellState& shell) {
  const WindowConfig& config = shell.context.window;
  shell.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(shell.window, config.title.c_str());
  gtk_window_set_role(shell.window, config.label.c_str());
  gtk_window_set_default_size(shell.window, config.width, config.height);
  gtk_window_set_resizable(shell.window, config.resizable);
  gtk_window_set_skip_taskbar_hint(shell.window, config.skip_taskbar);
  if (config.centered) gtk_window_set_position(shell.window, GTK_WIN_POS_CENTER);
  if (!config.decorated) drop_title_bar(shell.window);
  set_icon(shell.window, shell.context.icon);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(on_window_state), &shell);
  // The view is built after the window's signals are connected and before it is added as the
  // window's only child.
  make_web_view(shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
}

class GtkShellApp final : public App {
 public:
  explicit GtkShellApp(std::unique_ptr<ShellState> shell) : shell_(std::move(shell)) {}

  [[noreturn]] void run() override {
    make_window(*shell_);
    // The start path is appended to kOrigin, so it must begin where kOrigin ends.
    const std::string start = std::string(kOrigin) + shell_->context.window.start_path;
    webkit_web_view_load_uri(shell_->view, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(shell_->window));
    gtk_window_present(shell_->window);
    gtk_main();
    // Runs once the loop has ended, after the window is destroyed.
    if (shell_->on_exit) shell_->on_exit();
    // Tasks, pickers and the upload server may still be running: they end
    // with the process, which must not wait for them in static destructors.
    std::fflush(nullptr);
    // _exit skips static destructors and atexit handlers; fflush first so buffered output is not
    // lost.
    _exit(0);
  }

 private:
  std::unique_ptr<ShellState> shell_;
};

// Collects facilities, the state slot, the command handler and the exit hook in a ShellState that
// build() hands to the app.
class GtkShellBuilder final : public Builder {
 public:
  Builder& facility(Facility facility) override {
    shell_->facilities.insert(facility);
    return *this;
  }
  Builder& manage(std::shared_ptr<http_server::AppStateSlot> slot) override {
    shell_->slot = std::move(slot);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) override {
    shell_->handler = std::move(handler);
    return *this;
  }
  Builder& on_exit(std::function<void()> last) override {
    shell_->on_exit = std::move(last);
    return *this;
  }
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context) override {
    // Checked before touching the display, so a missing handler is reported even where no display
    // exists.
    if (!shell_->handler) return std::unexpected("no command handler was installed");
    // A slot is created when none was given, so the shell always has one.
    if (!shell_->slot) shell_->slot = http_server::make_app_state_slot();
    // Fails instead of aborting when no display can be opened, letting the caller report the
    // message.
    if (!gtk_init_check(nullptr, nullptr))
      return std::unexpected("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    shell_->context = std::move(context);
    // The handle refers to the ShellState, which the app owns from here on.
    shell_->app = std::make_shared<GtkAppHandle>(*shell_);
    return std::make_unique<GtkShellApp>(std::move(shell_));
  }

 private:
  std::unique_ptr<ShellState> shell_ = std::make_unique<ShellState>();
};

}  // namespace

void request_close(ShellState& shell) {
  if (!shell.window) return;
  // A page that does not listen to the close event cannot answer, so the window goes at once.
  if (!shell.bridge || !shell.bridge->listens(kCloseRequestedEvent)) {
    gtk_widget_destroy(GTK_WIDGET(shell.window));
    return;
  }
  // Repeated requests while the page decides neither restart the timer nor tell the page again.
  if (shell.close_deadline != 0) return;  // the page has been told already
  // If the page has not closed the window within kCloseAnswerMs, close_deadline_passed destroys
  // it.
  shell.close_deadline = g_timeout_add(kCloseAnswerMs, close_deadline_passed, &shell);
  shell.bridge->deliver(kCloseRequestedEvent, "null");
}

}  // namespace velto::platform::gtk

namespace velto::platform {

// Returns the GTK shell's builder as the platform's default.
std::unique_ptr<Builder> default_builder() { return std::make_unique<gtk::GtkShellBuilder>(); }

}  // namespace velto::platform
