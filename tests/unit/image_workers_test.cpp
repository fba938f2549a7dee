// The image commands' workers: a drawing past its bounds, a worker that
// crashes, stops, misbehaves or is cancelled in the middle, and a program
// killed under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake_worker.h"
#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "image_processing/workers/workers.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four nested patterns of 100000-unit tiles, each scaled by five: a small
// thumbnail paints every tile on a surface of its own, gigabytes in all.
std::string nested_patterns_svg() {
  std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 100000 100000"><defs>)";
  const char* ids[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    svg += std::string(R"(<pattern id=")") + ids[i] +
           R"(" width="100000" height="100000" patternUnits="userSpaceOnUse")" +
           (i > 0 ? R"svg( patternTransform="scale(5)")svg" : "") +
           R"(><rect width="100000" height="100000" fill=")" +
           (i > 0 ? std::string("url(#") + ids[i - 1] + ")" : std::string("red")) +
           "\"/></pattern>";
  }
  return svg + R"svg(</defs><rect width="100000" height="100000" fill="url(#d)"/></svg>)svg";
}

// One text of 100,000 characters: its layout alone takes minutes.
std::string long_text_svg() {
  std::string words;
  for (int i = 0; i < 8400; ++i) words += "lorem ipsum ";
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256"><text x="0" y="20">)" +
         words + "</text></svg>";
}

struct Child {
  pid_t pid;
  char state;
  std::string command;
};

// A process's stat line, or "" once it has gone: the read of a process
// that ends meanwhile fails, which a stream buffer read directly would throw.
std::string stat_of(const fs::path& process) {
  std::ifstream stat(process / "stat");
  std::ostringstream text;
  text << stat.rdbuf();
  return text.str();
}

// The processes whose parent is `parent`, ended ones included.
std::vector<Child> children_of(pid_t parent) {
  std::vector<Child> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = stat_of(entry.path());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command;
    std::getline(cmdline, command, '\0');
    found.push_back({std::stoi(name), state, command});
  }
  return found;
}

// The running children of `parent` whose name says they are image workers.
std::vector<pid_t> workers_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& child : children_of(parent))
    if (child.state != 'Z' && child.command == "velto-image-worker") found.push_back(child.pid);
  return found;
}

// The first worker of `parent` to appear.
pid_t wait_for_worker(pid_t parent) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    auto found = workers_of(parent);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// The line that asks velto-invoke for the thumbnail of `image`, which its
// worker is then busy with; the pipe left open keeps the program waiting
// for more lines.
std::string thumbnail_line(const fs::path& image) {
  return "generate_thumbnail_base64 " +
         Json({{"filePath", image.string()}, {"maxSize", 64}}).dump() + "\n";
}

long cpu_ticks(pid_t pid) {
  const std::string text = stat_of("/proc/" + std::to_string(pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;  // state ... cmajflt
  long user = 0, system = 0;
  rest >> user >> system;
  return user + system;
}

// The worker of `parent` at work: the one that spends processor time, where
// workers left idle by earlier commands spend none.
pid_t wait_for_busy_worker(pid_t parent) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    std::vector<std::pair<pid_t, long>> before;
    for (pid_t pid : workers_of(parent)) before.emplace_back(pid, cpu_ticks(pid));
    std::this_thread::sleep_for(100ms);
    for (const auto& [pid, ticks] : before)
      if (cpu_ticks(pid) > ticks) return pid;
  }
  return -1;
}

// Running, or ended but not yet reaped by whoever adopted it.
bool alive(pid_t pid) {
  const std::string text = stat_of("/proc/" + std::to_string(pid));
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Workers are started by this test, with their pixel caches in its folder.
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    ensure_magick();
    CANCEL_REQUESTED = false;
    fs::create_directory(out());
  }
  void TearDown() override {
    CANCEL_REQUESTED = false;
    ::unsetenv(testing::kFakeWorkerVariable);
    workers::testing::set_background_wall_bound(workers::kBackgroundWallBound);
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fs::path out() const { return dir_.path() / "out"; }
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(out())) names.push_back(e.path().string());
    return names;
  }
  // The folders of pixel caches that ended processes left behind.
  std::vector<std::string> pixel_caches_of(pid_t pid) const {
    std::vector<std::string> names;
    const auto root = dir_.path() / "cache" / "com.tessaron.velto" / "pixel-cache";
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(std::to_string(pid) + "-"))
        names.push_back(it->path().string());
    return names;
  }

 private:
  testing::TempDir dir_;
};

