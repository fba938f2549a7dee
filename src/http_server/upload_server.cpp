#include "http_server/upload_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http_server/serve_context.h"
#include "http_server/upload_handler.h"
#include "http_server/upload_page.h"
#include "http_server/upload_records.h"

namespace velto::http_server {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

struct Route {
  std::string_view path;
  bool post;         // POST only; otherwise GET and HEAD
  bool needs_token;  // refused without this start's access token
};

constexpr Route kRoutes[] = {
    {"/", false, false},
    {"/upload", true, true},
    {"/api/uploaded-files", false, true},
    {"/icon.png", false, false},
};

const Route* find_route(const std::string& path) {
  for (const Route& route : kRoutes)
    if (route.path == path) return &route;
  return nullptr;
}

// An answer given before the body was read leaves the body on the
// connection, where it would be taken for the next request.
void close_if_body_unread(const Request& request, Response& response) {
  if (request.get_header_value<std::uint64_t>("Content-Length") > 0 ||
      request.has_header("Transfer-Encoding"))
    response.set_header("Connection", "close");
}

using FileHandle = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  FileHandle file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  if (std::ferror(file.get())) return std::nullopt;  // a folder fails here
  return bytes;
}

// The icon, looked for relative to the working directory: first where a
// development checkout keeps the shell's icons.
std::optional<std::string> read_icon() {
  static const char* const candidates[] = {"src/platform/icons/icon.png", "icons/icon.png",
                                           "icon.png"};
  for (const char* candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) continue;
    if (auto bytes = read_whole_file(candidate)) return bytes;
  }
  return std::nullopt;
}

void serve_get(ServeContext& context, const Route& route, Response& response) {
  if (route.path == "/") {
    const std::string_view page = upload_page();
    response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  } else if (route.path == "/api/uploaded-files") {
    OJson list = OJson::array();
    for (const auto& record : copy_records(*context.state().uploaded_files))
      list.push_back(write_record(record));
    response.set_content(dump_json(list), "application/json");
  } else if (auto icon = read_icon()) {
    response.set_content(*icon, "image/png");
  } else {
    response.status = 404;
    return;
  }
  response.status = 200;
}

// Every request passes here first: cross-origin preflights, unknown paths,
// wrong methods and missing tokens are answered without reaching a route.
HandlerResponse route_request(ServeContext& context, const Request& request, Response& response) {
  close_if_body_unread(request, response);
  if (request.method == "OPTIONS") {
    response.status = 200;
    response.set_header("access-control-allow-methods", "*");
    response.set_header("access-control-allow-headers", "*");
    return HandlerResponse::Handled;
  }
  response.set_header("access-control-expose-headers", "*");
  const Route* route = find_route(request.path);
  if (route == nullptr) {
    response.status = 404;
    return HandlerResponse::Handled;
  }
  const bool allowed =
      route->post ? request.method == "POST" : request.method == "GET" || request.method == "HEAD";
  if (!allowed) {
    response.status = 405;
    response.set_header("allow", route->post ? "POST" : "GET,HEAD");
    return HandlerResponse::Handled;
  }
  if (route->needs_token &&
      !same_token(request.get_param_value("t"), context.state().access_token)) {
    response.status = 403;
    return HandlerResponse::Handled;
  }
  if (route->post) {
    response.headers.erase("Connection");  // the upload handler reads the body
    return HandlerResponse::Unhandled;
  }
  serve_get(context, *route, response);
  return HandlerResponse::Handled;
}

// Address reuse lets a restart bind while old connections linger; port reuse
// (the library's default) would let two servers share the port, so it is not
// set.
void set_listener_options(socket_t socket, socket_t* listener) {
  int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  *listener = socket;
}

}  // namespace

struct UploadServer::Impl {
  std::shared_ptr<ServeContext> context;
  httplib::Server server;
  std::thread thread;
  socket_t listener = -1;
  std::uint16_t port = 0;
  std::once_flag stop_once;
  std::atomic<bool> served = false;  // the accept loop has returned

  void configure() {
    ServeContext& ctx = *context;
    server.set_address_family(AF_INET);
    server.set_socket_options([this](socket_t s) { set_listener_options(s, &listener); });
    server.set_default_headers({{"access-control-allow-origin", "*"},
                                {"vary",
                                 "origin, access-control-request-method, "
                                 "access-control-request-headers"}});
    // Bodies are counted and cut by the upload handler, which alone reads
    // one; the library's own check would not see chunked bodies.
    server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    // Short idle keep-alive, so that a stop does not wait long for idle
    // connections; a stalled read ends after the read timeout.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(5);
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_pre_routing_handler(
        [&ctx](const Request& req, Response& res) { return route_request(ctx, req, res); });
    server.Post("/upload",
                [&ctx](const Request& req, Response& res, const httplib::ContentReader& reader) {
                  handle_upload(ctx, req, res, reader);
                });
    // A failure inside a handler answers 500 and tells nothing of itself.
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
      res.status = 500;
      res.body.clear();
      res.headers.erase("Content-Type");
      res.set_header("Connection", "close");
    });
  }
};

UploadServer::UploadServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UploadServer::~UploadServer() { stop(); }

std::expected<std::shared_ptr<UploadServer>, std::string> UploadServer::start(
    const std::string& host, std::uint16_t port, AppState state) {
  auto impl = std::make_unique<Impl>();
  impl->context = std::make_shared<ServeContext>(std::move(state));
  impl->configure();
  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = impl->server.bind_to_any_port(host);
    ok = bound > 0;
  } else {
    ok = impl->server.bind_to_port(host, port);
  }
  if (!ok) {
    const int error = errno;
    return std::unexpected(error != 0 ? std::system_category().message(error)
                                      : "cannot listen on " + host);
  }
  ::listen(impl->listener, 128);  // the library's backlog of 5 is too short for bursts
  impl->port = static_cast<std::uint16_t>(bound);
  httplib::Server& server = impl->server;
  auto& served = impl->served;
  impl->thread = std::thread([&server, &served] {
    server.listen_after_bind();
    served = true;
  });
  // A stop before the accept loop runs would be lost: wait for it.
  while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::shared_ptr<UploadServer>(new UploadServer(std::move(impl)));
}

void UploadServer::stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->context->mark_stopped();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

std::uint16_t UploadServer::port() const { return impl_->port; }

}  // namespace velto::http_server
