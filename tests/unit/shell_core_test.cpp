// The shell's display-free parts: the embedded page's lookup, the
// single-instance lock, the page's grant of built-in commands and the
// desktop commands over a scripted application handle.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/assets.h"
#include "lib/builtin_grant.h"
#include "lib/desktop_commands.h"
#include "lib/single_instance.h"
#include "test_support.h"

namespace velto {
namespace {

using testing::call;

// Compresses at quality 5 with the default window. The buffer is sized to the encoder's worst case
// plus slack, then shrunk to the size the encoder reports. A failed encode shows as a test failure
// rather than a throw.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small page: each entry's content is its own key, so an answer shows which
// entry was found.
class PageTable {
 public:
  // The last key is UTF-8, so percent-encoded requests can be checked against a multi-byte name.
  PageTable() {
    for (const char* key : {"/index.html", "/assets/app.js", "/assets/app.css", "/logo.png",
                            "/icon.svg", "/about.html", "/docs/index.html", "/caf\xc3\xa9.txt"})
      add(key, brotli(key));
    add("/broken.js", {0x1b, 0x10, 0xff, 0xff, 0x00});  // not a Brotli stream
  }
  // The views are rebuilt on each call and point into data_'s byte buffers. Nothing is added to
  // those buffers after construction, so the pointers hold while the table lives.
  std::span<const assets::AssetEntry> entries() {
    entries_.clear();
    for (const auto& [key, data] : data_) entries_.push_back({key, data.data(), data.size()});
    return entries_;
  }

 private:
  void add(std::string key, std::vector<std::uint8_t> data) {
    data_.emplace_back(std::move(key), std::move(data));
  }
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> data_;
  std::vector<assets::AssetEntry> entries_;
};

// The body shows which entry was decompressed. The table covers exact keys, a dropped trailing
// slash, appended .html or /index.html, and percent-decoding before lookup. Anything else,
// including an unknown script under /assets and an entry that fails to decompress, falls back to
// the page document /index.html.
TEST(PageAssets, LookupFollowsTheFallbackChain) {
  PageTable page;
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/logs", "/index.html", "text/html"},
      {"/library/", "/index.html", "text/html"},
      {"/assets/other.js", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.js/", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets%2Fapp.js", "/assets/app.js", "text/javascript"},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt", "text/plain"},
      {"/caf%c3%a9.txt", "/caf\xc3\xa9.txt", "text/plain"},
      {"/caf%E9.txt", "/index.html", "text/html"},  // not UTF-8: U+FFFD, no such key
      {"/broken.js", "/index.html", "text/html"},   // does not decompress: missing
  };
  // entries() is called anew per case; the rebuilt views cover the same data.
  for (const auto& c : cases) {
    auto asset = assets::find_asset(page.entries(), c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->key, c.key) << c.request;
    EXPECT_EQ(asset->body, c.key) << c.request;
    EXPECT_EQ(asset->content_type, c.type) << c.request;
  }
}

// Without /index.html there is no fallback, so an unknown path finds nothing while an exact key is
// still found; an empty table finds nothing even for /.
TEST(PageAssets, NothingAnswersWithoutAPageDocument) {
  const auto data = brotli("x");
  const assets::AssetEntry only_script[] = {{"/assets/app.js", data.data(), data.size()}};
  EXPECT_FALSE(assets::find_asset(only_script, "/settings"));
  EXPECT_TRUE(assets::find_asset(only_script, "/assets/app.js"));
  EXPECT_FALSE(assets::find_asset({}, "/"));
}

// Valid %XX pairs decode in either hex case. A trailing or short % and non-hex digits stay as
// written. A decoded byte that is not UTF-8 becomes U+FFFD, written as its three UTF-8 bytes.
TEST(PageAssets, PercentDecoding) {
  EXPECT_EQ(assets::decode_path("/a%20b"), "/a b");
  EXPECT_EQ(assets::decode_path("/%41%4a%4A"), "/AJJ");
  EXPECT_EQ(assets::decode_path("/100%"), "/100%");
  EXPECT_EQ(assets::decode_path("/%4"), "/%4");
  EXPECT_EQ(assets::decode_path("/%zz"), "/%zz");
  EXPECT_EQ(assets::decode_path("/%ff"), "/\xef\xbf\xbd");
}

// The generator is seeded with 7, so every run builds the same text: 300000 letters from six,
// which makes a large stream. An empty text must round-trip to empty. A stream cut to half its
// size, or one with a byte appended, must be refused.
TEST(PageAssets, BrotliRoundTripAndDamagedStreams) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 300000; ++i) text += static_cast<char>('a' + random() % 6);
  auto data = brotli(text);
  EXPECT_EQ(assets::brotli_decompress(data), text);
  EXPECT_EQ(assets::brotli_decompress(brotli("")), "");

  auto truncated = data;
  truncated.resize(data.size() / 2);
  EXPECT_FALSE(assets::brotli_decompress(truncated));
  auto trailing = data;
  trailing.push_back(0);
  EXPECT_FALSE(assets::brotli_decompress(trailing));
}

