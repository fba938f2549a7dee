// The temporary files of processing: the worker writes one beside the output
// and the program moves it into place, so a program killed in between leaves
// it in the user's folder until a later run there removes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits until `count` temporary files have been created in the folder that
// `watch` watches; false when they do not come within a minute.
bool wait_for_temporaries(int watch, int count) {
  alignas(inotify_event) char buffer[4096];
  for (auto until = Clock::now() + std::chrono::minutes(1); count > 0 && Clock::now() < until;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name).starts_with(".velto-")) --count;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return count <= 0;
}

std::vector<std::string> hidden_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
  return names;
}

// This process's start time, field 22 of its stat line.
std::string own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// 40 programs killed in the middle of a run, at the first, second or third
// temporary file their workers made, then one run to its end into the same
// folder: no temporary file of theirs is left. One named after a program
// that still runs (this test) is kept.
TEST(TemporaryFiles, NoTemporaryFileOutlivesItsProgram) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  // An uncompressed output of 5 MB takes a while to write.
  fixtures::save(fixtures::gradient(1600, 1000).get(), dir.path() / "photo.png", "PNG");
  const Json settings = fixtures::settings(out, {{"output_format", "bmp"}});
  const std::string line =
      "process_image " +
      Json({{"inputPath", (dir.path() / "photo.png").string()}, {"settings", settings}}).dump() +
      "\n";
  const fs::path live =
      out / (".velto-" + std::to_string(::getpid()) + "-" + own_start_time() + "-1.tmp");
  fixtures::write_bytes(live, "a running program's");

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
  for (int i = 0; i < 40; ++i) {
    const testing::Program program = testing::start_velto_invoke(line + line + line);
    ASSERT_GT(program.pid, 0);
    const bool made = wait_for_temporaries(watch, 1 + i % 3);
    ::kill(program.pid, SIGKILL);
    ::waitpid(program.pid, nullptr, 0);
    ::close(program.input);
    ASSERT_TRUE(made) << "run " << i;
    for (const auto& entry : fs::directory_iterator(out))  // the outputs written
      if (!entry.path().filename().string().starts_with(".")) fs::remove(entry.path());
  }
  ::close(watch);
  std::printf("left by the killed programs: %zu hidden files\n", hidden_files(out).size() - 1);

  const testing::Program last = testing::start_velto_invoke(line);
  ASSERT_GT(last.pid, 0);
  ::close(last.input);  // the program ends once the line is answered
  int status = 0;
  ::waitpid(last.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(hidden_files(out), std::vector<std::string>{live.filename().string()});
}

}  // namespace
}  // namespace velto::image