long peak_kib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

// Each drawing is ended at its bound: the thumbnail and the information of
// both are answered, and the program with its workers stays far from the
// gigabytes the drawings would take.
TEST_F(Workers, HeavyDrawingsEndAtTheirBoundsAndNameThem) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  // Four workers at once on a busy machine take their 30 s of processor time
  // over more than the wall-clock bound: this checks the processor-time one.
  workers::testing::set_background_wall_bound(10min);
  const auto patterns = fixtures::write_bytes(at("patterns.svg"), nested_patterns_svg());
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  ASSERT_LT(fs::file_size(patterns), 1000u);
  struct Case {
    const char* command;
    fs::path file;
    std::string cause;  // none: answered with the image
  };
  const std::string memory = "needs more memory than one image may use (1 GiB)";
  const std::string time = "took more than 30 s of processor time";
  const std::vector<Case> cases = {
      {"generate_thumbnail_base64", patterns, memory},
      {"get_image_file_info", patterns, ""},
      {"generate_thumbnail_base64", text, time},
      {"get_image_file_info", text, time},
  };
  // All at once, as the library asks for its thumbnails.
  const auto start = Clock::now();
  std::vector<std::future<std::pair<Outcome, double>>> answers;
  for (const auto& c : cases)
    answers.push_back(std::async(std::launch::async, [&c, start] {
      Json args = {{"filePath", c.file.string()}};
      if (std::string(c.command) == "generate_thumbnail_base64") args["maxSize"] = 256;
      Outcome outcome = testing::call(c.command, args);
      return std::pair{outcome, std::chrono::duration<double>(Clock::now() - start).count()};
    }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [outcome, seconds] = answers[i].get();
    const auto& c = cases[i];
    std::printf("%s %s: %.1f s\n", c.command, c.file.filename().c_str(), seconds);
    if (c.cause.empty()) {
      EXPECT_TRUE(outcome) << c.command << " " << c.file << ": " << outcome.error();
      continue;
    }
    ASSERT_FALSE(outcome) << c.command << " " << c.file;
    EXPECT_NE(outcome.error().find(c.cause), std::string::npos) << outcome.error();
  }
  const long peak = peak_kib(RUSAGE_SELF) + peak_kib(RUSAGE_CHILDREN);
  std::printf("peak: this process %ld MiB, the largest worker %ld MiB\n",
              peak_kib(RUSAGE_SELF) / 1024, peak_kib(RUSAGE_CHILDREN) / 1024);
  EXPECT_LT(peak, 1600l * 1024);
}

// A decoder that crashes costs its file only: the command names the signal
// and the next one is served by a fresh worker. The crash is an abort, as a
// library's failed assertion gives it: AddressSanitizer takes a SIGSEGV for
// a report of its own and ends the worker with an exit code, where it leaves
// SIGABRT to the process, so that the test holds in a sanitized build too.
TEST_F(Workers, AWorkerThatDiesFailsOnlyItsCommand) {
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  const auto photo = fixtures::make_image(at("photo.png"), 40, 30, "PNG");
  // A worker that has started and waits idle takes the drawing at once: the
  // one busy then is busy with it. (One killed while it still starts never
  // read its request, which goes to a fresh worker.)
  ASSERT_TRUE(testing::call("get_image_file_info", {{"filePath", photo.string()}}));
  auto answer = std::async(std::launch::async, [&] {
    return testing::call("generate_thumbnail_base64",
                         {{"filePath", text.string()}, {"maxSize", 64}});
  });
  const pid_t worker = wait_for_busy_worker(::getpid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGABRT);
  Outcome crashed = answer.get();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(),
            "Failed to generate thumbnail: the image worker ended on signal 6 (Aborted)");
  EXPECT_TRUE(pixel_caches_of(worker).empty());

  Outcome next = testing::call("get_image_file_info", {{"filePath", photo.string()}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["width"], 40);
}