// Only the last segment's extension decides the type. A dot in a folder name, as in /v.1/README,
// does not count, and an unknown or absent extension gives application/octet-stream.
TEST(PageAssets, ContentTypeFollowsTheExtension) {
  EXPECT_EQ(assets::content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(assets::content_type_for("/index.html"), "text/html");
  EXPECT_EQ(assets::content_type_for("/favicon.ico"), "image/x-icon");
  EXPECT_EQ(assets::content_type_for("/v.1/README"), "application/octet-stream");
  EXPECT_EQ(assets::content_type_for("/noextension"), "application/octet-stream");
}

// The lock file velto-single-instance is made in the given folder. A second acquire there answers
// AlreadyHeld rather than an error, while another folder gets its own lock.
TEST(SingleInstance, SecondLockInTheSameFolderIsRefused) {
  testing::TempDir dir;
  auto first = acquire_instance_lock(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, InstanceLock::Acquired);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "velto-single-instance"));
  auto second = acquire_instance_lock(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, InstanceLock::AlreadyHeld);

  testing::TempDir other;
  auto elsewhere = acquire_instance_lock(other.path());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, InstanceLock::Acquired);
}

// The error must name the folder that could not hold the file.
TEST(SingleInstance, FolderThatCannotHoldTheFileIsAnError) {
  testing::TempDir dir;
  auto lock = acquire_instance_lock(dir.path() / "missing");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("missing"), std::string::npos) << lock.error();
}

// A set XDG_RUNTIME_DIR is used as is. An empty one falls back to a velto-<uid> folder, which must
// exist as a directory afterwards. The variable's earlier value, or its absence, is put back at
// the end.
TEST(SingleInstance, RuntimeFolderOrPrivateTemporaryFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(instance_lock_dir().value(), "/run/user/4242");
  setenv("XDG_RUNTIME_DIR", "", 1);
  auto dir = instance_lock_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "velto-" + std::to_string(getuid()));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  if (saved)
    setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// Drag regions are counted apart. The other ten facilities hold 7+4+5+22+8+1+11+4+26+2 = 90
// commands.
TEST(BuiltinGrant, DefaultSetsOpenNinetyCommandsPlusTheDragStart) {
  std::size_t defaults = 0;
  std::map<std::string, std::size_t> sizes;
  for (const auto& set : main_window_grant()) {
    sizes[std::string(set.facility)] = set.commands.size();
    if (set.facility != "drag regions") defaults += set.commands.size();
  }
  EXPECT_EQ(defaults, 90u);
  EXPECT_EQ(sizes["application"], 7u);
  EXPECT_EQ(sizes["events"], 4u);
  EXPECT_EQ(sizes["images"], 5u);
  EXPECT_EQ(sizes["menus"], 22u);
  EXPECT_EQ(sizes["paths"], 8u);
  EXPECT_EQ(sizes["resources"], 1u);
  EXPECT_EQ(sizes["tray"], 11u);
  EXPECT_EQ(sizes["web views"], 4u);
  EXPECT_EQ(sizes["windows"], 26u);
  EXPECT_EQ(sizes["opener"], 2u);
  EXPECT_EQ(sizes["drag regions"], 1u);

  const auto grant = main_window_grant();
  for (const char* open :
       {"shell:event.listen", "shell:event.unlisten", "shell:window.is_maximized",
        "shell:window.toggle_maximize", "shell:window.start_dragging"})
    EXPECT_TRUE(is_granted(grant, open)) << open;
  // Grants match whole names carrying the shell: prefix. Refused here are ungranted commands of
  // granted facilities, names without the prefix, a bare suffix and the prefix alone.
  for (const char* closed : {"shell:window.minimize", "shell:window.close", "shell:window.set_size",
                             "shell:window.set_position", "shell:dialog.open", "shell:fs.read_file",
                             "window.is_maximized", "toggle_maximize", "shell:"})
    EXPECT_FALSE(is_granted(grant, closed)) << closed;
}

