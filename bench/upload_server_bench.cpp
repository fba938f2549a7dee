// Upload throughput on loopback: 16 clients each send 25 uploads of 1 MiB to
// the upload server, then fewer uploads of 8 MiB to show that memory does not
// follow the size of the uploads. Beside it, from the same run, a bare
// cpp-httplib server that parses the same requests in memory and stores
// nothing. Figures: uploads per second, MB/s and the peak resident memory of
// the serving process; the clients run in a process of their own.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http_server/http_server.h"
#include "lib/dispatcher.h"
#include "lib/paths.h"

namespace {

using namespace velto;

constexpr int kClients = 16;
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

struct Round {
  int uploads = 0;
  int failures = 0;
  double seconds = 0;
  std::size_t bytes = 0;
};

// kClients threads, each with one keep-alive connection, sending `each`
// uploads of `size` bytes.
Round send_uploads(int port, const std::string& target, int each, std::size_t size) {
  const std::string body = form_body(size);
  std::atomic<int> failures = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (int i = 0; i < each; ++i) {
        auto res = client.Post(target, body, "multipart/form-data; boundary=" + kBoundary);
        if (!res || res->status != 200) ++failures;
      }
    });
  for (auto& t : clients) t.join();
  Round round;
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.uploads = kClients * each;
  round.failures = failures;
  round.bytes = static_cast<std::size_t>(round.uploads) * size;
  return round;
}

// Runs the round in a client process (this program with "client" first), so
// that the clients' buffers do not count towards the server's memory.
Round send_uploads_elsewhere(int port, const std::string& target, int each, std::size_t size) {
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe client " +
                              std::to_string(port) + " '" + target + "' " + std::to_string(each) +
                              " " + std::to_string(size);
  Round round;
  FILE* client = popen(command.c_str(), "r");
  if (client == nullptr || std::fscanf(client, "%d %d %lf %zu", &round.uploads, &round.failures,
                                       &round.seconds, &round.bytes) != 4)
    round.failures = -1;
  if (client != nullptr) pclose(client);
  return round;
}

void print(const char* who, const char* what, const Round& r) {
  std::printf("%-26s %-22s %6.0f uploads/s %8.1f MB/s  failures %d  peak RSS %ld MiB\n", who, what,
              r.uploads / r.seconds, r.bytes / r.seconds / 1e6, r.failures, peak_rss_kib() / 1024);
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
  print("upload server", "16 x 5 x 8 MiB", send_uploads_elsewhere(port, target, 5, 8 << 20));
  run("stop_http_server", Json::object(), slot);
  std::filesystem::remove_all(base / "uploads");
}

// The peer: the same library answering from a whole body in memory.
void bench_bare_httplib() {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_file("file") ? "{}" : "", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  print("bare cpp-httplib (peer)", "16 x 25 x 1 MiB",
        send_uploads_elsewhere(port, "/upload", 25, 1 << 20));
  print("bare cpp-httplib (peer)", "16 x 5 x 8 MiB",
        send_uploads_elsewhere(port, "/upload", 5, 8 << 20));
  server.stop();
  listener.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "client") {
    const Round r = send_uploads(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                                 std::strtoull(argv[5], nullptr, 10));
    std::printf("%d %d %f %zu\n", r.uploads, r.failures, r.seconds, r.bytes);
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
    bench_bare_httplib();
    std::_Exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  std::filesystem::remove_all(base);
  return 0;
}
