// Image information, folder scans, raw reading, thumbnails and previews.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "lib/paths.h"
#include "store/store.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture object, so `dir_` is a fresh folder per test and files from one
// test never appear in another test's scans.
class Info : public ::testing::Test {
 protected:
  // Runs before every test body, so each test starts with `ensure_magick` already called.
  void SetUp() override { ensure_magick(); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  testing::TempDir dir_;
};

// Collects `key` from each entry of a JSON array, in order. Strings are taken as they are and any
// other value is serialised with `dump`, so a width of 30 becomes "30" and can be compared as
// text.
std::vector<std::string> field(const OJson& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list)
    out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
  return out;
}

// The fast scan picks files by extension without decoding them. The full listing decodes each file
// and drops the ones that fail.
TEST_F(Info, FolderScans) {
  fixtures::make_image(at("b.JPG"), 30, 20, "JPEG");
  fixtures::make_image(at("A.png"), 10, 12, "PNG");
  fixtures::write_bytes(at("notes.txt"), "hi");
  // A directory whose name ends in an image extension must not be listed.
  fs::create_directory(at("sub.png"));
  fixtures::write_bytes(at("broken.jpg"), "\xff\xd8\xff\xe0 not a jpeg");
  fixtures::write_bytes(at("x.xcf"), "gimp xcf v011");
  fixtures::write_bytes(at("y.html"), "<html></html>");
  fixtures::write_bytes(at("z.raw"), "raw");
  fixtures::make_image(at("c.avif"), 16, 8, "AVIF");
  fixtures::make_image(at("d.heic"), 16, 8, "HEIC");
  // The symlink is listed under its own name, alongside its target.
  fs::create_symlink(at("A.png"), at("link.png"));
  const Json args = {{"folderPath", dir_.path().string()}};

  Outcome fast = testing::call("scan_folder_fast", args);
  ASSERT_TRUE(fast) << fast.error();
  // notes.txt, the sub.png directory and z.raw are left out. broken.jpg, x.xcf and y.html are kept
  // because only their extension is looked at. "b.JPG" sorts before "broken.jpg" because '.' comes
  // before 'r'.
  EXPECT_EQ(field(*fast, "filename"),
            (std::vector<std::string>{"A.png", "b.JPG", "broken.jpg", "c.avif", "d.heic",
                                      "link.png", "x.xcf", "y.html"}));
  // In the fast scan, format is the extension in lower case, so "JPG" becomes "jpg".
  EXPECT_EQ(field(*fast, "format"),
            (std::vector<std::string>{"png", "jpg", "jpg", "avif", "heic", "png", "xcf", "html"}));
  // The fast scan fills width, height and size with zeros, showing that it neither decodes nor
  // stats the file.
  EXPECT_EQ(dump_json((*fast)[0]), R"({"filename":"A.png","filepath":")" + at("A.png").string() +
                                       R"(","width":0,"height":0,"size":0,"format":"png"})");

  Outcome full = testing::call("get_image_files_in_folder", args);
  ASSERT_TRUE(full) << full.error();
  auto names = field(*full, "filename");
  // broken.jpg fails to decode, so the full listing omits it rather than failing as a whole.
  EXPECT_EQ(std::ranges::count(names, "broken.jpg"), 0);
  // Guards the index reads below against a short list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "A.png");
  EXPECT_EQ(names[1], "b.JPG");
  // Here the format comes from the decoder ("jpeg"), not from the extension ("jpg") as in the fast
  // scan.
  EXPECT_EQ((*full)[1]["format"], "jpeg");
  EXPECT_EQ((*full)[1]["width"], 30);
  // Size is the byte count on disk.
  EXPECT_EQ((*full)[0]["size"], fs::file_size(at("A.png")));
  // AVIF and HEIC are looked up by name rather than by index, then checked for their decoded width
  // of 16.
  for (auto name : {"c.avif", "d.heic"}) {
    const auto found = std::ranges::find(names, name);
    ASSERT_NE(found, names.end()) << name;
    EXPECT_EQ((*full)[found - names.begin()]["width"], 16) << name;
  }

  // Both scans refuse a missing folder with the same message.
  for (auto command : {"scan_folder_fast", "get_image_files_in_folder"}) {
    Outcome missing = testing::call(command, {{"folderPath", at("nope").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Folder does not exist or is not a directory");
  }
}

TEST_F(Info, OneFileAndItsErrorsInOrder) {
  // Two frames of different sizes, so the reported size shows which frame is read.
  const auto psd = fixtures::make_frames(at("layers.psd"), "PSD", {{80, 50}, {30, 20}});
  const auto bad = fixtures::write_bytes(at("bad.png"), "\x89PNG\r\n\x1a\n garbage");
  const auto noise = fixtures::write_bytes(at("noise.jpg"), fixtures::noise(400));
  // Good headers, but pixels that do not decode, or more than ImageMagick's
  // limits allow (16000 x 16000).
  const auto pixels =
      fixtures::write_bytes(at("pixels.png"), fixtures::png_bytes(64, 48, 8, "\x78\x9c garbage"));
  const auto huge = fixtures::write_bytes(
      at("huge.png"), fixtures::png_bytes(16000, 16000, 1, fixtures::zlib_rows(2000, 16000)));
  for (auto command : {"get_image_file_info", "get_file_metadata"}) {
    Outcome info = testing::call(command, {{"filePath", psd.string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["width"], 80);  // the first frame, not the last
    EXPECT_EQ((*info)["height"], 50);
    EXPECT_EQ((*info)["format"], "psd");
    EXPECT_EQ((*info)["filename"], "layers.psd");

    struct Case {
      std::string path, error;
    };
    // A missing path and a directory each get their own message, before any decoding is tried.
    for (const auto& c :
         std::vector<Case>{{at("none.png").string(), "File does not exist"},
                           {dir_.path().string(), "Path is a directory, not a file"}}) {
      Outcome failed = testing::call(command, {{"filePath", c.path}});
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), c.error);
    }
    // Files that exist but do not decode. The error starts with the file's name and ends with the
    // configuration hint.
    for (const auto& [file, name] :
         {std::pair{bad, "bad.png"}, std::pair{noise, "noise.jpg"}, std::pair{pixels, "pixels.png"},
          std::pair{huge, "huge.png"}}) {
      Outcome failed = testing::call(command, {{"filePath", file.string()}});
      ASSERT_FALSE(failed) << name << " " << dump_json(*failed);
      // `rfind(prefix, 0) == 0` is a starts-with test.
      EXPECT_EQ(failed.error().rfind("Failed to read image '" + std::string(name) + "': ", 0), 0u)
          << failed.error();
      EXPECT_NE(failed.error().find(". This may indicate ImageMagick is not properly configured"),
                std::string::npos);
    }
  }
  // The missing file is reported as such even without the library.
  IMAGEMAGICK_MISSING = true;
  // With the flag set, the existence check still runs first. A missing file says so, and only an
  // existing one gets `kMagickMissingText`.
  Outcome missing = testing::call("get_image_file_info", {{"filePath", at("none.png").string()}});
  Outcome present = testing::call("get_image_file_info", {{"filePath", psd.string()}});
  // The flag is global, so it is cleared right after the two calls; later tests run without it.
  IMAGEMAGICK_MISSING = false;
  EXPECT_EQ(missing.error(), "File does not exist");
  EXPECT_EQ(present.error(), kMagickMissingText);
}

// A photo turned by its orientation is described as it is shown: upright.
TEST_F(Info, SizesAreThoseOfTheUprightPicture) {
  // Orientations 5 to 8 swap the axes, so the 160x120 stored picture is reported as 120x160.
  for (unsigned char orientation = 1; orientation <= 8; ++orientation) {
    const auto photo = fixtures::make_oriented_jpeg(
        at("turned" + std::to_string(orientation) + ".jpg"), 160, 120, orientation);
    const bool sideways = orientation >= 5;
    for (auto command : {"get_image_file_info", "get_file_metadata"}) {
      Outcome info = testing::call(command, {{"filePath", photo.string()}});
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ((*info)["width"], sideways ? 120 : 160) << command << " " << int(orientation);
      EXPECT_EQ((*info)["height"], sideways ? 160 : 120) << command << " " << int(orientation);
    }
  }
  // The listing sorts turned1.jpg to turned8.jpg by name, so index 5 is turned6.jpg. Its
  // orientation is 6, which is sideways, so it is reported as 120x160.
  Outcome listed =
      testing::call("get_image_files_in_folder", {{"folderPath", dir_.path().string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 8u);
  EXPECT_EQ((*listed)[5]["filename"], "turned6.jpg");
  EXPECT_EQ((*listed)[5]["width"], 120);
  EXPECT_EQ((*listed)[5]["height"], 160);
}

TEST_F(Info, OnlyRegularFilesAreOpened) {
  // Points the app folder inside the temp dir, so that any database a command opened would show up
  // there.
  set_base_dir_for_tests(dir_.path() / "app");
  fs::create_directory(dir_.path() / "app");
  const fs::path fifo = at("pipe.jpg");
  // Opening a FIFO for reading blocks until a writer appears, so each command must refuse it
  // before opening it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A symlink to the FIFO must be refused too, so the check looks at what the link points to.
  // /dev/zero, a character device that reads endlessly, is added below.
  fs::create_symlink(fifo, at("link.jpg"));
  const Json s = fixtures::settings(dir_.path());
  for (const fs::path& path : {fifo, at("link.jpg"), fs::path("/dev/zero")}) {
    const std::string p = path.string(), name = path.filename().string();
    // Every decoding command carries the same cause text after its own prefix.
    const std::string cause = "unable to open image `" + p + "': not a regular file";
    struct Case {
      const char* command;
      Json args;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"read_file_as_base64", {{"filePath", p}}, "Failed to read file: not a regular file"},
        {"generate_thumbnail_base64",
         {{"filePath", p}, {"maxSize", 64}},
         "Failed to open image for thumbnail: " + cause},
        {"generate_thumbnail_file",
         {{"filePath", p}, {"size", 64}},
         "Failed to open image for thumbnail: " + cause},
        {"generate_preview_image",
         {{"filePath", p}, {"settings", s}},
         "Failed to open image: " + cause},
        {"get_image_file_info",
         {{"filePath", p}},
         "Failed to read image '" + name + "': " + cause +
             ". This may indicate ImageMagick is not properly configured or the image format is "
             "not supported."},
    };
    for (const auto& c : cases) {
      Outcome failed = testing::call(c.command, c.args);
      ASSERT_FALSE(failed) << c.command << " " << p;
      EXPECT_EQ(failed.error(), c.error) << c.command;
    }
    // get_file_metadata must fail with the same text as get_image_file_info, the last case.
    Outcome meta = testing::call("get_file_metadata", {{"filePath", p}});
    EXPECT_EQ(meta.error(), cases.back().error);
    // process_image reports failure inside a successful outcome, through `errorMessage` with the
    // path appended.
    Outcome processed =
        testing::call("process_image", {{"inputPath", p}, {"settings", s}, {"batchIndex", 0}});
    ASSERT_TRUE(processed);
    EXPECT_EQ((*processed)["errorMessage"],
              "Failed to open image: " + cause + " (Path: " + p + ")");
  }
  // The thumbnail command gave up before it opened the database.
  EXPECT_FALSE(fs::exists(dir_.path() / "app" / "velto.db"));
  // Skipped if an ASSERT above returns early.
  set_base_dir_for_tests(std::nullopt);
}

TEST_F(Info, RawBase64) {
  // Standard padding: one input byte gives two characters plus "==".
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  // 3 MiB plus 2 bytes is 3145730 bytes, so the expected length is 4 * ((3145730 + 2) / 3) =
  // 4194308. The trailing two-byte group ends in a single '='.
  std::string big(3 * 1024 * 1024 + 2, '\xfb');
  const std::string encoded = base64(big);
  EXPECT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
  // The output has no line breaks, however long it is.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.substr(encoded.size() - 4), "+/s=");
  fixtures::write_bytes(at("empty.bin"), "");
  // Three bytes including a NUL, so the NUL is encoded rather than ending the read.
  fixtures::write_bytes(at("hello.bin"), std::string("hi\0", 3));
  EXPECT_EQ(*testing::call("read_file_as_base64", {{"filePath", at("empty.bin").string()}}), "");
  EXPECT_EQ(*testing::call("read_file_as_base64", {{"filePath", at("hello.bin").string()}}),
            "aGkA");
  Outcome missing = testing::call("read_file_as_base64", {{"filePath", at("none").string()}});
  ASSERT_FALSE(missing);
  // File errors carry the system's message and errno, here 2 for a missing file and 21 for a
  // directory.
  EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory (os error 2)");
  Outcome folder = testing::call("read_file_as_base64", {{"filePath", dir_.path().string()}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read file: Is a directory (os error 21)");
}

TEST_F(Info, ThumbnailSizesQualityAndOrientation) {
  struct Case {
    std::size_t w, h, max, tw, th;
    const char* format;
  };
  // Each case fits within `max` and keeps the aspect ratio. 4000x3000 at 200 gives 200x150, and
  // 100x40 is enlarged to 200x80. 3000x1 keeps a height of 1 rather than 0, and 6000x4000 at 64
  // gives 64x42.67, rounded to 43.
  for (const auto& c : std::vector<Case>{{4000, 3000, 200, 200, 150, "JPEG"},
                                         {100, 40, 200, 200, 80, "PNG"},
                                         {3000, 1, 200, 200, 1, "PNG"},
                                         {6000, 4000, 64, 64, 43, "JPEG"}}) {
    const auto file = fixtures::make_image(at("t." + std::string(c.format)), c.w, c.h, c.format);
    Outcome thumb = testing::call("generate_thumbnail_base64",
                                  {{"filePath", file.string()}, {"maxSize", c.max}});
    ASSERT_TRUE(thumb) << thumb.error();
    Wand wand = fixtures::from_base64(thumb->get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(wand.get()), c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(MagickGetImageHeight(wand.get()), c.th) << c.w << "x" << c.h;
    // Thumbnails are JPEG at quality 80 whatever the source format.
    EXPECT_EQ(image_format_lower(wand.get()), "jpeg");
    EXPECT_EQ(MagickGetImageCompressionQuality(wand.get()), 80u);
    // The centre pixel keeps the fixture's blue within 0.04, so the colours come through the
    // conversion.
    EXPECT_NEAR(fixtures::pixel_at(wand.get(), c.tw / 2, c.th / 2).b, 0xcc / 255.0, 0.04);
  }
  const auto png = fixtures::make_transparent_png(at("alpha.png"), 40, 20);
  Wand flat = fixtures::from_base64(
      testing::call("generate_thumbnail_base64", {{"filePath", png.string()}, {"maxSize", 40}})
          ->get<std::string>());
  // Channels summing to nearly 3 mean a near-white pixel, so transparency is flattened onto white.
  auto left = fixtures::pixel_at(flat.get(), 5, 10);
  EXPECT_NEAR(left.r + left.g + left.b, 3.0, 0.05);

  const auto rotated = fixtures::make_rotated_jpeg(at("portrait.jpg"));
  Wand upright = fixtures::from_base64(
      testing::call("generate_thumbnail_base64", {{"filePath", rotated.string()}, {"maxSize", 30}})
          ->get<std::string>());
  // The rotated JPEG comes out upright at 20x30, with red near the top centre.
  EXPECT_EQ(MagickGetImageWidth(upright.get()), 20u);
  EXPECT_EQ(MagickGetImageHeight(upright.get()), 30u);
  EXPECT_GT(fixtures::pixel_at(upright.get(), 10, 4).r, 0.8);
  size_t length = 0;
  // The EXIF profile is gone, so a viewer will not rotate the already upright pixels again.
  unsigned char* exif = MagickGetImageProfile(upright.get(), "exif", &length);
  // Freed before the check; after that only the pointer's nullness is compared.
  if (exif != nullptr) MagickRelinquishMemory(exif);
  EXPECT_EQ(exif, nullptr);

  Outcome folder = testing::call("generate_thumbnail_base64",
                                 {{"filePath", dir_.path().string()}, {"maxSize", 64}});
  EXPECT_EQ(folder.error(), "Path is a directory, not a file");
  // A size beyond what converts to a pixel count is refused, not wrapped.
  for (std::uint64_t max : {UINT64_MAX, UINT64_MAX - 1000, std::uint64_t{1} << 63}) {
    Outcome huge = testing::call("generate_thumbnail_base64",
                                 {{"filePath", rotated.string()}, {"maxSize", max}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "Failed to resize thumbnail: the size " + std::to_string(max) + " is too large");
  }
}

TEST_F(Info, EveryOrientationKeepsTheWholePictureInTheThumbnail) {
  for (unsigned char orientation = 1; orientation <= 8; ++orientation) {
    const auto photo = fixtures::make_oriented_jpeg(at("o" + std::to_string(orientation) + ".jpg"),
                                                    400, 300, orientation);
    Outcome thumb = testing::call("generate_thumbnail_base64",
                                  {{"filePath", photo.string()}, {"maxSize", 100}});
    ASSERT_TRUE(thumb) << thumb.error();
    Wand wand = fixtures::from_base64(thumb->get<std::string>());
    const bool sideways = orientation >= 5;
    // 400x300 fitted into 100 gives 100x75, or 75x100 when the orientation turns it sideways.
    const std::size_t w = sideways ? 75 : 100, h = sideways ? 100 : 75;
    EXPECT_EQ(MagickGetImageWidth(wand.get()), w) << int(orientation);
    EXPECT_EQ(MagickGetImageHeight(wand.get()), h) << int(orientation);
    // Red and blue halves, split across the longer side: opposite quarters
    // hold one of each when nothing was cut away.
    const auto a = fixtures::pixel_at(wand.get(), w / 4, h / 4);
    const auto b = fixtures::pixel_at(wand.get(), 3 * w / 4, 3 * h / 4);
    EXPECT_GT(std::abs(a.r - b.r), 0.8) << int(orientation);
    EXPECT_GT(std::abs(a.b - b.b), 0.8) << int(orientation);
  }
}

// Files whose pixel data is incomplete or corrupt, or whose header claims
// more than the limits allow, are refused by every command that decodes;
// stray bytes between the segments of a whole JPEG are not damage.
TEST_F(Info, DamagedOrOversizedImagesAreRefusedByEveryCommand) {
  const auto photo = at("photo.jpg");
  {
    // A smooth gradient at quality 95 gives a large JPEG, so half its length lies well inside the
    // entropy data.
    Wand wand = fixtures::gradient(800, 600);
    MagickSetImageCompressionQuality(wand.get(), 95);
    fixtures::save(wand.get(), photo, "JPEG");
  }
  const std::string jpeg = fixtures::read_bytes(photo);
  std::string overwritten = jpeg;
  // 2000 bytes in the middle of the file are replaced with noise.
  overwritten.replace(jpeg.size() / 2, 2000, fixtures::noise(2000));
  std::string progressive;
  {
    Wand wand = fixtures::gradient(300, 200);
    // A progressive JPEG, used for the stray-bytes case.
    MagickSetInterlaceScheme(wand.get(), JPEGInterlace);
    fixtures::save(wand.get(), at("progressive.jpg"), "JPEG");
    progressive = fixtures::read_bytes(at("progressive.jpg"));
  }
  // Inserts three stray bytes just before the file's last two bytes.
  const auto before_end = [](const std::string& bytes) {
    return bytes.substr(0, bytes.size() - 2) + "\x12\x34\x56" + bytes.substr(bytes.size() - 2);
  };
  // `tables` is where that two-byte sequence first occurs; the stray-tables case inserts bytes
  // there.
  const std::size_t tables = jpeg.find("\xff\xc4");
  struct Case {
    std::string name, bytes, cause;  // no cause: an image
  };
  const std::vector<Case> cases = {
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 3), "Premature end of JPEG file"},
      {"overwritten.jpg", overwritten, "Corrupt JPEG data"},
      {"claims.jpg", fixtures::jpeg_claiming(65500, 65500), "exceeds limit"},
      // Over the area limit at its own size, inside it at the reduced size
      // each command decodes: there the decoder finds the data missing.
      {"area.jpg", fixtures::jpeg_claiming(16000, 16000), "Corrupt JPEG data"},
      {"wide.png", fixtures::png_bytes(70000, 1, 8, fixtures::zlib_rows(70000, 1)),
       "width or height exceeds limit"},
      {"stray-end.jpg", before_end(progressive), ""},
      {"stray-tables.jpg", jpeg.substr(0, tables) + "\x12\x34" + jpeg.substr(tables), ""},
  };
  const fs::path folder = at("scan");
  fs::create_directory(folder);
  fs::create_directory(at("out"));
  const Json s = fixtures::settings(at("out"), {{"resize_enabled", true},
                                                {"resize_width", 600},
                                                {"resize_height", 600},
                                                {"overwrite_existing", true}});
  std::vector<std::string> images;
  for (const auto& c : cases) {
    const std::string path = fixtures::write_bytes(folder / c.name, c.bytes).string();
    // Only files without a cause are expected in the folder listing at the end.
    if (c.cause.empty()) images.push_back(c.name);
    std::vector<std::pair<std::string, Outcome>> answers;
    answers.emplace_back("info", testing::call("get_image_file_info", {{"filePath", path}}));
    answers.emplace_back("thumbnail", testing::call("generate_thumbnail_base64",
                                                    {{"filePath", path}, {"maxSize", 100}}));
    answers.emplace_back(
        "preview", testing::call("generate_preview_image", {{"filePath", path}, {"settings", s}}));
    // A single call is made with no batch index. Its failure sits inside a successful result.
    Outcome processed = testing::call("process_image", {{"inputPath", path}, {"settings", s}});
    ASSERT_TRUE(processed) << processed.error();
    const OJson& r = *processed;
    // The result is turned into an Outcome so that all four commands are checked the same way.
    answers.emplace_back("process",
                         r["success"].get<bool>()
                             ? Outcome(r)
                             : Outcome(std::unexpected(r["errorMessage"].get<std::string>())));
    for (const auto& [command, answer] : answers) {
      if (c.cause.empty()) {
        EXPECT_TRUE(answer) << c.name << " " << command << ": " << answer.error();
      } else {
        ASSERT_FALSE(answer) << c.name << " " << command;
        EXPECT_NE(answer.error().find(c.cause), std::string::npos)
            << c.name << " " << command << ": " << answer.error();
      }
    }
  }
  Outcome listed = testing::call("get_image_files_in_folder", {{"folderPath", folder.string()}});
  ASSERT_TRUE(listed) << listed.error();
  // Only the two undamaged files are listed, in case order, which is also name order.
  EXPECT_EQ(field(*listed, "filename"), images);
}

TEST_F(Info, ThumbnailSizeIsCheckedBeforeTheImageIsRead) {
  // Noise named .jpg would fail to decode: the size's own text comes first.
  const auto noise = fixtures::write_bytes(at("noise.jpg"), fixtures::noise(400));
  // 2^63 is refused with its own text, before the undecodable file is read.
  Outcome huge = testing::call("generate_thumbnail_base64",
                               {{"filePath", noise.string()}, {"maxSize", std::uint64_t{1} << 63}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "Failed to resize thumbnail: the size 9223372036854775808 is too large");
  // 1 << 20 is 1048576. It converts to a pixel count but exceeds the size limit, and that too is
  // reported before decoding.
  Outcome wide = testing::call("generate_thumbnail_base64",
                               {{"filePath", noise.string()}, {"maxSize", 1u << 20}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().rfind("Failed to resize thumbnail: width or height exceeds limit", 0), 0u)
      << wide.error();
}

TEST_F(Info, ThumbnailFileIsCachedWhateverTheSize) {
  set_base_dir_for_tests(dir_.path() / "app");
  fs::create_directory(dir_.path() / "app");
  // A directory is refused before the database is opened, so no velto.db appears.
  Outcome folder =
      testing::call("generate_thumbnail_file", {{"filePath", dir_.path().string()}, {"size", 64}});
  EXPECT_EQ(folder.error(), "Path is a directory, not a file");
  EXPECT_FALSE(fs::exists(dir_.path() / "app" / "velto.db"));

  const auto photo = fixtures::make_image(at("p.png"), 100, 50, "PNG");
  {
    // Creates the database and registers p.png with thumbnail name "thumb-p". The scope closes the
    // connection before the command runs.
    auto db = store::connect();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute(
        "INSERT INTO file_items (filename, filepath, width, height, size, format, "
        "file_created_at, thumbnail_name) VALUES ('p.png', ?, 100, 50, 1, 'png', '', 'thumb-p')",
        photo.string()));
  }
  // A thumbnail cached before thumbnails were made in sRGB is made again.
  fs::create_directory(dir_.path() / "app" / "thumbs");
  // A stale cache file under the old name.
  fixtures::write_bytes(dir_.path() / "app" / "thumbs" / "thumb-p.jpg", "old colours");
  Outcome first =
      testing::call("generate_thumbnail_file", {{"filePath", photo.string()}, {"size", 64}});
  ASSERT_TRUE(first) << first.error();
  const std::string url = first->get<std::string>();
  EXPECT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  std::vector<fs::path> thumbs;
  for (auto& e : fs::directory_iterator(dir_.path() / "app" / "thumbs")) thumbs.push_back(e.path());
  // Exactly one file remains, named thumb-p-srgb.jpg, so the stale thumb-p.jpg was removed.
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(thumbs[0].filename(), "thumb-p-srgb.jpg");
  // 23 is the length of "data:image/jpeg;base64,".
  Wand small = fixtures::from_base64(url.substr(23));
  EXPECT_EQ(MagickGetImageWidth(small.get()), 64u);
  // Another size, and a source that no longer decodes: the cached file answers.
  fixtures::write_bytes(photo, "no longer an image");
  Outcome again =
      testing::call("generate_thumbnail_file", {{"filePath", photo.string()}, {"size", 300}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get<std::string>(), url);
  set_base_dir_for_tests(std::nullopt);
}

TEST_F(Info, PreviewIsAlwaysAJpeg) {
  const auto png = fixtures::make_image(at("p.png"), 400, 300, "PNG");
  // The png output format is ignored by the preview. The 200x200 box fits 400x300 to 200x150.
  Json s = fixtures::settings(dir_.path(), {{"output_format", "png"},
                                            {"resize_enabled", true},
                                            {"resize_width", 200},
                                            {"resize_height", 200}});
  Outcome preview =
      testing::call("generate_preview_image", {{"filePath", png.string()}, {"settings", s}});
  ASSERT_TRUE(preview) << preview.error();
  const std::string url = preview->get<std::string>();
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  Wand wand = fixtures::from_base64(url.substr(23));
  EXPECT_EQ(MagickGetImageWidth(wand.get()), 200u);
  EXPECT_EQ(MagickGetImageHeight(wand.get()), 150u);
  // Previews use quality 85, unlike the thumbnails' 80.
  EXPECT_EQ(MagickGetImageCompressionQuality(wand.get()), 85u);
  Outcome missing = testing::call("generate_preview_image",
                                  {{"filePath", at("none.png").string()}, {"settings", s}});
  EXPECT_EQ(missing.error(), "File does not exist");
}

}  // namespace
}  // namespace velto::image
