// velto-invoke as a script drives it: one command per line in, one answer per
// line out, or one command given on its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_fixtures.h"
#include "image_processing/magick_env.h"
#include "image_processing/workers/worker_channel.h"
#include "image_processing/workers/workers.h"
#include "test_support.h"

namespace velto::testing {
namespace {

std::string contents(const std::filesystem::path& file);

// Runs velto-invoke over `lines` and gives its standard output.
std::string run_lines(const TempDir& dir, const std::string& lines) {
  const auto in = dir.path() / "in", out = dir.path() / "out";
  std::ofstream(in) << lines;
  const std::string command = std::string("'") + VELTO_INVOKE_PATH + "' < '" + in.string() +
                              "' > '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return contents(out);
}

std::string contents(const std::filesystem::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// Runs `velto-invoke NAME ARGS` with the arguments exactly as given, and
// gives its answer as the line mode writes it: "ok JSON" from standard output
// on exit 0, "error TEXT" from standard error on exit 1.
std::string run_once(const TempDir& dir, const std::string& name, const std::string& args) {
  const auto out = dir.path() / "out", err = dir.path() / "err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = VELTO_INVOKE_PATH, command = name, text = args;
  char* argv[] = {program.data(), command.data(), text.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&files);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto line = [](std::string text) {
    if (text.ends_with('\n')) text.pop_back();
    return text;
  };
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok " + line(contents(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return "error " + line(contents(err));
  return "exit status " + std::to_string(status);
}

TEST(VeltoInvokeLines, EveryAnswerIsOneLineWhateverItsTextHolds) {
  TempDir dir;
  // ImageMagick's cause names the file, line breaks and backslash included.
  const auto bad = dir.path() / "bad\nname\\x.jpg";
  std::ofstream(bad) << "not a picture";
  // The DjVu decoder writes its complaints about a broken file to the
  // standard output, which the image worker keeps out of the answers.
  const auto djvu = dir.path() / "bad.djvu";
  std::ofstream(djvu) << std::string(
      "AT&TFORM\0\0\0\x40" "DJVUINFO\0\0\0\x0a\0\x64\0\x64\x18\0\x2c\x01\x16\x01" "Sjbz\0\0\0\x20"
      "garbagegarbagegarbagegarbage1234", 74);
  const std::string lines = "get_image_file_info " + Json({{"filePath", bad.string()}}).dump() +
                            "\n" + "check_dir_exists {\"path\":" + std::string(1'000'000, '[') +
                            std::string(1'000'000, ']') + "}\n" + "get_platform_info {}\n" +
                            "get_image_file_info " + Json({{"filePath", djvu.string()}}).dump() +
                            "\n";
  std::istringstream answers(run_lines(dir, lines));
  std::vector<std::string> got;
  for (std::string line; std::getline(answers, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << got.back();
  EXPECT_TRUE(got[3].starts_with("error Failed to read image 'bad.djvu': ")) << got[3];

  EXPECT_TRUE(got[0].starts_with("error Failed to read image 'bad\\nname\\\\x.jpg': ")) << got[0];
  EXPECT_NE(got[0].find(dir.path().string() + "/bad\\nname\\\\x.jpg"), std::string::npos) << got[0];
  EXPECT_EQ(got[1],
            "error invalid args `path` for command `check_dir_exists`: nested deeper than 64 "
            "levels");
  EXPECT_EQ(got[2], "ok \"linux\"");
}

// What the arguments' text cannot carry whole fails only the argument that
// reads it, in reading order; the same limits hold as through the window's
// bridge.
TEST(VeltoInvokeLines, UnreadableValuesFailOnlyTheArgumentsThatReadThem) {
  TempDir dir;
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"(get_platform_info {"junk":1e999})", R"(ok "linux")"},
      {R"(get_platform_info {"junk":-1e999,"more":)" + nested(99) + "}", R"(ok "linux")"},
      {R"(Process_image {"a":1e999})", "error Command Process_image not found"},
      {R"(get_processing_logs {"offset":"0","limit":1e999})",
       "error invalid args `offset` for command `get_processing_logs`: invalid type: string "
       "\"0\", expected i64"},
      {R"(get_processing_logs {"offset":0,"limit":-1e999})",
       "error invalid args `limit` for command `get_processing_logs`: number overflow parsing "
       "'-1e999'"},
      {"check_dir_exists [1e999]",
       "error invalid args `path` for command `check_dir_exists`: command check_dir_exists "
       "missing required key path"},
      // The arguments object is the first level: 63 more fit in a member.
      {R"(check_dir_exists {"path":)" + nested(63) + "}",
       "error invalid args `path` for command `check_dir_exists`: invalid type: sequence, "
       "expected a string"},
      {R"(check_dir_exists {"path":)" + nested(64) + "}",
       "error invalid args `path` for command `check_dir_exists`: nested deeper than 64 levels"},
  };
  std::string lines;
  for (const auto& [line, answer] : cases) lines += line + "\n";
  std::istringstream answers(run_lines(dir, lines));
  for (const auto& [line, answer] : cases) {
    std::string got;
    std::getline(answers, got);
    EXPECT_EQ(got, answer) << line.substr(0, 80);
  }
}

// The arguments' text is read whole and as the JSON grammar reads it, a huge
// number included, in both modes; only the line mode can carry a NUL byte
// (a command-line argument ends at one).
TEST(VeltoInvokeLines, ArgumentTextsAreReadWholeInBothModes) {
  TempDir dir;
  const std::string invalid = "error velto-invoke: arguments are not valid JSON: parse error at ";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"check_dir_exists", R"({"path":"/","x":01e999})",
       invalid + "line 1, column 22: syntax error while parsing object - unexpected number "
                 "literal; expected '}'"},
      {"check_dir_exists", R"({"path":"/","x":1.e999})",
       invalid + "line 1, column 19: syntax error while parsing value - invalid number; expected "
                 "digit after '.'"},
      {"check_dir_exists", R"({"a" 1e999})",
       invalid + "line 1, column 10: syntax error while parsing object separator - unexpected "
                 "number literal; expected ':'"},
      {"check_dir_exists", "1e999e1",
       invalid + "line 1, column 6: syntax error while parsing value - invalid literal"},
      {"check_dir_exists", R"({"path":1e999,"path":"/"})", "ok true"},
      {"check_dir_exists", R"({"path":"/","path":-1e999})",
       "error invalid args `path` for command `check_dir_exists`: number overflow parsing "
       "'-1e999'"},
  };
  std::string lines;
  for (const auto& [name, args, answer] : cases) {
    EXPECT_EQ(run_once(dir, name, args), answer) << args;
    lines += name + " " + args + "\n";
  }
  using namespace std::string_literals;
  lines += "get_platform_info {\"offset\":0,\"limit\":1}\0garbage\n"s;
  std::istringstream answers(run_lines(dir, lines));
  for (const auto& [name, args, answer] : cases) {
    std::string got;
    std::getline(answers, got);
    EXPECT_EQ(got, answer) << args;
  }
  std::string got;
  std::getline(answers, got);
  EXPECT_EQ(got, invalid + "line 1, column 23: syntax error while parsing value - invalid literal");
}

// How velto-invoke is started by hand: extra variables, what descriptor 3
// is, and the stack limit.
struct Start {
  std::vector<std::string> env;
  bool socket_on_3 = false;
  rlim_t stack = 0;  // 0: as this process has it
};

struct Finished {
  int exit = -1;  // the exit code, or 128 and the signal
  std::string out, err;
};

Finished run_started(const TempDir& dir, const Start& start, const std::vector<std::string>& args) {
  const auto out = dir.path() / "out", err = dir.path() / "err";
  int sockets[2] = {-1, -1};
  if (start.socket_on_3) ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (start.socket_on_3)
      ::dup2(sockets[1], 3);
    else
      ::close(3);
    if (start.stack != 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_STACK, &limit);
      limit.rlim_cur = start.stack;
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
    }
    for (const auto& entry : start.env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv{const_cast<char*>(VELTO_INVOKE_PATH)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (start.socket_on_3) {
    ::close(sockets[0]);
    ::close(sockets[1]);
  }
  Finished run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = contents(out);
  run.err = contents(err);
  return run;
}

// The image worker's variables set by hand do not make a worker: the
// program refuses with a message, whatever else holds.
TEST(VeltoInvokeStart, TheWorkersVariablesByHandAreRefusedWithAMessage) {
  TempDir dir;
  const std::string kind = std::string(image::workers::kKindVariable) + "=";
  const std::string parent = std::string(image::workers::kParentVariable) + "=";
  const std::string us = parent + std::to_string(::getpid());
  const Start cases[] = {
      {{kind + "background"}},
      {{parent + "1"}},
      {{kind + "background", us}},  // descriptor 3 is no socket
      {{kind + "background", parent + "1"}, true},
      {{kind + "processing", parent + std::to_string(::getpid()) + "x"}, true},
      {{kind + "anything", us}, true},
  };
  for (const auto& start : cases) {
    const Finished run = run_started(dir, start, {"get_platform_info", "{}"});
    const std::string which = start.env[0] + (start.env.size() > 1 ? " " + start.env[1] : "");
    EXPECT_EQ(run.exit, 2) << which;
    EXPECT_EQ(run.out, "") << which;
    EXPECT_EQ(run.err,
              "velto-invoke: VELTO_IMAGE_WORKER or VELTO_IMAGE_WORKER_PARENT is set, but this "
              "process was not started by the program as one of its image workers; unset both to "
              "run it\n")
        << which;
  }
  EXPECT_EQ(run_started(dir, {}, {"get_platform_info", "{}"}).out, "\"linux\"\n");
}

// A stack limit larger than a worker's whole memory bound, which every
// thread's stack would take by default: the worker still starts, and the
// image is read.
TEST(VeltoInvokeStart, AWorkerStartsUnderAStackLimitLargerThanItsMemoryBound) {
  constexpr rlim_t stack = 2ull << 30;
  rlimit limit{};
  ::getrlimit(RLIMIT_STACK, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < stack)
    GTEST_SKIP() << "the hard stack limit (" << limit.rlim_max << " bytes) is below 2 GiB";
  TempDir dir;
  image::ensure_magick();
  const auto photo = image::fixtures::make_image(dir.path() / "photo.png", 40, 30, "PNG");
  const Finished run = run_started(dir, {{}, false, stack},
                              {"get_image_file_info", Json({{"filePath", photo.string()}}).dump()});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("\"width\":40"), std::string::npos) << run.out;
}

// Another allocator preloaded, as some users set for every program: the
// program starts, and its workers answer, each allocating and freeing
// through that one allocator.
TEST(VeltoInvokeStart, ThePreloadedAllocatorServesTheProgramAndItsWorkers) {
  if (!image::workers::kKernelMemoryBound)
    GTEST_SKIP() << "the sanitizer's allocator shares the process with no other";
  TempDir dir;
  image::ensure_magick();
  const auto photo = image::fixtures::make_image(dir.path() / "photo.png", 40, 30, "PNG");
  // Debian's libjemalloc2, a test package of scripts/setup.sh.
  const Start preloaded{{"LD_PRELOAD=libjemalloc.so.2"}};
  const Finished platform = run_started(dir, preloaded, {"get_platform_info", "{}"});
  EXPECT_EQ(platform.exit, 0);
  EXPECT_EQ(platform.out, "\"linux\"\n");
  EXPECT_EQ(platform.err, "");
  const Finished thumbnail = run_started(
      dir, preloaded,
      {"generate_thumbnail_base64", Json({{"filePath", photo.string()}, {"maxSize", 64}}).dump()});
  EXPECT_EQ(thumbnail.exit, 0) << thumbnail.err;
  EXPECT_TRUE(thumbnail.out.starts_with("\"/9j/")) << thumbnail.out;  // a JPEG's first bytes
}

}  // namespace
}  // namespace velto::testing
