// Helpers for the upload server's tests: a started server on 127.0.0.1 with a
// recording application handle, multipart bodies and raw HTTP exchanges.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server/http_server.h"
#include "lib/dispatcher.h"
#include "lib/paths.h"
#include "test_support.h"

namespace velto::testing {

class RecordingApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    OJson payload;
  };

  void emit(std::string_view event, const OJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  MainWindow* main_window() override { return nullptr; }
  std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>&) override {
    return std::unexpected("no picker");
  }
  std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>&) override {
    return std::unexpected("no picker");
  }
  Status open(const std::string&) override { return std::unexpected("no opener"); }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A slot, an application handle and a base folder of its own; the server
// listens on 127.0.0.1 only.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    setenv("VELTO_UPLOAD_HOST", "127.0.0.1", 1);
    set_base_dir_for_tests(base_.path());
  }
  ~ServerFixture() override {
    run("stop_http_server");
    set_base_dir_for_tests(std::nullopt);
  }

  Outcome run(const std::string& name, const Json& args = Json::object()) {
    std::promise<Outcome> answer;
    auto future = answer.get_future();
    dispatch(Call{name, args, [&](Outcome o) { answer.set_value(std::move(o)); }, app_, slot_});
    return future.get();
  }

  // Starts on a port the system chooses and answers it.
  int start() {
    auto answer = run("start_http_server", {{"port", 0}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return http_server::listening_port(slot_);
  }

  std::string token() {
    std::lock_guard lock(slot_->mutex);
    return slot_->state ? slot_->state->access_token : "";
  }

  std::filesystem::path uploads() const { return base_.path() / "uploads"; }

  std::vector<std::filesystem::path> stored_files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(uploads(), ec))
      out.push_back(entry.path());
    return out;
  }

  TempDir base_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<http_server::AppStateSlot> slot_ = http_server::make_app_state_slot();
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

inline const std::string kBoundary = "----velto-test-boundary";

inline std::string form_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A connected TCP socket to 127.0.0.1:port, closed on destruction; from
// `source` (another loopback address, such as 127.0.0.2) when one is given.
class Connection {
 public:
  explicit Connection(int port, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return connected_; }
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Small writes go out at once, each its own segment.
  void send_at_once() {
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  // Bytes sent that the peer's end has not yet acknowledged.
  int unacknowledged() const {
    int n = 0;
    ::ioctl(fd_, SIOCOUTQ, &n);
    return n;
  }
  // False once the peer stopped taking data.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the peer sends until it closes.
  std::string read_all() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A port nothing listens on right now.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Bytes waiting in the receive queue of the server's end of the connection
// from `client_port` to `server_port`, as the kernel lists it; -1 when the
// connection is not listed.
inline long server_receive_queue(int server_port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  char local[64], remote[64];
  unsigned state, tx, rx;
  while (std::getline(table, line)) {
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) != 5)
      continue;
    const std::string l = local, r = remote;
    if (std::stoi(l.substr(l.find(':') + 1), nullptr, 16) == server_port &&
        std::stoi(r.substr(r.find(':') + 1), nullptr, 16) == client_port)
      return rx;
  }
  return -1;
}

// Returns once the server has taken everything sent on `c` so far off the
// socket: the bytes are acknowledged and its receive queue is empty.
inline void wait_until_server_read(int server_port, const Connection& c) {
  while (c.unacknowledged() > 0 || server_receive_queue(server_port, c.local_port()) != 0)
    std::this_thread::yield();
}

// Clients that send a request's head one byte at a time, forever (until
// destroyed, or until they give up after `patience`), and never finish it.
struct TrickleOptions {
  std::chrono::seconds patience{30};
  // The pace of a slow client: a byte on each connection this often.
  std::chrono::milliseconds pace{50};
  const char* source = nullptr;  // the clients' address
  // Sent on each connection before the trickle starts.
  std::string opening = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
};

class Tricklers {
 public:
  Tricklers(int port, int count, TrickleOptions options = {}) {
    for (int i = 0; i < count; ++i) {
      connections_.push_back(std::make_unique<Connection>(port, options.source));
      connections_.back()->send(options.opening);
    }
    thread_ = std::thread([this, patience = options.patience, pace = options.pace] {
      const auto give_up = std::chrono::steady_clock::now() + patience;
      while (!done_) {
        if (std::chrono::steady_clock::now() > give_up) {
          gave_up_ = true;
          return;
        }
        for (auto& c : connections_) c->send("z");
        ++rounds_;
        std::this_thread::sleep_for(pace);
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    thread_.join();
  }
  // Every connection has sent a few bytes of its head.
  void wait_until_trickling() const {
    while (rounds_ < 3 && !gave_up_) std::this_thread::yield();
  }
  // They ran out of patience: what they waited for took that long.
  bool gave_up() const { return gave_up_; }
  Connection& connection(int i) { return *connections_[i]; }

 private:
  std::vector<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> done_ = false, gave_up_ = false;
  std::atomic<int> rounds_ = 0;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

inline RawResponse parse_response(const std::string& text) {
  RawResponse r;
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.size() < 12) return r;
  r.status = std::stoi(text.substr(9, 3));
  r.head = text.substr(0, end + 2);
  r.body = text.substr(end + 4);
  return r;
}

// One request on a fresh connection that the server is asked to close.
inline RawResponse exchange(int port, const std::string& method, const std::string& target,
                            const std::string& body = "",
                            const std::string& content_type = "multipart/form-data; boundary=" +
                                                              kBoundary) {
  Connection c(port);
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  c.send(request);
  c.send(body);
  return parse_response(c.read_all());
}

inline std::string header_value(const RawResponse& r, const std::string& name) {
  std::string lower_head = r.head;
  for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto pos = lower_head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  const auto start = pos + name.size() + 4;
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

}  // namespace velto::testing
