// The managed slot that holds the upload server's state while it runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace velto::http_server {

struct AppState {};

struct AppStateSlot {
  std::mutex mutex;
  std::optional<AppState> state;
};

inline std::shared_ptr<AppStateSlot> make_app_state_slot() {
  return std::make_shared<AppStateSlot>();
}

}  // namespace velto::http_server
