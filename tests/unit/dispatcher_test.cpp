/*
 * Tests of the command dispatcher, driven through invoke_in with a fake table whose rows take the
 * same argument kinds as real rows, and through testing::call for commands in the real table.
 * call_fake sends one Call and blocks on a promise that the Call's callback fills, so results from
 * Task-mode commands arriving on another thread are awaited. Argument errors name the first
 * failing argument in reading order, using the same text for type, range, missing-key,
 * deep-nesting and bytes-payload failures. The tests also check exact name lookup, exceptions
 * reported as answers, the global run-control flags, and that a blocked Task delays neither Inline
 * commands nor other Tasks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "image_processing/magick_env.h"
#include "image_processing/records.h"
#include "lib/args.h"
#include "lib/call_text.h"
#include "test_support.h"

namespace velto {
namespace {

using testing::call;

// A complete settings object with every key set; its output_quality of 90 is what the fake
// process_image echoes as "quality":90.
Json settings_json() {
  return Json::parse(R"({
    "resize_enabled": false, "resize_preset": "", "resize_width": 0, "resize_height": 0,
    "resize_mode": "fit", "resize_filter": "Lanczos", "dpi": 72, "watermark_enabled": false,
    "watermark_type": "text", "watermark_text": "", "watermark_font_family": "Arial",
    "watermark_font_size": 24, "watermark_color": "#FFFFFF", "watermark_position": "center",
    "watermark_opacity": 0.5, "watermark_rotation": 0, "watermark_image_path": "",
    "output_format": "jpg", "output_quality": 90, "output_folder": "./output",
    "remove_exif": false, "rename_enabled": false, "rename_pattern": "", "overwrite_existing": false,
    "open_output_folder_after_process": false, "clear_list_after_process": false})");
}

// Fake commands with the argument lists of real rows, answering what they read.
std::vector<CommandEntry> fake_table() {
  return {
      {"process_image", Mode::Task,
       handler(
           [](CommandContext&, std::string path, image::ProcessingSettings s,
              std::optional<std::uint64_t> index) -> Outcome {
             // An absent batchIndex and an explicit null both arrive as an empty optional, so both
             // answer "index":null.
             return OJson{{"path", path},
                          {"quality", s.output_quality},
                          {"index", index ? OJson(*index) : OJson(nullptr)}};
           },
           Text{"inputPath"}, RecordArg<image::ProcessingSettings>{"settings"},
           OptionalU64{"batchIndex"})},
      {"start_http_server", Mode::Task,
       handler([](CommandContext&, std::uint16_t port,
                  std::shared_ptr<http_server::AppStateSlot>) -> Outcome { return OJson(port); },
               U16{"port"}, StateSlot{})},
      {"get_processing_logs", Mode::Task,
       handler(
           [](CommandContext&, std::int64_t offset, std::int64_t limit) -> Outcome {
             // Two plain values make a JSON array, so offset -5 and limit 10 answer "[-5,10]".
             return OJson{offset, limit};
           },
           I64{"offset"}, I64{"limit"})},
      {"update_file_processing_status", Mode::Task,
       handler(
           [](CommandContext&, std::string path, std::string status,
              std::optional<std::string> error) -> Outcome {
             return OJson{path, status, error ? OJson(*error) : OJson(nullptr)};
           },
           Text{"filepath"}, Text{"status"}, OptionalText{"error"})},
      {"delete_file_items", Mode::Task,
       handler(
           [](CommandContext&, std::vector<std::string> paths) -> Outcome { return OJson(paths); },
           TextList{"filepaths"})},
  };
}

// The table is static and is built once for all tests. Each call gets a fresh app state slot, and
// unreadable lists keys whose values failed to parse.
Outcome call_fake(const std::string& name, CallBody body, UnreadableMembers unreadable = {}) {
  static const auto table = fake_table();
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  // The callback may run on another thread for Task-mode rows; the future below blocks until it
  // does.
  bool matched = invoke_in(
      table, Call{name, std::move(body), [&](Outcome o) { answer.set_value(std::move(o)); },
                  nullptr, http_server::make_app_state_slot(), std::move(unreadable)});
  // An unmatched name never runs the callback, so waiting on the future would hang; return an
  // error instead.
  if (!matched) return std::unexpected("no entry");
  return future.get();
}

// Takes base by value so ok_call stays unchanged while one key is replaced or added.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

TEST(Dispatcher, ReadsArgumentsByKindAndReportsTheFirstFailure) {
  const Json ok_call = {{"inputPath", "a.png"}, {"settings", settings_json()}};
  struct Case {
    std::string name;
    Json args;
    std::string expected;  // the answer as JSON, or the error text
  };
  const std::string prefix_bi = "invalid args `batchIndex` for command `process_image`: ";
  // Fractional numbers such as 1.5 or 20.0 are type errors, while integers outside the target
  // range such as -1 for u64 or 70000 for u16 are value errors. Extra keys like "state" or "extra"
  // are ignored. A JSON array body has no keys, so the first argument read reports it missing.
  const std::vector<Case> cases = {
      {"process_image", ok_call, R"({"path":"a.png","quality":90,"index":null})"},
      {"process_image", with(ok_call, "batchIndex", nullptr),
       R"({"path":"a.png","quality":90,"index":null})"},
      {"process_image", with(ok_call, "batchIndex", 3),
       R"({"path":"a.png","quality":90,"index":3})"},
      {"process_image", with(ok_call, "batchIndex", 1.5),
       prefix_bi + "invalid type: floating point `1.5`, expected u64"},
      {"process_image", with(ok_call, "batchIndex", -1),
       prefix_bi + "invalid value: integer `-1`, expected u64"},
      // batchIndex is read last: a bad inputPath wins.
      {"process_image", Json{{"inputPath", 5}, {"batchIndex", -1}},
       "invalid args `inputPath` for command `process_image`: invalid type: integer `5`, expected "
       "a "
       "string"},
      {"process_image", Json{{"inputPath", "a"}, {"batchIndex", -1}},
       "invalid args `settings` for command `process_image`: command process_image missing "
       "required key settings"},
      {"process_image", with(ok_call, "settings", "x"),
       "invalid args `settings` for command `process_image`: invalid type: string \"x\", expected "
       "struct ProcessingSettings"},
      {"start_http_server", Json{{"port", 70000}},
       "invalid args `port` for command `start_http_server`: invalid value: integer `70000`, "
       "expected u16"},
      {"start_http_server", Json{{"port", 0}}, "0"},
      {"start_http_server", Json{{"port", 9188}, {"state", "ignored"}}, "9188"},
      {"start_http_server", Json{{"port", 20.0}},
       "invalid args `port` for command `start_http_server`: invalid type: floating point `20.0`, "
       "expected u16"},
      {"start_http_server", Json{{"port", nullptr}},
       "invalid args `port` for command `start_http_server`: invalid type: null, expected u16"},
      {"get_processing_logs", Json{{"offset", "0"}, {"limit", 10}},
       "invalid args `offset` for command `get_processing_logs`: invalid type: string \"0\", "
       "expected i64"},
      {"get_processing_logs", Json{{"offset", -5}, {"limit", 10}, {"extra", true}}, "[-5,10]"},
      {"update_file_processing_status", Json{{"filepath", "f"}, {"status", "done"}},
       R"(["f","done",null])"},
      {"update_file_processing_status",
       Json{{"filepath", "f"}, {"status", "e"}, {"error", nullptr}}, R"(["f","e",null])"},
      {"update_file_processing_status", Json{{"filepath", "f"}, {"status", "e"}, {"error", "x"}},
       R"(["f","e","x"])"},
      {"update_file_processing_status", Json{{"filepath", "f"}},
       "invalid args `status` for command `update_file_processing_status`: command "
       "update_file_processing_status missing required key status"},
      {"update_file_processing_status", Json::array({"f", "s"}),
       "invalid args `filepath` for command `update_file_processing_status`: command "
       "update_file_processing_status missing required key filepath"},
      {"delete_file_items", Json{{"filepaths", {"a", 1}}},
       "invalid args `filepaths` for command `delete_file_items`: invalid type: integer `1`, "
       "expected a string"},
      {"delete_file_items", Json{{"filepaths", "a"}},
       "invalid args `filepaths` for command `delete_file_items`: invalid type: string \"a\", "
       "expected a sequence"},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace labels each failure with its command and arguments.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    Outcome outcome = call_fake(c.name, c.args);
    // A success is compared as compact JSON, and a failure as its bare error text.
    EXPECT_EQ(outcome ? dump_json(*outcome) : outcome.error(), c.expected);
  }
}

// A value nested too deep fails the argument that reads it, in reading order,
// and is ignored where no argument reads it.
TEST(Dispatcher, DeepValuesCountOnlyInTheArgumentsThatReadThem) {
  // One hundred nested arrays, more than the 64-level limit named in the expected error.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string settings = settings_json().dump();
  const std::string too_deep = "nested deeper than 64 levels";
  struct Case {
    std::string call;
    std::string expected;
  } cases[] = {
      {R"({"name":"process_image","args":{"zzz":)" + deep + R"(,"inputPath":"a.png","settings":)" +
           settings + "}}",
       R"({"path":"a.png","quality":90,"index":null})"},
      {R"({"name":"process_image","args":{"batchIndex":)" + deep +
           R"(,"inputPath":"a.png","settings":)" + settings + "}}",
       "invalid args `batchIndex` for command `process_image`: " + too_deep},
      {R"({"name":"process_image","args":{"settings":{"junk":)" + deep + R"(},"inputPath":5}})",
       "invalid args `inputPath` for command `process_image`: invalid type: integer `5`, expected "
       "a "
       "string"},
      {R"({"name":"process_image","args":{"settings":{"junk":)" + deep + R"(},"inputPath":"a"}})",
       "invalid args `settings` for command `process_image`: " + too_deep},
      {R"({"name":"delete_file_items","args":{"filepaths":["a"],"x":{"y":)" + deep + "}}}",
       R"(["a"])"},
  };
  // Each case is full call text, so a deep value reaches the dispatcher through read_call_text
  // rather than as built JSON. The deep "zzz" and "x" keys are never read and the calls succeed. A
  // deep settings value loses to a bad inputPath, because inputPath is read first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.substr(0, 60));
    auto text = read_call_text(c.call);
    // Parsing must succeed even with the deep values, which are only recorded as unreadable and
    // fail later, per argument.
    ASSERT_TRUE(text) << text.error();
    Outcome outcome = call_fake(text->name, std::move(text->body), std::move(text->unreadable));
    EXPECT_EQ(outcome ? dump_json(*outcome) : outcome.error(), c.expected);
  }
}

TEST(Dispatcher, RawBodyFailsEveryKeyedArgument) {
  // A bytes payload has no keys, so filepath, the first keyed argument, fails with the
  // bytes-payload text.
  Outcome outcome = call_fake("update_file_processing_status", RawBody{1, 2, 3});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "invalid args `filepath` for command `update_file_processing_status`: command "
            "update_file_processing_status expected a value for key filepath but the IPC call "
            "used a bytes payload");
}

TEST(Dispatcher, UnknownAndUnbuiltNamesAreNotFound) {
  // Names match exactly: a different case, a trailing space and the empty string are all not
  // found.
  for (std::string name : {"Process_image", "nosuch", "process_image ", ""}) {
    Outcome outcome = call(name);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Command " + name + " not found");
  }
  // Pins the number of rows in the real command table.
  EXPECT_EQ(command_table().size(), 50u);
}

TEST(Dispatcher, QuickCommands) {
  // get_platform_info ignores its arguments; the expected answer assumes the tests run on Linux.
  EXPECT_EQ(*call("get_platform_info", {{"any", 1}}), "linux");
  EXPECT_EQ(call("check_dir_exists").error(),
            "invalid args `path` for command `check_dir_exists`: command check_dir_exists missing "
            "required key path");
  // A temporary folder holding a regular file and a symlink that points back at the folder.
  testing::TempDir dir;
  std::ofstream(dir.path() / "file.txt") << "x";
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  // A symlink to a folder counts as a folder. A regular file, a missing path or an empty path do
  // not.
  const std::vector<std::pair<std::string, bool>> dirs = {
      {".", true},
      {"", false},
      {(dir.path() / "file.txt").string(), false},
      {(dir.path() / "missing").string(), false},
      {(dir.path() / "link").string(), true},
      // The system would read only the part before the NUL, a folder.
      {dir.path().string() + std::string("\0x", 2), false},
  };
  for (const auto& [path, exists] : dirs)
    EXPECT_EQ(*call("check_dir_exists", {{"path", path}}), exists) << path;
  // These window commands find no main window in the test process and answer with that error.
  for (std::string name :
       {"minimize_window", "toggle_maximize", "close_window", "is_window_maximized"})
    EXPECT_EQ(call(name).error(), "Main window not found");
}

// BATCH_COUNTER and CANCEL_REQUESTED are globals shared with other tests. The order of calls
// matters: cancel must set the flag before reset clears it.
TEST(Dispatcher, RunControlValues) {
  // Any non-zero start shows that reset_batch_counter really stores 0.
  image::BATCH_COUNTER = 41;
  EXPECT_EQ(*call("reset_batch_counter"), nullptr);
  EXPECT_EQ(image::BATCH_COUNTER.load(), 0u);
  call("cancel_processing");
  EXPECT_TRUE(image::CANCEL_REQUESTED.load());
  call("reset_cancel_flag");
  EXPECT_FALSE(image::CANCEL_REQUESTED.load());
}

TEST(Dispatcher, AnExceptionInACommandAnswersTheCall) {
  // A handler that throws instead of returning an Outcome.
  const std::vector<CommandEntry> table = {
      {"throws", Mode::Task, handler([](CommandContext&) -> Outcome { throw std::bad_alloc(); })},
  };
  std::promise<Outcome> answer;
  // The Call omits the unreadable-members argument, leaving it at its default.
  ASSERT_TRUE(
      invoke_in(table, Call{"throws", Json::object(),
                            [&](Outcome o) { answer.set_value(std::move(o)); }, nullptr, nullptr}));
  Outcome outcome = answer.get_future().get();
  ASSERT_FALSE(outcome);
  // The throw becomes an error answer of the form "Command <name> failed: " followed by the
  // exception's text.
  EXPECT_EQ(outcome.error(), "Command throws failed: std::bad_alloc");
}

TEST(Dispatcher, BlockedTaskHoldsUpNeitherInlineCommandsNorOtherTasks) {
  std::promise<void> release;
  // A shared_future so the lambda can hold a copy by value and wait on it from the worker thread.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick_tasks = 0;
  const std::vector<CommandEntry> table = {
      {"block", Mode::Task, handler([released](CommandContext&) -> Outcome {
         // Holds this task on its thread until the test calls release.set_value.
         released.wait();
         return OJson("unblocked");
       })},
      {"quick_task", Mode::Task, handler([&](CommandContext&) -> Outcome {
         // Counts quick_task runs; it is an atomic because it runs on a worker thread.
         ++quick_tasks;
         return OJson(nullptr);
       })},
      {"inline", Mode::Inline, handler([](CommandContext&) -> Outcome { return OJson("now"); })},
  };
  std::promise<Outcome> blocked_answer;
  ASSERT_TRUE(invoke_in(
      table, Call{"block", Json::object(),
                  [&](Outcome o) { blocked_answer.set_value(std::move(o)); }, nullptr, nullptr}));
  std::optional<Outcome> inline_answer;
  // An Inline row runs its handler on the calling thread, so the optional is filled before
  // invoke_in returns.
  ASSERT_TRUE(invoke_in(table, Call{"inline", Json::object(), [&](Outcome o) { inline_answer = o; },
                                    nullptr, nullptr}));
  ASSERT_TRUE(inline_answer.has_value());  // answered before invoke_in returned
  EXPECT_EQ(**inline_answer, "now");
  std::promise<void> quick_done;
  ASSERT_TRUE(invoke_in(table, Call{"quick_task", Json::object(),
                                    [&](Outcome) { quick_done.set_value(); }, nullptr, nullptr}));
  // The quick task must finish within 10 seconds while "block" is still waiting, which shows tasks
  // do not queue behind each other.
  EXPECT_EQ(quick_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto blocked = blocked_answer.get_future();
  // A zero wait confirms "block" has still not answered.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Without this release, blocked.get would never return and the test would hang.
  release.set_value();
  EXPECT_EQ(*blocked.get(), "unblocked");
}

}  // namespace
}  // namespace velto