// A cancel ends the image in flight at once, whatever it is doing, and
// leaves no file, not even a temporary one.
TEST_F(Workers, ACancelEndsTheImageInFlightAtOnce) {
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  Wand noise = fixtures::solid(6000, 4000, "gray");
  MagickAddNoiseImage(noise.get(), RandomNoise);
  fixtures::save(noise.get(), at("photo.ppm"), "PPM");
  noise.reset();
  struct Case {
    fs::path input;
    const char* format;
    std::chrono::milliseconds cancel_after;  // the worker's start to the cancel
  };
  // The noise photo is read in well under a second and encoded for seconds.
  for (const auto& c : {Case{text, "png", 500ms}, Case{at("photo.ppm"), "webp", 2000ms}}) {
    testing::call("reset_cancel_flag");
    Json s = fixtures::settings(out(), {{"output_format", c.format}});
    auto answer = std::async(std::launch::async, [&] {
      return testing::call("process_image", {{"inputPath", c.input.string()}, {"settings", s}});
    });
    // Whatever fails below, the image in flight must not outlive the test.
    const struct Cancel {
      ~Cancel() { testing::call("cancel_processing"); }
    } cancel_at_the_end;
    const pid_t worker = wait_for_busy_worker(::getpid());
    ASSERT_GT(worker, 0);
    std::this_thread::sleep_for(c.cancel_after);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << c.input << " ended too soon";
    const auto cancelled_at = Clock::now();
    ASSERT_TRUE(testing::call("cancel_processing"));
    Outcome outcome = answer.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - cancelled_at).count();
    std::printf("%s to %s: answered %.3f s after the cancel\n", c.input.filename().c_str(),
                c.format, seconds);
    EXPECT_LT(seconds, 1.5);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["success"], false);
    EXPECT_EQ((*outcome)["errorMessage"], "Processing cancelled");
    EXPECT_EQ(written(), std::vector<std::string>{});
    EXPECT_FALSE(alive(worker));
    EXPECT_TRUE(pixel_caches_of(worker).empty());
  }
}

// Children of `parent` that have ended and wait to be reaped.
std::size_t ended_children_of(pid_t parent) {
  return std::ranges::count(children_of(parent), 'Z', &Child::state);
}

// The folder scan starts its workers from threads of its own, which end
// with the scan: the workers live on in the pool for the next commands.
TEST_F(Workers, WorkersOutliveTheThreadsThatStartedThem) {
  for (int i = 0; i < 8; ++i)
    fixtures::make_image(at("p" + std::to_string(i) + ".png"), 30, 20, "PNG");
  const auto ended_before = ended_children_of(::getpid());
  Outcome scanned = testing::call("get_image_files_in_folder", {{"folderPath", at("")}});
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->size(), 8u);
  ASSERT_FALSE(workers_of(::getpid()).empty());
  // A worker killed with its thread has ended within milliseconds.
  for (auto until = Clock::now() + 1s; Clock::now() < until;) {
    ASSERT_EQ(ended_children_of(::getpid()), ended_before);
    std::this_thread::sleep_for(20ms);
  }
}

