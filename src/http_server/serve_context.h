// What every request of one running server shares: the server's copy of the
// state record, and the guard that lets a stop wait for a store in progress
// and refuse every later one.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_server/app_state.h"

namespace velto::http_server {

// Request bodies are cut here; one stored part may hold at most kPartLimit.
inline constexpr std::size_t kBodyLimit = 30 * 1'048'576;
inline constexpr std::size_t kPartLimit = 20 * 1'048'576;
// How much of a body is read on once its answer is known (a part or the body
// has passed its limit, or a part has failed) in case the body ends there and
// the answer can go out; a body that goes on past it is closed unanswered.
inline constexpr std::size_t kOverrunMargin = 1'048'576;

// What a request is answered with; the server adds the cross-origin headers.
struct Reply {
  unsigned status = 200;
  std::string body{};
  std::string content_type{};  // empty when there is no body
  std::vector<std::pair<std::string, std::string>> headers{};
};

// A refusal and the short text that says why, which the phone page shows.
inline Reply client_error(unsigned status, std::string why) {
  return Reply{
      .status = status, .body = std::move(why), .content_type = "text/plain; charset=utf-8"};
}

class ServeContext {
 public:
  explicit ServeContext(AppState state) : state_(std::move(state)) {}

  const AppState& state() const { return state_; }

  // Runs `fn` and answers true, unless the server has stopped; a stop waits
  // until `fn` is done, so nothing is stored or announced after it.
  template <class Fn>
  bool while_serving(Fn&& fn) {
    std::shared_lock lock(guard_);
    if (stopped_) return false;
    std::forward<Fn>(fn)();
    return true;
  }

  // Cheap check for loops that read a body.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  void mark_stopped() {
    stopping_ = true;
    std::unique_lock lock(guard_);
    stopped_ = true;
  }

 private:
  AppState state_;
  std::shared_mutex guard_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace velto::http_server
