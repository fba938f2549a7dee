// A store the file system will not let the program write: the file itself,
// or the folder its journal would go in. The commands read it as it stands,
// write nothing to it at open, and every write fails naming the file.
//
// The file system decides, so the store is used by a process that really may
// not write there. Root may write whatever the mode bits say, so when the
// tests run as root the commands run in a child that has given up root for an
// unprivileged user; otherwise in a child with the test's own rights.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store/store.h"
#include "store_fixture.h"

namespace velto::testing {
namespace {

constexpr uid_t kUnprivileged = 65534;  // "nobody"

uid_t child_uid() { return geteuid() == 0 ? kUnprivileged : geteuid(); }

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string answer_text(const Outcome& outcome) {
  return outcome ? "ok " + dump_json(*outcome) : "error " + outcome.error();
}

// What the commands answer on the store in `dir`, as the program would use it
// (with the reset of interrupted runs armed), run in a child process with the
// rights described above. The answers come back one per key.
Json answers_in_child(const std::filesystem::path& dir) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {{"failure", "pipe"}};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0))
      _exit(3);
    // The dispatcher's threads stayed in the parent: the commands are called
    // directly here.
    set_base_dir_for_tests(dir);
    store::reset_interrupted_runs_at_first_connection();
    CommandContext context;
    Json answers = {
        {"writable", access((dir / "velto.db").c_str(), W_OK) == 0},
        {"items", answer_text(store::get_all_file_items(context))},
        {"profiles", answer_text(store::get_settings_overview(context))},
        {"logs", answer_text(store::get_processing_logs_count(context))},
        {"clear", answer_text(store::clear_file_items(context))},
        {"status", answer_text(store::update_file_processing_status(context, "/a.jpg", "completed",
                                                                    std::nullopt))},
        {"delete profile", answer_text(store::delete_setting(context, 1))},
    };
    const std::string text = answers.dump();
    const bool written =
        write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 4);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {{"failure", "child status " + std::to_string(status)}};
  return Json::parse(text);
}

using ReadOnlyStore = StoreTest;

TEST_F(ReadOnlyStore, IsReadAsItStandsAndEveryWriteNamesTheFileAndSaysItIsReadOnly) {
  // A store whose only profile is not "Default", with a row that a run left
  // "processing": a connection that could write would seed the one and reset
  // the other.
  ok("save_file_items", {{"items",
                          {{{"filename", "a.jpg"},
                            {"filepath", "/a.jpg"},
                            {"width", 1},
                            {"height", 1},
                            {"size", 1},
                            {"format", "jpg"},
                            {"file_created_at", "t"},
                            {"thumbnail_name", ""},
                            {"processing_status", "pending"},
                            {"created_at", "t"},
                            {"updated_at", "t"}}}}});
  ok("update_file_processing_status",
     {{"filepath", "/a.jpg"}, {"status", "processing"}, {"error", nullptr}});
  ok("save_processing_log", {{"log",
                              {{"totalFiles", 1},
                               {"processedFiles", 1},
                               {"successfulFiles", 1},
                               {"failedFiles", 0},
                               {"startTime", "s"},
                               {"endTime", "e"},
                               {"settingsSummary", "x"}}}});
  exec("UPDATE settings SET name = 'Mine'");
  std::filesystem::permissions(dir(), std::filesystem::perms(0755));

  struct Case {
    const char* name;
    mode_t file_mode, folder_mode;
    std::string words;  // what the failures say, after the file's name
  };
  const Case cases[] = {
      {"the file is read-only", 0444, 0755, "the database file {file} is read-only"},
      {"its folder is read-only", 0644, 0555,
       "the folder of the database file {file} is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir() / (c.file_mode == 0444 ? "file" : "folder");
    const auto file = folder / "velto.db";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(db_path(), file);
    ASSERT_EQ(chown(folder.c_str(), child_uid(), -1), 0);
    ASSERT_EQ(chown(file.c_str(), child_uid(), -1), 0);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    const std::string before = file_bytes(file);

    const Json answers = answers_in_child(folder);
    ASSERT_FALSE(answers.contains("failure")) << answers.dump();
    EXPECT_EQ(answers["writable"], c.file_mode != 0444);
    const std::string items = answers["items"];
    EXPECT_TRUE(items.starts_with("ok [{\"id\":1,\"filename\":\"a.jpg\",\"filepath\":\"/a.jpg\""))
        << items;
    EXPECT_NE(items.find("\"processing_status\":\"processing\""), std::string::npos) << items;
    EXPECT_TRUE(answers["profiles"].get<std::string>().starts_with(R"(ok [{"id":1,"name":"Mine",)"))
        << answers["profiles"];
    EXPECT_EQ(answers["logs"], "ok 1");

    std::string words = c.words;
    words.replace(words.find("{file}"), 6, file.string());
    for (const auto& [key, action] :
         {std::pair{"clear", "clear file items"}, std::pair{"status", "update file status"},
          std::pair{"delete profile", "delete setting"}}) {
      const std::string failure = answers[key];
      EXPECT_TRUE(failure.starts_with("error Failed to " + std::string(action) +
                                      ": attempt to write a readonly database: " + words))
          << failure;
    }

    EXPECT_EQ(file_bytes(file), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "velto.db-journal"));
    chmod(folder.c_str(), 0755);
  }
}

}  // namespace
}  // namespace velto::testing
