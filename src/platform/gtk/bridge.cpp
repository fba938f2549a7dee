#include "platform/gtk/bridge.h"

#include <cstring>
#include <memory>

#include "lib/builtin_grant.h"
#include "lib/call_text.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/scripts.h"

namespace velto::platform::gtk {

namespace {

constexpr const char* kChannel = "velto";

// A script-message reply kept until the command answers; answered exactly
// once on the main thread. Only the reply is kept, and the answer goes back
// as text, so that no script value or context of ours is involved: the
// engine drops the context its messages arrive in after a while without
// messages and makes a new one for the next, and a context or value kept
// beside its own one tears down part of the engine's heap when either is
// released. The text rides on the error channel, the one that carries text
// as it is; the page's bridge script reads the envelope out of it.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply)
      : reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // {"ok": answer} or {"error": text}.
  void answer(const Outcome& outcome) {
    OJson envelope = outcome ? OJson{{"ok", *outcome}} : OJson{{"error", outcome.error()}};
    webkit_script_message_reply_return_error_message(reply_, dump_json(envelope).c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
};

Reply reply_on_main(WebKitScriptMessageReply* reply) {
  // A task's copy of the call may drop the last reference on its worker
  // thread; the reply is released on the main thread all the same, since an
  // unanswered one answers itself when released.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply), [](PendingReply* p) {
    if (on_main_thread())
      delete p;
    else
      post_to_main([p] { delete p; });
  });
  return [pending](Outcome outcome) {
    post_to_main([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
  };
}

std::optional<std::string> text_member(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

std::optional<std::int64_t> id_member(const Json& args) {
  if (!args.is_object() || !args.contains("id") || !args["id"].is_number_integer())
    return std::nullopt;
  return args["id"].get<std::int64_t>();
}

OJson size_json(int width, int height) { return OJson{{"width", width}, {"height", height}}; }

// The page's call arrives after the press; a move started once the button is
// up would leave the window to the window manager until the next click.
bool button_still_down(GtkWindow* window, guint button) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  if (!surface || !seat || button < 1 || button > 5) return false;
  GdkModifierType state{};
  gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), nullptr, nullptr, &state);
  return (state & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

}  // namespace

bool is_page_uri(const char* uri) {
  const std::size_t length = std::strlen(kOrigin);
  return uri != nullptr && std::strncmp(uri, kOrigin, length) == 0 &&
         (uri[length] == '\0' || uri[length] == '/');
}

void Bridge::attach(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velto", G_CALLBACK(on_message),
                   this);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  Reply answer = reply_on_main(reply);
  // Only the page of our own origin may call; the navigation policy keeps
  // every frame on that origin too.
  if (!is_page_uri(webkit_web_view_get_uri(bridge->shell_.view))) {
    answer(std::unexpected("Calls are accepted only from the page of " + std::string(kOrigin)));
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    answer(std::unexpected("A call must be sent as JSON text"));
    return TRUE;
  }
  // The text as bytes with their length: a NUL byte in it is part of the
  // text, where the C string of jsc_value_to_string would end.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> text(jsc_value_to_string_as_bytes(message),
                                                         &g_bytes_unref);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(text.get(), &size));
  bridge->handle(std::string_view(data, size), std::move(answer));
  return TRUE;
}

void Bridge::handle(std::string_view text, Reply reply) {
  auto call = read_call_text(text);
  if (!call) {
    reply(std::unexpected(std::move(call.error())));
    return;
  }
  if (call->name.starts_with(kBuiltinPrefix)) {
    static const Json kNoArgs = Json::object();
    const auto* args = std::get_if<Json>(&call->body);
    reply(builtin(call->name, args ? *args : kNoArgs));
    return;
  }
  const std::string name = call->name;
  Call command{std::move(call->name), std::move(call->body),      reply, shell_.app,
               shell_.slot,           std::move(call->unreadable)};
  if (!shell_.handler(std::move(command))) reply(std::unexpected("Command " + name + " not found"));
}

void Bridge::deliver(std::string_view event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty() || !shell_.view) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "event",
                        g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  static constexpr const char* kBody =
      "if (typeof window.__VELTO_DELIVER__ === 'function') window.__VELTO_DELIVER__(event, "
      "payload);";
  webkit_web_view_call_async_javascript_function(shell_.view, kBody, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

Outcome Bridge::builtin(const std::string& name, const Json& args) {
  if (!is_granted(shell_.context.grant, name))
    return std::unexpected(name + " is not allowed for the window " + shell_.context.window.label);
  const std::string_view command = std::string_view(name).substr(kBuiltinPrefix.size());

  if (command == "event.listen" || command == "event.unlisten") {
    auto event = text_member(args, "event");
    auto id = id_member(args);
    if (!event || !id) return std::unexpected(name + " needs an event name and a listener id");
    if (command == "event.listen")
      listeners_[*event].insert(*id);
    else if (auto it = listeners_.find(*event); it != listeners_.end())
      it->second.erase(*id);
    return OJson(nullptr);
  }
  if (command == "event.emit" || command == "event.emit_to") {
    auto event = text_member(args, "event");
    if (!event) return std::unexpected(name + " needs an event name");
    const auto payload = args.find("payload");
    deliver(*event, payload == args.end() ? "null" : dump_json(*payload));
    return OJson(nullptr);
  }
  if (command == "app.name") return OJson(shell_.context.product_name);
  if (command == "app.version") return OJson(shell_.context.version);
  if (command == "app.identifier") return OJson(shell_.context.identifier);
  if (command.starts_with("window.")) return window_builtin(command);
  return std::unexpected(name + " is not supported by this shell");
}

Outcome Bridge::window_builtin(std::string_view command) {
  GtkWindow* window = shell_.window;
  if (!window) return std::unexpected("Main window not found");
  if (command == "window.is_maximized") return OJson(window_maximized(shell_));
  if (command == "window.toggle_maximize") {
    request_maximized(shell_, !window_maximized(shell_));
    return OJson(nullptr);
  }
  if (command == "window.start_dragging") {
    PointerPress& press = shell_.last_press;
    if (press.button == 0) return std::unexpected("No pointer press to start a move from");
    if (press.double_press) {
      press.double_press = false;
      return window_builtin("window.toggle_maximize");
    }
    if (!button_still_down(window, press.button)) return OJson(nullptr);
    gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root,
                               press.time);
    return OJson(nullptr);
  }
  if (command == "window.inner_size") return size_json(shell_.inner_width, shell_.inner_height);
  if (command == "window.outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return size_json(width, height);
  }
  if (command == "window.title") return OJson(gtk_window_get_title(window) ?: "");
  if (command == "window.scale_factor")
    return OJson(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  if (command == "window.is_focused") return OJson(bool(gtk_window_is_active(window)));
  if (command == "window.is_visible")
    return OJson(bool(gtk_widget_get_visible(GTK_WIDGET(window))));
  if (command == "window.is_resizable") return OJson(bool(gtk_window_get_resizable(window)));
  if (command == "window.is_decorated") return OJson(shell_.context.window.decorated);
  if (command == "window.is_minimized" || command == "window.is_fullscreen") {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
    return OJson((state & (command == "window.is_minimized" ? GDK_WINDOW_STATE_ICONIFIED
                                                            : GDK_WINDOW_STATE_FULLSCREEN)) != 0);
  }
  return std::unexpected("shell:" + std::string(command) + " is not supported by this shell");
}

}  // namespace velto::platform::gtk