// The soft processor-time limit moves on with every file, and the hard one
// stays where it was: a hard limit lowered once could never be raised again,
// which would hold the worker to one file's time for all its files.
TEST_F(Workers, EveryFileGetsTheWholeTimeBound) {
  const auto photo = fixtures::make_image(at("p.png"), 30, 20, "PNG");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(testing::call("get_image_file_info", {{"filePath", photo.string()}}));
  // Every worker of this process: a background one that has served a file
  // has a soft limit and no hard one; a processing one has neither.
  std::size_t bounded = 0;
  for (pid_t worker : workers_of(::getpid())) {
    std::ifstream limits("/proc/" + std::to_string(worker) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max cpu time")) {
    }
    std::istringstream fields(line.substr(std::string("Max cpu time").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(hard, "unlimited") << line;
    if (soft == "unlimited") continue;
    EXPECT_GE(std::stoul(soft), 30u) << line;
    ++bounded;
  }
  EXPECT_GE(bounded, 1u);
}

// The program's end takes its workers along, even when it is killed in the
// middle of a command.
TEST_F(Workers, NoWorkerOutlivesAKilledProgram) {
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  const testing::Program program = testing::start_velto_invoke(thumbnail_line(text));
  ASSERT_GT(program.pid, 0);
  const pid_t worker = wait_for_worker(program.pid);
  ASSERT_GT(worker, 0);
  ::kill(program.pid, SIGKILL);
  ::waitpid(program.pid, nullptr, 0);
  ::close(program.input);
  // The worker is the child of init now, or of a subreaper; it ends on its own.
  for (auto deadline = Clock::now() + 10s; alive(worker) && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(worker));
}

// A stopped worker and an answer that never ends both reach the wall-clock
// bound of a background request: the worker is ended, the command names the
// bound, and the next command is answered.
TEST_F(Workers, ABackgroundRequestEndsAtItsWallClockBound) {
  workers::testing::set_background_wall_bound(3s);
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  const auto photo = fixtures::make_image(at("photo.png"), 40, 30, "PNG");
  const std::string bound = "Failed to generate thumbnail: took more than 3 s";
  auto answer = std::async(std::launch::async, [&] {
    return testing::call("generate_thumbnail_base64",
                         {{"filePath", text.string()}, {"maxSize", 64}});
  });
  const pid_t worker = wait_for_busy_worker(::getpid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGSTOP);
  if (answer.wait_for(90s) == std::future_status::timeout) {
    ::kill(worker, SIGKILL);
    FAIL() << "a stopped worker's command was not answered";
  }
  Outcome stopped = answer.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), bound);
  EXPECT_FALSE(alive(worker));

  workers::end_idle_workers();
  ::setenv(testing::kFakeWorkerVariable, "unfinished", 1);
  Outcome unfinished =
      testing::call("generate_thumbnail_base64", {{"filePath", photo.string()}, {"maxSize", 64}});
  ::unsetenv(testing::kFakeWorkerVariable);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error(), bound);
  EXPECT_TRUE(workers_of(::getpid()).empty());

  // A new worker on a busy machine (or under the sanitizers) may take longer
  // than the short bound to start and answer.
  workers::testing::set_background_wall_bound(workers::kBackgroundWallBound);
  Outcome next = testing::call("get_image_file_info", {{"filePath", photo.string()}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["width"], 40);
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// What a worker sends is input: a length that no answer of its request can
// have, bytes that are no message, an answer of the wrong form. Each fails
// its command at once with the cause and ends that worker, and the program
// allocates nothing for the claimed lengths.
TEST_F(Workers, AnythingButAnAnswerFailsTheCommandAndEndsTheWorker) {
  const auto photo = fixtures::make_image(at("photo.png"), 40, 30, "PNG");
  const Json thumbnail = {{"filePath", photo.string()}, {"maxSize", 64}};
  const Json info = {{"filePath", photo.string()}};
  const Json preview = {{"filePath", photo.string()},
                        {"settings", fixtures::settings(out(), {{"resize_enabled", true},
                                                                {"resize_width", 64},
                                                                {"resize_height", 64}})}};
  const std::string not_an_answer = workers::kNotAnAnswer;
  const std::tuple<const char*, const char*, Json, std::string> cases[] = {
      {"huge-length", "generate_thumbnail_base64", thumbnail,
       "Failed to generate thumbnail: " + not_an_answer},
      {"large-length", "generate_thumbnail_base64", thumbnail,
       "Failed to generate thumbnail: " + not_an_answer},
      {"garbage", "generate_thumbnail_base64", thumbnail,
       "Failed to generate thumbnail: " + not_an_answer},
      {"wrong-form", "generate_thumbnail_base64", thumbnail,
       "Failed to generate thumbnail: " + not_an_answer},
      // Under the bound of what a worker may hold, over what the size asked can take.
      {"mid-length", "generate_thumbnail_base64", thumbnail,
       "Failed to generate thumbnail: " + not_an_answer},
      {"mid-length", "generate_preview_image", preview,
       "Failed to generate preview: " + not_an_answer},
      {"huge-length", "get_image_file_info", info,
       "Failed to read image 'photo.png': " + not_an_answer},
      {"garbage", "get_image_file_info", info,
       "Failed to read image 'photo.png': " + not_an_answer},
  };
  for (const auto& [fake, command, args, error] : cases) {
    workers::end_idle_workers();
    ::setenv(testing::kFakeWorkerVariable, fake, 1);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = status_kib("VmRSS:");
    const auto start = Clock::now();
    Outcome outcome = testing::call(command, args);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long grown = status_kib("VmHWM:") - before;
    ::unsetenv(testing::kFakeWorkerVariable);
    std::printf("%s, %s: %.3f s, peak %+ld KiB\n", fake, command, seconds, grown);
    ASSERT_FALSE(outcome) << fake << " " << command;
    EXPECT_EQ(outcome.error(), error) << fake;
    EXPECT_LT(grown, 50 * 1024) << fake;
    EXPECT_TRUE(workers_of(::getpid()).empty()) << fake;
  }
  Outcome next = testing::call("generate_thumbnail_base64", thumbnail);
  ASSERT_TRUE(next) << next.error();
}

// The targets of a process's descriptors, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> found;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    found[std::stoi(it->path().filename().string())] = link_ec ? "" : target.string();
  }
  return found;
}

