// The server runs on libmicrohttpd: a few event threads (poll) serve every
// connection, each connection a state machine of its own, so a client that
// is slow or silent holds no thread; a connection idle for the idle timeout
// is closed, one too slow with its head or body is closed by the connection
// watch, one client address holds only so many connections, and a stop
// closes everything at once.
#include "http_server/upload_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http_server/connection_watch.h"
#include "http_server/fd.h"
#include "http_server/serve_context.h"
#include "http_server/upload_handler.h"
#include "http_server/upload_page.h"
#include "http_server/upload_records.h"

namespace velto::http_server {

namespace {

// Per connection: its request line and headers, and the buffer each read of
// the body goes to.
constexpr std::size_t kConnectionMemory = 256 * 1024;
constexpr int kBacklog = 128;
// Descriptors the rest of the program may hold beside the server's: the
// database, images being read and written, the window, the server's threads.
constexpr rlim_t kDescriptorReserve = 256;
// Each connection holds its socket and, while it uploads, one part file.
constexpr rlim_t kDescriptorsPerConnection = 2 + ConnectionWatch::kDescriptorsPerConnection;

// What the server's callbacks reach through their closure.
struct Serving {
  ServeContext* context;
  ConnectionWatch* watch;
};

ConnectionWatch::Watched* watched(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionWatch::Watched*>(info->socket_context) : nullptr;
}

// Raises the soft open-file limit to the hard one, so that every allowed
// connection can hold its part file; answers how many connections fit.
unsigned connections_that_fit(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t needed = wanted * kDescriptorsPerConnection + kDescriptorReserve;
  if (limit.rlim_cur >= needed) return wanted;
  const rlim_t room = limit.rlim_cur > kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : 0;
  return std::max<unsigned>(1, static_cast<unsigned>(room / kDescriptorsPerConnection));
}

// A declared body length past the body limit, which is answered before any
// of the body is read.
bool declares_body_over_limit(MHD_Connection* connection) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length == nullptr) return false;
  const std::string_view text(length);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The server itself refuses a length it cannot read.
  return ec == std::errc::result_out_of_range || (ec == std::errc() && value > kBodyLimit);
}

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

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes)
    if (route.path == path) return &route;
  return nullptr;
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

Reply serve_get(ServeContext& context, const Route& route) {
  if (route.path == "/")
    return Reply{.body = std::string(upload_page()), .content_type = "text/html; charset=utf-8"};
  if (route.path == "/api/uploaded-files") {
    OJson list = OJson::array();
    for (const auto& record : copy_records(*context.state().uploaded_files))
      list.push_back(write_record(record));
    return Reply{.body = dump_json(list), .content_type = "application/json"};
  }
  if (auto icon = read_icon()) return Reply{.body = std::move(*icon), .content_type = "image/png"};
  return client_error(404, "Not found");
}

// One request, from its headers to its end.
struct Exchange {
  // A POST to /upload reading its body; gone once the upload broke off.
  std::unique_ptr<UploadRequest> upload;
};

// The access token as the query gives it, percent-decoded.
std::string query_token(MHD_Connection* connection) {
  const char* raw = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "t");
  if (raw == nullptr) return "";
  std::string token = raw;
  token.resize(MHD_http_unescape(token.data()));
  return token;
}

// Every request passes here first: cross-origin preflights, unknown paths,
// wrong methods and missing tokens are answered before any body is read (so
// a refused client is never asked to go on). Nothing is answered when an
// upload is to read the body.
std::optional<Reply> route_request(ServeContext& context, MHD_Connection* connection,
                                   std::string_view path, std::string_view method,
                                   Exchange& exchange) {
  if (method == "OPTIONS")
    return Reply{
        .headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}}};
  const Route* route = find_route(path);
  if (route == nullptr) return client_error(404, "Not found");
  const bool allowed = route->post ? method == "POST" : method == "GET" || method == "HEAD";
  if (!allowed) {
    Reply refused = client_error(
        405, route->post ? "Method not allowed: use POST" : "Method not allowed: use GET or HEAD");
    refused.headers = {{"allow", route->post ? "POST" : "GET,HEAD"}};
    return refused;
  }
  if (route->needs_token && !same_token(query_token(connection), context.state().access_token))
    return client_error(403,
                        "The access token is missing or wrong: open the address of the QR code");
  if (!route->post) return serve_get(context, *route);
  // Read up to the limit, such a body would fail there with nothing of it
  // stored: the answer is known now.
  if (declares_body_over_limit(connection))
    return client_error(400, "The request body is larger than 30 MiB (31457280 bytes)");
  const char* content_type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  auto upload = UploadRequest::begin(context, content_type != nullptr ? content_type : "");
  if (!upload) return upload.error();
  exchange.upload = std::move(*upload);
  return std::nullopt;
}

