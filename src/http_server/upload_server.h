// One running upload server: its listener, its connections and its routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http_server/app_state.h"

namespace velto::http_server {

struct ServerLimits {
  // A connection that sends nothing for this long is closed, before its
  // first request as between requests and within one.
  std::chrono::seconds idle_timeout{30};
  // Connections beyond this many at once are refused.
  unsigned max_connections = 512;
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