// A worker has its standard streams on /dev/null and its socket, and no
// descriptor of the program's: not a file opened for writing nor a pipe that
// the program got from whatever started it.
TEST_F(Workers, AWorkerHoldsNoDescriptorOfTheProgram) {
  const auto text = fixtures::write_bytes(at("text.svg"), long_text_svg());
  const auto held = at("held.txt");
  const int file = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);
  int pipe_ends[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  struct stat pipe_stat {};
  ::fstat(pipe_ends[0], &pipe_stat);
  const std::string pipe_name = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
  const testing::Program program = testing::start_velto_invoke(thumbnail_line(text));
  ASSERT_GT(program.pid, 0);
  const pid_t worker = wait_for_worker(program.pid);
  const auto program_has = descriptors_of(program.pid);
  const auto worker_has = descriptors_of(worker);
  ::kill(program.pid, SIGKILL);
  ::waitpid(program.pid, nullptr, 0);
  ::close(program.input);
  ::close(file);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_GT(worker, 0);
  // The program holds them; its worker holds neither.
  const auto holds = [](const std::map<int, std::string>& fds, const std::string& target) {
    return std::ranges::any_of(fds, [&](const auto& fd) { return fd.second == target; });
  };
  ASSERT_TRUE(holds(program_has, held.string()) && holds(program_has, pipe_name));
  EXPECT_FALSE(holds(worker_has, held.string()));
  EXPECT_FALSE(holds(worker_has, pipe_name));
  for (int fd : {0, 1, 2}) EXPECT_EQ(worker_has.at(fd), "/dev/null") << fd;
  EXPECT_TRUE(worker_has.at(3).starts_with("socket:")) << worker_has.at(3);
  std::string listed;
  for (const auto& [fd, target] : worker_has) listed += std::to_string(fd) + " " + target + "\n";
  std::printf("the worker's descriptors:\n%s", listed.c_str());
}

