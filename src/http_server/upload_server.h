// One running upload server: its listener, its connections and its routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http_server/app_state.h"

namespace velto::http_server {

// The figures let a phone on a weak network still send a 20 MiB photo: at the
// minimum body rate (4 KiB/s, 32 kbit/s, a tenth of a poor wireless link)
// that takes 85 minutes, which no phone needs.
struct ServerLimits {
  // A connection that sends nothing for this long is closed, before its
  // first request as between requests and within one.
  std::chrono::seconds idle_timeout{30};
  // A request's whole head (request line and headers) must arrive within
  // this time of the connection's start, or of the previous reply.
  std::chrono::milliseconds head_deadline{30'000};
  // While an upload reads its body, every window of this length must bring
  // at least `body_window_bytes`.
  std::chrono::milliseconds body_window{30'000};
  std::size_t body_window_bytes = 30 * 4096;
  // Connections beyond this many at once wait in the listener's queue; the
  // start lowers it when the open-file limit cannot hold them all.
  unsigned max_connections = 512;
  // Connections beyond this many from one client address are refused. A
  // browser opens at most six to one server.
  unsigned connections_per_address = 32;
};

class UploadServer {
 public:
  // Binds `host`:`port` (port 0: one the system chooses) and serves on
  // threads of its own. The error is the system's reason the bind failed.
  static std::expected<std::shared_ptr<UploadServer>, std::string> start(const std::string& host,
                                                                         std::uint16_t port,
                                                                         AppState state,
                                                                         ServerLimits limits = {});

  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // Closes the listener and every connection, whatever the clients do, and
  // returns once they are gone. Afterwards nothing is stored, recorded or
  // announced. Idempotent.
  void stop();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit UploadServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::http_server
