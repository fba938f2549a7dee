#include <cstdlib>
#include <filesystem>
#include <string>

#include "http_server/http_server.h"
#include "http_server/qr_code.h"
#include "http_server/upload_handler.h"
#include "http_server/upload_records.h"
#include "http_server/upload_server.h"
#include "lib/paths.h"

namespace velto::http_server {

namespace {

constexpr const char* kNotStarted = "HTTP server not started";
// The page always starts the server on this port, so the code names it.
constexpr const char* kAdvertisedPort = "9188";
// Connecting towards a public address picks the interface of the default
// route; no packet is sent.
constexpr const char* kRouteProbe = "8.8.8.8";

// Every IPv4 interface, unless VELTO_UPLOAD_HOST names one address.
std::string listen_host() {
  const char* host = std::getenv("VELTO_UPLOAD_HOST");
  return host != nullptr && *host != '\0' ? host : "0.0.0.0";
}

std::string probe_host() {
  const char* host = std::getenv("VELTO_UPLOAD_HOST");
  return host != nullptr && *host != '\0' ? host : kRouteProbe;
}

// Ends the slot's server, if any, and empties the slot. The caller holds the
// slot's lock.
void end_server(AppStateSlot& slot) {
  if (slot.server) slot.server->stop();
  slot.server.reset();
  slot.state.reset();
}

OJson record_list(const AppState& state) {
  OJson list = OJson::array();
  for (const auto& record : copy_records(*state.uploaded_files))
    list.push_back(write_record(record));
  return list;
}

}  // namespace

Outcome start_http_server(CommandContext& context, std::uint16_t port, Slot slot) {
  if (!slot) return std::unexpected("Failed to start HTTP server: no state slot");
  std::error_code exe_error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  if (exe_error || exe.empty())
    return std::unexpected("Failed to get current exe path: " + exe_error.message());
  auto dir = base_dir();
  if (!dir) return std::unexpected("Failed to get exe directory");

  AppState state;
  state.app_handle = context.app;
  state.upload_dir = *dir / "uploads";
  state.access_token = new_access_token();
  std::error_code ignored;  // a failure shows again, as a 500, at the first upload
  std::filesystem::create_directories(state.upload_dir, ignored);
  remove_abandoned_part_files(state.upload_dir);

  std::lock_guard lock(slot->mutex);
  // The old server would otherwise keep the port, with nothing left to stop it.
  end_server(*slot);
  auto server = UploadServer::start(listen_host(), port, state);
  if (!server) return std::unexpected("Failed to start HTTP server: " + server.error());
  slot->state = std::move(state);
  slot->server = std::move(*server);
  return OJson("http://localhost:" + std::to_string(port));
}

Outcome stop_http_server(CommandContext&, Slot slot) {
  if (!slot) return OJson(nullptr);
  std::lock_guard lock(slot->mutex);
  end_server(*slot);
  return OJson(nullptr);
}

Outcome get_uploaded_files(CommandContext&, Slot slot) {
  if (!slot) return std::unexpected(kNotStarted);
  std::lock_guard lock(slot->mutex);
  if (!slot->state) return std::unexpected(kNotStarted);
  return record_list(*slot->state);
}

Outcome get_server_qr_code(CommandContext&, Slot slot) {
  if (!slot) return std::unexpected(kNotStarted);
  std::lock_guard lock(slot->mutex);
  if (!slot->state) return std::unexpected(kNotStarted);
  const std::string address = "http://" + detect_local_ip(probe_host()) + ":" + kAdvertisedPort +
                              "/?t=" + slot->state->access_token;
  auto url = qr_data_url(address);
  if (!url) return std::unexpected(url.error());
  return OJson(*url);
}

std::uint16_t listening_port(const Slot& slot) {
  if (!slot) return 0;
  std::lock_guard lock(slot->mutex);
  return slot->server ? slot->server->port() : 0;
}

}  // namespace velto::http_server
