// Upload throughput on loopback: 16 clients each send 25 uploads of 1 MiB to
// the upload server, the same again with 200 trickling clients connected
// (each sends a request head one byte at a time and never finishes it), then
// fewer uploads of 8 MiB to show that memory does not follow the size of the
// uploads. Beside it, from the same run, a bare libmicrohttpd server on the
// same threads that reads the same requests and stores nothing. Figures:
// uploads per second, MB/s, the slowest upload's time and the peak resident
// memory of the serving process; the clients run in a process of their own.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server/http_server.h"
#include "lib/dispatcher.h"
#include "lib/paths.h"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kTricklers = 200;
const std::string kBoundary = "----velto-bench";

std::string form_body(std::size_t size) {
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         std::string(size, 'p') + "\r\n--" + kBoundary + "--\r\n";
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// From 127.0.0.1, or from another loopback address when `source` names one.
int connect_to(int port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A keep-alive HTTP/1.1 client: one connection, one request after another.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The reply's status, or 0 when the exchange failed.
  int post(const std::string& target, const std::string& body) {
    if (fd_ < 0) fd_ = connect_to(port_);
    if (fd_ < 0) return 0;
    const std::string head = "POST " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                             "boundary=" +
                             kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    const int status = send_all(fd_, head) && send_all(fd_, body) ? read_reply() : 0;
    if (status == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return status;
  }

 private:
  int read_reply() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return 0;
    const std::string head = buffer_.substr(0, end);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2))
      if (head.compare(at + 2, 15, "Content-Length:") == 0 ||
          head.compare(at + 2, 15, "content-length:") == 0)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    while (buffer_.size() < end + 4 + length)
      if (!read_more()) return 0;
    buffer_.erase(0, end + 4 + length);
    return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
  }
  bool read_more() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

// Connections that send a request head one byte at a time until destroyed,
// twenty from each of several addresses (the server takes only so many from
// one), none of them the uploaders' 127.0.0.1.
class Tricklers {
 public:
  Tricklers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string source = "127.0.1." + std::to_string(1 + i / 20);
      const int fd = connect_to(port, source.c_str());
      if (fd >= 0 && send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "))
        fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!done_) {
        for (int fd : fds_) send_all(fd, "z");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

struct Round {
  int uploads = 0;
  int failures = 0;
  double seconds = 0;
  double slowest = 0;  // the longest single upload, in seconds
  std::size_t bytes = 0;
};

// kClients threads, each with one keep-alive connection, sending `each`
// uploads of `size` bytes, with `trickling` slow clients connected meanwhile.
Round send_uploads(int port, const std::string& target, int each, std::size_t size, int trickling) {
  const std::string body = form_body(size);
  std::unique_ptr<Tricklers> slow;
  if (trickling > 0) slow = std::make_unique<Tricklers>(port, trickling);
  std::atomic<int> failures = 0;
  std::vector<double> slowest(kClients, 0);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      Client client(port);
      for (int i = 0; i < each; ++i) {
        const auto sent = Clock::now();
        if (client.post(target, body) != 200) ++failures;
        slowest[c] =
            std::max(slowest[c], std::chrono::duration<double>(Clock::now() - sent).count());
      }
    });
  for (auto& t : clients) t.join();
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  round.slowest = *std::max_element(slowest.begin(), slowest.end());
  round.uploads = kClients * each;
  round.failures = failures;
  if (slow && slow->connected() != static_cast<std::size_t>(trickling)) round.failures += 1000;
  round.bytes = static_cast<std::size_t>(round.uploads) * size;
  return round;
}

