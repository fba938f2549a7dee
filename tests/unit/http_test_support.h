// Helpers for the upload server's tests: a started server on 127.0.0.1 with a
// recording application handle, multipart bodies and raw HTTP exchanges.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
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