// An application handle whose pickers and opener answer what a test sets.
class ScriptedDesktop final : public AppHandle {
 public:
  // folder_choice is what pick_folder returns, and nullopt stands for a cancel. file_choice is
  // what pick_files returns. When opener_error is set, open fails with that text.
  std::optional<std::string> folder_choice;
  std::vector<std::string> file_choice;
  std::optional<std::string> opener_error;

  // folder_start stays empty until pick_folder runs, so a test can tell whether the picker was
  // reached at all.
  std::optional<std::optional<std::string>> folder_start;  // what pick_folder was given
  std::vector<FileFilter> filters_seen;
  std::vector<std::string> opened;

  // These commands need no events or window, so emit does nothing and main_window is null.
  void emit(std::string_view, const OJson&) override {}
  MainWindow* main_window() override { return nullptr; }
  std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>& default_path) override {
    folder_start = default_path;
    return folder_choice;
  }
  std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>& filters) override {
    filters_seen = filters;
    return file_choice;
  }
  // The target is recorded before any failure, so a test can tell an attempted open from one never
  // made.
  Status open(const std::string& target) override {
    opened.push_back(target);
    if (opener_error) return std::unexpected(*opener_error);
    return {};
  }
};

// Absent, null and empty defaultPath all reach the picker as no start folder. A cancelled pick,
// with folder_choice left empty, becomes "No folder selected". A number for defaultPath is refused
// at argument checking.
TEST(DesktopCommands, FolderPickerStartFolderAndCancel) {
  struct Case {
    Json args;
    std::optional<std::string> start;
  };
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {{{"defaultPath", nullptr}}, std::nullopt},
      {{{"defaultPath", ""}}, std::nullopt},
      {{{"defaultPath", "/home/me/photos"}}, "/home/me/photos"},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    auto cancelled = call("open_folder_dialog", c.args, desktop);
    ASSERT_FALSE(cancelled) << c.args;
    EXPECT_EQ(cancelled.error(), "No folder selected");
    ASSERT_TRUE(desktop->folder_start) << c.args;
    EXPECT_EQ(*desktop->folder_start, c.start) << c.args;
  }
  auto desktop = std::make_shared<ScriptedDesktop>();
  desktop->folder_choice = "/home/me/out";
  EXPECT_EQ(call("open_folder_dialog", Json::object(), desktop).value(), "/home/me/out");
  auto bad = call("open_folder_dialog", {{"defaultPath", 3}}, desktop);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `defaultPath` for command `open_folder_dialog`: ", 0),
            0u);
}