// Runs the round in a client process (this program with "client" first), so
// that the clients' buffers do not count towards the server's memory.
Round send_uploads_elsewhere(int port, const std::string& target, int each, std::size_t size,
                             int trickling = 0) {
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe client " +
                              std::to_string(port) + " '" + target + "' " + std::to_string(each) +
                              " " + std::to_string(size) + " " + std::to_string(trickling);
  Round round;
  FILE* client = popen(command.c_str(), "r");
  if (client == nullptr || std::fscanf(client, "%d %d %lf %lf %zu", &round.uploads, &round.failures,
                                       &round.seconds, &round.slowest, &round.bytes) != 5)
    round.failures = -1;
  if (client != nullptr) pclose(client);
  return round;
}

void print(const char* who, const char* what, const Round& r) {
  std::printf(
      "%-26s %-32s %6.0f uploads/s %8.1f MB/s  slowest %6.3f s  failures %d  peak RSS %ld MiB\n",
      who, what, r.uploads / r.seconds, r.bytes / r.seconds / 1e6, r.slowest, r.failures,
      peak_rss_kib() / 1024);
  std::fflush(stdout);
}

Outcome run(const std::string& name, const Json& args,
            const std::shared_ptr<http_server::AppStateSlot>& slot) {
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, args, [&](Outcome o) { answer.set_value(std::move(o)); }, nullptr, slot});
  return future.get();
}

void bench_upload_server(const std::filesystem::path& base) {
  setenv("VELTO_UPLOAD_HOST", "127.0.0.1", 1);
  set_base_dir_for_tests(base);
  auto slot = http_server::make_app_state_slot();
  auto started = run("start_http_server", {{"port", 0}}, slot);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::exit(1);
  }
  std::string token;
  {
    std::lock_guard lock(slot->mutex);
    token = slot->state->access_token;
  }
  const int port = http_server::listening_port(slot);
  const std::string target = "/upload?t=" + token;
  print("upload server", "16 x 25 x 1 MiB", send_uploads_elsewhere(port, target, 25, 1 << 20));
  std::filesystem::remove_all(base / "uploads");
  print("upload server", "16 x 25 x 1 MiB, 200 trickling",
        send_uploads_elsewhere(port, target, 25, 1 << 20, kTricklers));
  std::filesystem::remove_all(base / "uploads");
  print("upload server", "16 x 5 x 8 MiB", send_uploads_elsewhere(port, target, 5, 8 << 20));
  run("stop_http_server", Json::object(), slot);
  std::filesystem::remove_all(base / "uploads");
}

// The peer: the same engine on the same threads, reading every body and
// keeping none of it.
MHD_Result read_and_drop(void*, MHD_Connection* connection, const char*, const char*, const char*,
                         const char*, size_t* size, void** request) {
  if (*request == nullptr) {
    *request = connection;
    return MHD_YES;
  }
  if (*size > 0) {
    *size = 0;
    return MHD_YES;
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(2, const_cast<char*>("{}"), MHD_RESPMEM_PERSISTENT);
  const MHD_Result queued = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return queued;
}

void bench_bare_engine() {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &read_and_drop, nullptr,
      MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(256 * 1024), MHD_OPTION_END);
  if (daemon == nullptr) std::exit(1);
  const int port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  print("bare libmicrohttpd (peer)", "16 x 25 x 1 MiB",
        send_uploads_elsewhere(port, "/upload", 25, 1 << 20));
  print("bare libmicrohttpd (peer)", "16 x 5 x 8 MiB",
        send_uploads_elsewhere(port, "/upload", 5, 8 << 20));
  MHD_stop_daemon(daemon);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "client") {
    const Round r = send_uploads(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                                 std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
    std::printf("%d %d %f %f %zu\n", r.uploads, r.failures, r.seconds, r.slowest, r.bytes);
    return 0;
  }
  char pattern[] = "/tmp/velto-bench-XXXXXX";
  const std::filesystem::path base = mkdtemp(pattern);
  // Each side in a process of its own, so that each peak is its own.
  if (pid_t child = fork(); child == 0) {
    bench_upload_server(base);
    std::_Exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  if (pid_t child = fork(); child == 0) {
    bench_bare_engine();
    std::_Exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  std::filesystem::remove_all(base);
  return 0;
}
