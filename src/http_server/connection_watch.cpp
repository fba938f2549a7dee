/*
 * One background thread wakes every tick, walks all registered connections under the mutex and
 * shuts down the socket of any that overran its head deadline or brought too few body bytes in its
 * window. The server's callbacks move each record between phases as requests come and go, while
 * body_bytes only adds to an atomic counter without taking the lock. Records are heap allocated,
 * and are deleted on close or, for those still open, when the watch is destroyed.
 */
#include "http_server/connection_watch.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

namespace velto::http_server {

namespace {

enum class Phase { Head, Body, Replying };

}  // namespace

struct ConnectionWatch::Watched {
  Fd socket;
  Phase phase = Phase::Head;
  Clock::time_point since;  // the head's or the body window's start
  // Atomic because body_bytes adds to it without the mutex while check reads it under the mutex.
  std::atomic<std::size_t> body_bytes{0};
  std::size_t window_start_bytes = 0;
  // Set once the socket is shut down, so later ticks skip the record instead of shutting it again.
  bool shut = false;
};

ConnectionWatch::ConnectionWatch(WatchLimits limits)
    : limits_(limits), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  // Joined before the records are deleted, so the thread never checks a freed record.
  thread_.join();
  for (Watched* watched : watched_) delete watched;
}

ConnectionWatch::Watched* ConnectionWatch::connection_opened(int socket) {
  auto* watched = new Watched;
  watched->socket = Fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  watched->since = Clock::now();
  std::lock_guard lock(mutex_);
  watched_.insert(watched);
  return watched;
}

void ConnectionWatch::connection_closed(Watched* watched) {
  if (watched == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    watched_.erase(watched);
  }
  delete watched;
}

void ConnectionWatch::body_began(Watched* watched) {
  if (watched == nullptr) return;
  std::lock_guard lock(mutex_);
  watched->phase = Phase::Body;
  watched->since = Clock::now();
  watched->window_start_bytes = watched->body_bytes.load();
}

void ConnectionWatch::replying(Watched* watched) {
  if (watched == nullptr) return;
  std::lock_guard lock(mutex_);
  watched->phase = Phase::Replying;
}

void ConnectionWatch::body_bytes(Watched* watched, std::size_t n) {
  if (watched != nullptr) watched->body_bytes.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionWatch::request_done(Watched* watched) {
  if (watched == nullptr) return;
  std::lock_guard lock(mutex_);
  watched->phase = Phase::Head;
  watched->since = Clock::now();
}

void ConnectionWatch::check(Watched& watched, Clock::time_point now) {
  if (watched.shut || !watched.socket) return;
  bool too_slow = false;
  if (watched.phase == Phase::Head) {
    too_slow = now - watched.since > limits_.head_deadline;
  } else if (watched.phase == Phase::Body && now - watched.since >= limits_.body_window) {
    const std::size_t bytes = watched.body_bytes.load(std::memory_order_relaxed);
    // The counter only grows, so the subtraction cannot wrap. For example, with a 1000-byte
    // minimum, a window that brought 400 bytes shuts the connection. A window that brought enough
    // starts the next window from here.
    too_slow = bytes - watched.window_start_bytes < limits_.body_window_bytes;
    watched.since = now;
    watched.window_start_bytes = bytes;
  }
  if (!too_slow) return;
  // The server's next read on the connection finds it ended and closes it.
  ::shutdown(watched.socket.get(), SHUT_RDWR);
  watched.shut = true;
}

void ConnectionWatch::run() {
  // Checked several times per deadline, so that none is overrun by much.
  const auto tick = std::clamp(std::min(limits_.head_deadline, limits_.body_window) / 4,
                               std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, tick, [this] { return done_; })) {
    const auto now = Clock::now();
    for (Watched* watched : watched_) check(*watched, now);
  }
}

}  // namespace velto::http_server