// A worker that ends while idle is reaped at once, whoever else waits.
TEST_F(Workers, AWorkerThatEndsWhileIdleIsReapedAtOnce) {
  const auto photo = fixtures::make_image(at("photo.png"), 40, 30, "PNG");
  ASSERT_TRUE(testing::call("get_image_file_info", {{"filePath", photo.string()}}));
  const auto idle = workers_of(::getpid());
  ASSERT_FALSE(idle.empty());
  const pid_t worker = idle.front();
  const auto killed_at = Clock::now();
  ::kill(worker, SIGKILL);
  const auto listed = [&] {
    return std::ranges::count(children_of(::getpid()), worker, &Child::pid) > 0;
  };
  for (auto until = killed_at + 10s; listed() && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  std::printf("reaped %.1f ms after the kill\n",
              std::chrono::duration<double, std::milli>(Clock::now() - killed_at).count());
  EXPECT_FALSE(listed());
  Outcome next = testing::call("get_image_file_info", {{"filePath", photo.string()}});
  ASSERT_TRUE(next) << next.error();
}

// An idle worker that ends just as a request is handed to it never read the
// request: the request goes to a fresh worker, for the background commands
// and processing alike. The idle workers are stopped, so that the pool hands
// one out, and killed once the request waits on it.
TEST_F(Workers, ARequestThatMeetsAnEndedIdleWorkerGoesToAFreshOne) {
  const auto photo = fixtures::make_image(at("photo.png"), 40, 30, "PNG");
  const Json info_args = {{"filePath", photo.string()}};
  const Json process_args = {
      {"inputPath", photo.string()},
      {"settings", fixtures::settings(out(), {{"overwrite_existing", true}})}};
  const std::pair<const char*, const Json*> cases[] = {{"get_image_file_info", &info_args},
                                                       {"process_image", &process_args}};
  for (const auto& [command, args] : cases) {
    Outcome first = testing::call(command, *args);
    ASSERT_TRUE(first) << command << ": " << first.error();
    const auto idle = workers_of(::getpid());
    ASSERT_FALSE(idle.empty());
    for (pid_t worker : idle) ::kill(worker, SIGSTOP);
    auto answer = std::async(std::launch::async, [&] { return testing::call(command, *args); });
    // Long enough for the request to be sent on a busy machine; a kill that
    // comes sooner meets a worker that was never handed out.
    std::this_thread::sleep_for(500ms);
    for (pid_t worker : idle) ::kill(worker, SIGKILL);
    Outcome next = answer.get();
    ASSERT_TRUE(next) << command << ": " << next.error();
    if (std::string(command) == "process_image")
      EXPECT_EQ((*next)["success"], true) << (*next)["errorMessage"];
    else
      EXPECT_EQ((*next)["width"], 40);
  }
}

// The allocation entries a library may call, each asked for more than the
// bound lets through in a process held to it, and the calls the C library
// refuses for their arguments rather than for memory.
volatile std::uintptr_t kept;

TEST(AllocationWrappers, EveryEntryEndsAtTheBoundAndBadArgumentsFailAsInTheCLibrary) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  constexpr std::size_t big = 3ull << 30;  // past the background bound of 1 GiB
  const auto keep = [](void* p) {
    kept = reinterpret_cast<std::uintptr_t>(p);
    return p != nullptr;
  };
  void* out = nullptr;
  const volatile std::size_t most = SIZE_MAX;  // read at run time: no warning for the overflow
  const std::vector<std::pair<const char*, std::function<bool()>>> over_the_bound = {
      {"malloc", [&] { return keep(std::malloc(big)); }},
      {"calloc", [&] { return keep(std::calloc(big >> 10, 1 << 10)); }},
      {"realloc", [&] { return keep(std::realloc(nullptr, big)); }},
      {"reallocarray", [&] { return keep(::reallocarray(nullptr, big >> 10, 1 << 10)); }},
      {"reallocarray overflowing", [&] { return keep(::reallocarray(nullptr, most, 2)); }},
      {"memalign", [&] { return keep(::memalign(64, big)); }},
      {"aligned_alloc", [&] { return keep(std::aligned_alloc(64, big)); }},
      {"posix_memalign", [&] { return ::posix_memalign(&out, 64, big) == 0; }},
      {"valloc", [&] { return keep(::valloc(big)); }},
      {"pvalloc", [&] { return keep(::pvalloc(big)); }},
  };
  const auto exit_of = [](const std::function<bool()>& call) {
    const pid_t child = ::fork();
    if (child == 0) {
      workers::hold_memory_bound(workers::Kind::Background);
      ::_exit(call() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  for (const auto& [entry, call] : over_the_bound)
    EXPECT_EQ(exit_of(call), workers::kMemoryBoundExit) << entry;

  // An alignment that is no power of two times the size of a pointer, and
  // one too large for any allocation, are refused as arguments: EINVAL, and
  // the process goes on.
  for (std::size_t alignment : {0ul, 4ul, 12ul, 24ul, 48ul})
    EXPECT_EQ(exit_of([&] { return ::posix_memalign(&out, alignment, 16) == EINVAL; }), 0)
        << alignment;
  EXPECT_EQ(exit_of([] { return ::memalign(SIZE_MAX, 16) == nullptr && errno == EINVAL; }), 0);
  EXPECT_EQ(exit_of([&] { return ::posix_memalign(&out, 64, 16) == 0; }), 0);
}

}  // namespace
}  // namespace velto::image
