// Deadlines that the server's own idle timeout cannot give: the idle timeout
// closes a connection only while it sends nothing, so a client that sends a
// byte every few seconds would hold its connection for ever.
//
// Every connection is watched from its start to its close. While it waits for
// a request's head (its first one, or the next one after a reply) the whole
// head must arrive within the head deadline; while an upload reads its body,
// each window of the body must bring a minimum of bytes. A connection that
// fails either is shut down, which the server then sees as the client leaving.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "http_server/fd.h"

namespace velto::http_server {

struct WatchLimits {
  std::chrono::milliseconds head_deadline;
  std::chrono::milliseconds body_window;
  std::size_t body_window_bytes;  // at least this many bytes in each window
};

class ConnectionWatch {
 public:
  struct Watched;

  explicit ConnectionWatch(WatchLimits limits);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A new connection on `socket`, waiting for its first request's head. The
  // watch keeps a duplicate of the descriptor, so that it never shuts down a
  // descriptor number the server has closed and the system has given again.
  Watched* connection_opened(int socket);
  void connection_closed(Watched* watched);

  // The head has arrived: an upload reading its body, or a reply on its way.
  void body_began(Watched* watched);
  void replying(Watched* watched);
  static void body_bytes(Watched* watched, std::size_t n);
  // The request is over; the connection may bring another head.
  void request_done(Watched* watched);

  // How many descriptors the watch holds for each connection.
  static constexpr unsigned kDescriptorsPerConnection = 1;

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void check(Watched& watched, Clock::time_point now);

  WatchLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::unordered_set<Watched*> watched_;
  std::thread thread_;
};

}  // namespace velto::http_server