// The picker gets 61 filters: first a combined list of 26 extensions, then All Images with "*",
// then one per format, ending with XCF. defaultPath is ignored, and a cancel answers an empty
// array, not an error.
TEST(DesktopCommands, FilePickerOffersTheImageTypesAndIgnoresArguments) {
  auto desktop = std::make_shared<ScriptedDesktop>();
  EXPECT_EQ(call("open_file_dialog", {{"defaultPath", "/tmp"}}, desktop).value(), OJson::array());
  const auto& filters = desktop->filters_seen;
  ASSERT_EQ(filters.size(), 61u);
  EXPECT_EQ(filters.front().name, "Common Image Formats");
  EXPECT_EQ(filters.front().extensions.size(), 26u);
  EXPECT_EQ(filters.front().extensions.front(), "avif");
  EXPECT_EQ(filters.front().extensions.back(), "xwd");
  EXPECT_EQ(filters[1].name, "All Images");
  EXPECT_EQ(filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(filters.back().name, "XCF (GIMP XCF)");

  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& f : filters) by_name[f.name] = f.extensions;
  using V = std::vector<std::string>;
  EXPECT_EQ(by_name["BMP (Windows Bitmap)"], V{"bmp"});
  EXPECT_EQ(by_name["Farbfeld (Farbfeld)"], V{"farbfeld"});
  EXPECT_EQ(by_name["WebP (WebP)"], V{"webp"});
  EXPECT_EQ(by_name["PGM/PPM/PBM/PNM (Portable anymap)"], (V{"pbm", "pgm", "pnm", "ppm"}));
  EXPECT_EQ(by_name["JPEG (Joint Photographic Experts Group)"], (V{"jpg", "jpeg"}));
  EXPECT_EQ(by_name["HEIC (High Efficiency Image Format)"], (V{"heic", "heif"}));
  EXPECT_EQ(by_name["JP2 (JPEG 2000)"], (V{"jp2", "j2k"}));
  EXPECT_EQ(by_name["TIFF (Tagged Image File Format)"], (V{"tiff", "tif"}));
  EXPECT_EQ(by_name.size(), 61u);  // labels are distinct

  desktop->file_choice = {"/a/one.png", "/a/two.jpg"};
  EXPECT_EQ(call("open_file_dialog", Json::object(), desktop).value(),
            (OJson{"/a/one.png", "/a/two.jpg"}));
}

// Success answers null, and targets pass through unchanged, a relative path included. An opener
// failure gets a command-specific prefix, while a missing url fails at argument checking.
TEST(DesktopCommands, OpenerFailuresCarryTheirPrefix) {
  auto desktop = std::make_shared<ScriptedDesktop>();
  EXPECT_EQ(call("open_output_folder", {{"path", "./output"}}, desktop).value(), nullptr);
  EXPECT_EQ(call("open_url_in_browser", {{"url", "https://example.org/"}}, desktop).value(),
            nullptr);
  EXPECT_EQ(desktop->opened, (std::vector<std::string>{"./output", "https://example.org/"}));

  desktop->opener_error = "No such file or directory";
  EXPECT_EQ(call("open_output_folder", {{"path", "/nope"}}, desktop).error(),
            "Failed to open folder: No such file or directory");
  EXPECT_EQ(call("open_url_in_browser", {{"url", "x:"}}, desktop).error(),
            "Failed to open URL: No such file or directory");
  EXPECT_EQ(call("open_url_in_browser", Json::object(), desktop).error(),
            "invalid args `url` for command `open_url_in_browser`: command open_url_in_browser "
            "missing required key url");
}

// The facilities take C strings: a NUL would cut the target short and open
// something else than was asked for.
TEST(DesktopCommands, ATargetWithANulOpensNothing) {
  using namespace std::string_literals;
  // Each target holds a NUL inside. Every command must refuse before calling the facility: nothing
  // is opened and the picker is never reached, even though folder_choice would answer.
  const struct {
    const char* command;
    const char* key;
    std::string error;
  } cases[] = {
      {"open_output_folder", "path", "Failed to open folder: the path contains a NUL character"},
      {"open_url_in_browser", "url", "Failed to open URL: the URL contains a NUL character"},
      {"open_folder_dialog", "defaultPath",
       "No folder selected: the start folder contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    desktop->folder_choice = "/home/me/out";
    const Json args = {{c.key, "/home/me"s + '\0' + "/elsewhere"}};
    auto outcome = call(c.command, args, desktop);
    EXPECT_TRUE(desktop->opened.empty()) << c.command;
    ASSERT_FALSE(outcome) << c.command;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(desktop->folder_start) << c.command;
  }
}

}  // namespace
}  // namespace velto