MHD_Result send_reply(MHD_Connection* connection, const Reply& reply, bool preflight) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "access-control-allow-origin", "*");
  MHD_add_response_header(response, "vary",
                          "origin, access-control-request-method, access-control-request-headers");
  if (!preflight) MHD_add_response_header(response, "access-control-expose-headers", "*");
  if (!reply.content_type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

// Called once with the headers, once for each piece of the body as it
// arrives, and once at its end.
//
// A reply can be queued only here, before the body or after its end: while
// the body is read the server refuses one, suspended connection or not. So
// an upload whose answer is known early reads on for a bounded margin, in
// case the body ends there, and is closed unanswered past it.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* path, const char* method,
                      const char*, const char* data, size_t* size, void** request) {
  Serving& serving = *static_cast<Serving*>(cls);
  ConnectionWatch::Watched* watch = watched(connection);
  if (*request == nullptr) {
    auto* exchange = new Exchange;
    *request = exchange;
    try {
      auto reply = route_request(*serving.context, connection, path, method, *exchange);
      if (!reply) {
        serving.watch->body_began(watch);
        return MHD_YES;
      }
      serving.watch->replying(watch);
      return send_reply(connection, *reply, std::string_view(method) == "OPTIONS");
    } catch (...) {
      serving.watch->replying(watch);
      return send_reply(connection, Reply{.status = 500}, false);
    }
  }
  auto& exchange = *static_cast<Exchange*>(*request);
  if (*size > 0) {
    ConnectionWatch::body_bytes(watch, *size);
    bool read_on = true;
    try {
      if (exchange.upload) read_on = exchange.upload->take({data, *size});
    } catch (...) {
      exchange.upload.reset();  // its part file goes with it
      read_on = false;
    }
    *size = 0;
    return read_on ? MHD_YES : MHD_NO;
  }
  serving.watch->replying(watch);
  Reply reply{.status = 500};
  try {
    if (exchange.upload) reply = exchange.upload->finish();
  } catch (...) {
    reply = Reply{.status = 500};
  }
  return send_reply(connection, reply, false);
}

void on_completed(void* cls, MHD_Connection* connection, void** request,
                  MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*request);
  *request = nullptr;
  static_cast<Serving*>(cls)->watch->request_done(watched(connection));
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  ConnectionWatch& watch = *static_cast<Serving*>(cls)->watch;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = info != nullptr ? watch.connection_opened(info->connect_fd) : nullptr;
  } else {
    watch.connection_closed(static_cast<ConnectionWatch::Watched*>(*socket_context));
    *socket_context = nullptr;
  }
}

// Routes are matched on the path as sent: "/api%2Fuploaded-files" is not
// "/api/uploaded-files". The query's values are decoded where they are read.
size_t keep_escapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

// An IPv4 listener on host:port. No port reuse, so no second server can
// share the port; address reuse lets a restart bind while old connections
// linger.
std::expected<Fd, std::string> open_listener(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return std::unexpected("cannot listen on " + host);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int yes = 1;
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0)
    return std::unexpected(std::system_category().message(errno));
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct StopDaemon {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};

}  // namespace

struct UploadServer::Impl {
  std::shared_ptr<ServeContext> context;
  std::unique_ptr<ConnectionWatch> watch;
  Serving serving{};
  // Last, so that it stops before what its callbacks use goes.
  std::unique_ptr<MHD_Daemon, StopDaemon> daemon;
  std::uint16_t port = 0;
  std::once_flag stop_once;
};

UploadServer::UploadServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UploadServer::~UploadServer() { stop(); }

std::expected<std::shared_ptr<UploadServer>, std::string> UploadServer::start(
    const std::string& host, std::uint16_t port, AppState state, ServerLimits limits) {
  auto listener = open_listener(host, port);
  if (!listener) return std::unexpected(listener.error());
  auto impl = std::make_unique<Impl>();
  impl->context = std::make_shared<ServeContext>(std::move(state));
  impl->port = bound_port(listener->get());
  impl->watch = std::make_unique<ConnectionWatch>(
      WatchLimits{limits.head_deadline, limits.body_window, limits.body_window_bytes});
  impl->serving = Serving{impl->context.get(), impl->watch.get()};
  const unsigned connections = connections_that_fit(limits.max_connections);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // The daemon owns the listener from here and closes it when it stops.
  // Level-triggered poll rather than epoll: on a busy machine the epoll mode
  // left some connections of a full pool unserved after their data had come,
  // and accepted queued ones late, until the idle timeout closed them.
  impl->daemon.reset(MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &on_request, &impl->serving,
      MHD_OPTION_LISTEN_SOCKET, listener->get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idle_timeout.count()),
      MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits.connections_per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &impl->serving, MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, &impl->serving, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr,
      MHD_OPTION_END));
  if (!impl->daemon) return std::unexpected("cannot start serving on " + host);
  listener->release();
  return std::shared_ptr<UploadServer>(new UploadServer(std::move(impl)));
}

void UploadServer::stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->context->mark_stopped();
    impl_->daemon.reset();
  });
}

std::uint16_t UploadServer::port() const { return impl_->port; }

}  // namespace velto::http_server
